/*
 * Creates a uniquely named folder and deletes it recursively on destruction, ignoring errors
 * there.
 */
#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace xqtest {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "xqtest-XXXXXX").string();
  // mkdtemp replaces the X's in place, so |pattern| ends up holding the real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  mPath = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(mPath, ignored);
}

}  // namespace xqtest
