/*
 * Joins the constants of build_info.h; the leading std::string makes each + a string
 * concatenation.
 */
#include "src/config/XQBuildInfo.h"

#include "build_info.h"

namespace tenvik {

std::string XQBuildInfo::describe() {
  return std::string("tenvik chat core ") + build::kProjectVersion + " (" + build::kGitRevision + ", " +
         build::kBuildType + ", " + build::kCompiler + ")";
}

}  // namespace tenvik
