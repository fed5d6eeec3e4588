#pragma once
// What the client tells the server about the device it runs on, read from the system: the model
// and machine from uname, the system version from /etc/os-release and the host name as the
// device's name.
#include <string>

namespace quaro {

struct QuaroChatDeviceInfo {
  std::string model;          // uname's system name ("Linux")
  std::string machine;        // uname's machine ("x86_64")
  std::string name;           // the host name
  std::string systemName;     // os-release NAME ("Debian GNU/Linux")
  std::string systemVersion;  // os-release VERSION_ID ("12")

  // The device as it is now.
  static QuaroChatDeviceInfo current();
  // The fields of the os-release text |text|: NAME into systemName, VERSION_ID into systemVersion
  // (quotes removed); other fields are left as they are.
  void readOsRelease(const std::string& text);
  // "model/machine/name/version", cut to 255 bytes: the device description of the logins.
  std::string description() const;
  // The OS version text of the core options: "Linux_" and the system version, or "Linux" without one.
  std::string osVersion() const;
};

}  // namespace quaro
