/*
 * Mounts a size-limited tmpfs over a temporary folder and uses one file, "filler", to take up its
 * space. fill() appends until a write fails, fillLeaving() then shortens that file, and free()
 * deletes it. The destructor detaches the mount before the TempDir member removes the folder
 * underneath.
 */
#include "tests/support/SmallDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace xqtest {

SmallDisk::SmallDisk(size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes);
  mMounted = ::mount("tmpfs", mFolder.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!mMounted) mError = std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  if (mMounted) ::umount2(mFolder.path().c_str(), MNT_DETACH);
}

bool SmallDisk::fill() {
  const int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return false;
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  // Read errno now, because the writes below can change it.
  const bool full = errno == ENOSPC;
  // Pieces smaller than a block may still fit into the last one.
  while (::write(fd, chunk.data(), 1) > 0) {
  }
  ::close(fd);
  return full;
}

bool SmallDisk::fillLeaving(int64_t bytes) {
  if (!fill()) return false;
  std::error_code error;
  const auto size = static_cast<int64_t>(std::filesystem::file_size(file("filler"), error));
  if (error || size < bytes) return false;
  // A filler of 1048576 bytes with |bytes| 4096 is cut to 1044480.
  return ::truncate(file("filler").c_str(), size - bytes) == 0;
}

void SmallDisk::free() {
  std::error_code error;
  std::filesystem::remove(file("filler"), error);
}

}  // namespace xqtest
