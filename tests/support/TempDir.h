#pragma once
// A fresh folder under the system's temporary folder for one test, removed with everything in it
// when the object goes. Tests that write files (logs, archives, keys, work folders) use it.
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The whole content of the file at |path|; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace xqtest
