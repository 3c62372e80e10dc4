#pragma once
// File names, byte order and system queries.

#include <cstdint>
#include <string>

namespace kvr {

// Text after the last '.', case kept; "nii.gz" counts as one extension.
std::string GetExtension(std::string name);
std::string GetFileExtension(std::string name);
// The name without its extension and dot ("nii.gz" removed as a whole).
std::string GetFileNameNoExtension(std::string name);
// Directory part without the final separator ('/', or '\' when there is no '/').
std::string GetFileNamePath(std::string name);
// The part after the directory.
std::string GetFileNameNoPath(std::string name);

// True when name is a regular file that can be opened for reading.
bool FileExist(const std::string& name);

// A fresh name in the folder of `name` ending in `extension`, under which a
// writer can build a file before renaming it onto `name`; empty when `name`
// exists but is a link or a special file (those are written through in place).
std::string TemporaryNameBeside(const std::string& name, const std::string& extension);

// Reverse the byte order of one value in place.
void Swap2Bytes(void* p);
void Swap4Bytes(void* p);
void Swap8Bytes(void* p);
void Swap10Bytes(void* p);
// Dispatch on size 2, 4, 8 or 10; other sizes leave the bytes untouched.
void SwapBytes(void* p, unsigned char size);

bool IsWindowsOS();
// Physical memory of the machine in MiB (0 when unknown).
std::int64_t GetSizeOfMemoryMB();

}  // namespace kvr
