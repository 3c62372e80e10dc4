#include "kvrFileUtils.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "kvrResultFileSet.h"

namespace kvr {

namespace {

std::size_t SeparatorPosition(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) return slash;
  return name.rfind('\\');
}

// The last '.' at or before `end` within the name's final component (a dot in
// a folder name, as in "/home/j.smith/result", starts no extension), or npos.
std::size_t ExtensionDot(const std::string& name, std::size_t end = std::string::npos) {
  const std::size_t dot = name.rfind('.', end);
  if (dot == std::string::npos) return dot;
  const std::size_t sep = SeparatorPosition(name);
  return sep != std::string::npos && sep > dot ? std::string::npos : dot;
}

}  // namespace

std::string GetExtension(std::string name) {
  const std::size_t dot = ExtensionDot(name);
  if (dot == std::string::npos) return std::string();
  std::string ext = name.substr(dot + 1);
  if (ext == "gz" && dot > 0) {
    const std::size_t d2 = ExtensionDot(name, dot - 1);
    if (d2 != std::string::npos && name.compare(d2 + 1, dot - d2 - 1, "nii") == 0) return "nii.gz";
  }
  return ext;
}

std::string GetFileExtension(std::string name) { return GetExtension(std::move(name)); }

std::string GetFileNameNoExtension(std::string name) {
  const std::size_t dot = ExtensionDot(name);
  if (dot == std::string::npos) return name;
  if (dot > 0 && name.compare(dot + 1, std::string::npos, "gz") == 0) {
    const std::size_t d2 = ExtensionDot(name, dot - 1);
    if (d2 != std::string::npos && name.compare(d2 + 1, dot - d2 - 1, "nii") == 0) return name.substr(0, d2);
  }
  return name.substr(0, dot);
}

std::string GetFileNamePath(std::string name) {
  const std::size_t p = SeparatorPosition(name);
  if (p == std::string::npos) return std::string();
  return name.substr(0, p);
}

bool IsPictureFileName(const std::string& name) {
  std::string e = GetExtension(name);
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* picture : {"png", "jpg", "jpeg", "tif", "tiff", "bmp", "gif"})
    if (e == picture) return true;
  return false;
}

std::string GetFileNameNoPath(std::string name) {
  const std::size_t p = SeparatorPosition(name);
  if (p == std::string::npos) return name;
  return name.substr(p + 1);
}

std::string TemporaryNameBeside(const std::string& name, const std::string& extension) {
  static std::atomic<unsigned> counter{0};
  struct stat st;
  if (kvrResultFileSet::Active() == nullptr && lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::string();
  const std::string::size_type slash = name.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  const std::string temporary = folder + ".kvrtmp-" + std::to_string(static_cast<long>(getpid())) + "-" +
                                std::to_string(++counter) + extension;
  kvrResultFileSet::NoteTemporary(temporary);
  return temporary;
}

namespace {

// Opens `name` to append to it; -1 when it cannot be opened, with `special`
// set when the name is (or leads to) a folder or special file.
int OpenRegularFileToAppend(const std::string& name, bool& special) {
  special = false;
  struct stat st;
  if (!name.empty() && stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    special = true;
    return -1;
  }
  // O_NONBLOCK: a FIFO put in place after the check opens at once (or fails)
  // instead of waiting for a reader, and is refused below.
  const int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    special = errno == ENXIO || errno == EISDIR;
    return -1;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    special = true;
    return -1;
  }
  return fd;
}

// Writes `text` at the end of the file open in `fd` in one write, cuts back a
// write that fails part way, and closes it; false, with errno telling why,
// when the write or the close fails.
bool AppendWholeAndClose(int fd, const std::string& text) {
  const ssize_t size = static_cast<ssize_t>(text.size());
  ssize_t n = 0;
  do {
    n = size == 0 ? 0 : write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n > 0 && n < size) {
    // A write cut short: the rest fails at once with the cause (or, rarely,
    // goes out, and the text is whole).
    ssize_t rest = 0;
    do {
      rest = write(fd, text.data() + n, text.size() - static_cast<std::size_t>(n));
    } while (rest < 0 && errno == EINTR);
    if (rest == size - n) n = size;
    if (n < size) {
      const int cause = rest < 0 ? errno : ENOSPC;
      const ssize_t written = n + (rest > 0 ? rest : 0);
      // With O_APPEND the offset is the end of what the writes added.
      const off_t end = lseek(fd, 0, SEEK_CUR);
      if (end >= written && ftruncate(fd, end - written) != 0) {
        // Nothing more can be done; the failure is reported.
      }
      close(fd);
      errno = cause;
      return false;
    }
  }
  if (n < 0) {
    const int cause = errno;
    close(fd);
    errno = cause;
    return false;
  }
  return close(fd) == 0;
}

}  // namespace

AppendOutcome AppendToRegularFile(const std::string& name, const std::string& text,
                                  const std::vector<std::string>& protectedFiles, std::size_t* which) {
  bool special = false;
  const int fd = OpenRegularFileToAppend(name, special);
  if (special) return AppendOutcome::kNotRegular;
  if (fd < 0) return AppendOutcome::kCannotOpen;
  struct stat st;
  if (!protectedFiles.empty() && fstat(fd, &st) == 0)
    for (std::size_t i = 0; i < protectedFiles.size(); ++i) {
      struct stat in;
      if (stat(protectedFiles[i].c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
        close(fd);
        if (which != nullptr) *which = i;
        return AppendOutcome::kProtected;
      }
    }
  return AppendWholeAndClose(fd, text) ? AppendOutcome::kAppended : AppendOutcome::kCannotWrite;
}

bool FileExist(const std::string& name) {
  if (name.empty()) return false;
  struct stat st;
  // A directory opens as a stream on POSIX systems but cannot be read as a
  // file; opening a FIFO would wait for a writer.
  if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(name.c_str(), std::ios::in | std::ios::binary);
  const bool ok = in.good();
  in.close();
  return ok;
}

bool CheckRegularFile(const std::string& name) {
  struct stat st;
  if (name.empty() || stat(name.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;
  std::cerr << "error: " << name << " is not a regular file\n";
  return false;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return !a.empty() && !b.empty() && stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

inline void ReverseBytes(void* p, int n) {
  unsigned char* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < n / 2; ++i) {
    const unsigned char t = b[i];
    b[i] = b[n - 1 - i];
    b[n - 1 - i] = t;
  }
}

}  // namespace

void Swap2Bytes(void* p) { ReverseBytes(p, 2); }
void Swap4Bytes(void* p) { ReverseBytes(p, 4); }
void Swap8Bytes(void* p) { ReverseBytes(p, 8); }
void Swap10Bytes(void* p) { ReverseBytes(p, 10); }

void SwapBytes(void* p, unsigned char size) {
  switch (size) {
    case 2: Swap2Bytes(p); break;
    case 4: Swap4Bytes(p); break;
    case 8: Swap8Bytes(p); break;
    case 10: Swap10Bytes(p); break;
    default: break;
  }
}

bool IsWindowsOS() { return false; }

std::int64_t GetSizeOfMemoryMB() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::int64_t>(pages) * static_cast<std::int64_t>(pageSize) / 1048576;
}

}  // namespace kvr
