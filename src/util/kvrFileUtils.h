#pragma once
// File names, byte order and system queries.

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

namespace kvr {

// Text after the last '.', case kept; "nii.gz" counts as one extension.
std::string GetExtension(std::string name);
std::string GetFileExtension(std::string name);
// The name without its extension and dot ("nii.gz" removed as a whole).
std::string GetFileNameNoExtension(std::string name);
// Whether the name's extension (any case) is that of a picture format: .png,
// .jpg, .jpeg, .tif, .tiff, .bmp or .gif (a photograph, a screenshot, an
// export of a slice).
bool IsPictureFileName(const std::string& name);
// Directory part without the final separator ('/', or '\' when there is no '/').
std::string GetFileNamePath(std::string name);
// The part after the directory.
std::string GetFileNameNoPath(std::string name);

// True when name is a regular file that can be opened for reading. Special
// files are never opened (a FIFO would block).
bool FileExist(const std::string& name);

// The check every reader makes before it opens a file: false, after
// "error: NAME is not a regular file", when `name` exists (links followed) but
// is a FIFO, a folder or a device; true otherwise (a missing file is left to
// the reader to report).
bool CheckRegularFile(const std::string& name);

// True when both names exist and are the same file (device and inode).
bool SameFile(const std::string& a, const std::string& b);

// A fresh name in the folder of `name` ending in `extension`, under which a
// writer can build a file before renaming it onto `name`. Empty when `name`
// exists but is a link or a special file and no result file set is active
// (such names are then written through in place); within a set the link is
// replaced and a special file refused when the set is committed, and the set
// notes the name (kvrResultFileSet::NoteTemporary).
std::string TemporaryNameBeside(const std::string& name, const std::string& extension);

// How AppendToRegularFile ended.
enum class AppendOutcome { kAppended, kNotRegular, kProtected, kCannotOpen, kCannotWrite };

// Appends `text` to the file `name` at once, creating it when missing (mode
// 0666 less the umask); a link is followed when it leads to a regular file.
// kNotRegular when the name is (or leads to) a folder or special file, which
// is never opened so as to wait (a FIFO is refused); kProtected, with `*which`
// set to its index, when it is the same file (device and inode) as one of
// `protectedFiles`. The text goes out in one write; a write that fails part
// way (a full disk, a size limit) is cut back, so the file ends as it was.
// Nothing is written unless the outcome is kAppended; errno tells why for
// kCannotOpen and kCannotWrite.
AppendOutcome AppendToRegularFile(const std::string& name, const std::string& text,
                                  const std::vector<std::string>& protectedFiles = {}, std::size_t* which = nullptr);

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
