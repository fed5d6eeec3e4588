#include "quarochat/XQIDFAPlugin.h"

#include <mutex>
#include <utility>

namespace quarochat {
namespace {

std::mutex& getterLock() {
  static std::mutex lock;
  return lock;
}

// Never destroyed: a worker thread may still ask for the identifier while the process exits.
XQIDFAPlugin::Getter& installedGetter() {
  static XQIDFAPlugin::Getter& getter = *new XQIDFAPlugin::Getter;
  return getter;
}

}  // namespace

void XQIDFAPlugin::install(Getter getter) {
  std::lock_guard<std::mutex> lock(getterLock());
  installedGetter() = std::move(getter);
}

std::string XQIDFAPlugin::getIDFA() {
  Getter getter;
  {
    std::lock_guard<std::mutex> lock(getterLock());
    getter = installedGetter();
  }
  // Called outside the lock: the host's getter may take locks of its own.
  return getter ? getter() : std::string();
}

}  // namespace quarochat
