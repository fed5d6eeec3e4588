#pragma once
// One line naming the library build: version, revision, build type and compiler.
// The example program and the start-up lines of the SDK log print it.
#include <string>

namespace tenvik {

class XQBuildInfo {
 public:
  // Returns "tenvik chat core <version> (<revision>, <build type>, <compiler>)".
  static std::string describe();
};

}  // namespace tenvik
