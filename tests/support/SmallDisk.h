#pragma once
// A small tmpfs mounted on a fresh folder while the object lives, which a test fills up and frees
// to see what the library does on a full disk. Mounting needs the right to (root or a user
// namespace); a test skips when mounted() is false.
#include <cstdint>
#include <string>

#include "tests/support/TempDir.h"

namespace xqtest {

class SmallDisk {
 public:
  // Mounts a tmpfs of |bytes| on a fresh folder.
  explicit SmallDisk(size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mMounted; }
  // Why the mount was refused.
  const std::string& error() const { return mError; }
  // The path of |name| on the disk.
  std::string file(const std::string& name) const { return mFolder.file(name); }
  // The disk's folder.
  std::string path() const { return mFolder.path().string(); }
  // Writes a filler file until the disk has no space left; whether it ended with the disk full.
  bool fill();
  // Fills the disk, then gives back |bytes| of the filler: about that much stays free. False
  // when the disk could not be filled or the filler is smaller than |bytes|.
  bool fillLeaving(int64_t bytes);
  // Removes the filler.
  void free();

 private:
  TempDir mFolder;
  bool mMounted = false;
  std::string mError;
};

}  // namespace xqtest
