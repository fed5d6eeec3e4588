/*
 * Checks that the build description begins with the expected version text and mentions GNU
 * somewhere.
 */
#include "src/config/XQBuildInfo.h"

#include <gtest/gtest.h>

namespace tenvik {

TEST(XQBuildInfoTest, NamesVersionAndCompiler) {
  const std::string line = XQBuildInfo::describe();
  EXPECT_EQ(line.rfind("tenvik chat core 1.0.0 (", 0), 0u) << line;
  EXPECT_NE(line.find("GNU"), std::string::npos) << line;
}

}  // namespace tenvik
