#pragma once
// The optional host hook that names this device for the login statistics: the text its getter
// gives is sent as "deviceid" after each manual login. The library installs no getter; without
// one, or with a getter that gives an empty text, no "deviceid" is sent.
#include <functional>
#include <string>

namespace quarochat {

class XQIDFAPlugin {
 public:
  using Getter = std::function<std::string()>;

  XQIDFAPlugin() = delete;

  // Installs |getter| for the whole process (an empty one removes it); it may be called from any
  // library thread.
  static void install(Getter getter);
  // What the installed getter gives, or "" without one.
  static std::string getIDFA();
};

}  // namespace quarochat
