/*
 * Gathers a snapshot of the host from uname, gethostname and os-release, then formats it into two
 * strings. A source that fails leaves its fields empty, so both formatters still return text.
 */
#include "api/platform/QuaroChatDeviceInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quaro {
namespace {

constexpr size_t kDescriptionLimit = 255;

// The value of an os-release line after "=", without the quotes around it.
std::string osReleaseValue(std::string value) {
  // The size check stops a lone quote from matching itself as both ends.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

QuaroChatDeviceInfo QuaroChatDeviceInfo::current() {
  QuaroChatDeviceInfo info;
  struct utsname system {};
  if (uname(&system) == 0) {
    info.model = system.sysname;
    info.machine = system.machine;
  }
  char host[256] = {};
  // The byte held back stays zero, so a truncated host name is still terminated.
  if (gethostname(host, sizeof(host) - 1) == 0) info.name = host;
  // The first file that opens wins; the second is only a fallback.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    if (!file) continue;
    std::stringstream text;
    text << file.rdbuf();
    info.readOsRelease(text.str());
    break;
  }
  return info;
}

void QuaroChatDeviceInfo::readOsRelease(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    // Keys match whole, so PRETTY_NAME is ignored; a repeated key overwrites the earlier value.
    if (key == "NAME") systemName = osReleaseValue(line.substr(equals + 1));
    if (key == "VERSION_ID") systemVersion = osReleaseValue(line.substr(equals + 1));
  }
}

std::string QuaroChatDeviceInfo::description() const {
  std::string text = model + "/" + machine + "/" + name + "/" + systemVersion;
  // The cut drops the tail, so a long host name costs the version first.
  if (text.size() > kDescriptionLimit) text.resize(kDescriptionLimit);
  return text;
}

std::string QuaroChatDeviceInfo::osVersion() const {
  return systemVersion.empty() ? std::string("Linux") : "Linux_" + systemVersion;
}

}  // namespace quaro
