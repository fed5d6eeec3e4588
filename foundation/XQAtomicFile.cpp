#include "foundation/XQAtomicFile.h"

#include <cerrno>
#include <memory>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/XQEncryptUtils.h"

namespace tenvik {

namespace {

std::string temporaryName(const std::string& path) {
  std::unique_ptr<unsigned char[]> random;
  std::string suffix;
  if (XQEncryptUtils::generateSymmetricKey(random, 8)) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
      suffix += kHex[random[i] >> 4];
      suffix += kHex[random[i] & 0x0F];
    }
  } else {
    suffix = std::to_string(::getpid());
  }
  return path + ".tmp." + suffix;
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool XQAtomicFile::write(const std::string& path, const std::string& bytes, mode_t mode) {
  const std::string temporary = temporaryName(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The umask must not widen or narrow what the caller asked for.
  bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

bool XQAtomicFile::read(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes.clear();
  char buffer[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

XQAtomicFile::ReadResult XQAtomicFile::readChecked(const std::string& path, std::string& bytes) {
  if (read(path, bytes)) return ReadResult::kRead;
  bytes.clear();
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    // Only a name that is not there is missing; a name that cannot be looked at for the moment
    // (an I/O error, no memory, no search right) may still hold the file.
    return errno == ENOENT || errno == ENOTDIR ? ReadResult::kMissing : ReadResult::kFailedNow;
  }
  return S_ISREG(info.st_mode) ? ReadResult::kFailedNow : ReadResult::kNotAFile;
}

}  // namespace tenvik
