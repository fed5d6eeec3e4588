#pragma once
// A fresh folder under the system's temporary folder for one test, removed with everything in it
// when the object goes. Tests that write files (logs, archives, keys, work folders) use it.
#include <filesystem>
#include <string>

namespace xqtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's path.
  const std::filesystem::path& path() const { return mPath; }
  // The path of |name| inside the folder, as text.
  std::string file(const std::string& name) const { return (mPath / name).string(); }

 private:
  std::filesystem::path mPath;
};

}  // namespace xqtest
