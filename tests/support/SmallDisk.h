#pragma once
// A small tmpfs mounted on a fresh folder while the object lives, which a test fills up and frees
// to meet a real full disk. Mounting needs the right to mount (root in the test machines); a test
// skips when mounted() is false.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"

namespace xqtest {

class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    mMounted = ::mount("tmpfs", mFolder.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mMounted) mError = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mMounted) ::umount2(mFolder.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mMounted; }
  const std::string& error() const { return mError; }
  // The path of |name| on the disk.
  std::string file(const std::string& name) const { return (mFolder.path() / name).string(); }
  std::string path() const { return mFolder.path().string(); }
  // Writes a file until the disk has no space left; whether the disk ended full.
  bool fill() {
    const int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    // Pieces smaller than a block may still fit into the last one.
    while (::write(fd, chunk.data(), 1) > 0) {
    }
    ::close(fd);
    return full;
  }
  // Removes what fill wrote.
  void free() { std::filesystem::remove(file("filler")); }

 private:
  TempDir mFolder;
  bool mMounted = false;
  std::string mError;
};

}  // namespace xqtest
