// The example program: prints the library build it was linked with.
#include <cstdio>

#include "src/XQBuildInfo.h"

int main() {
  std::printf("%s\n", tenvik::XQBuildInfo::describe().c_str());
  return 0;
}
