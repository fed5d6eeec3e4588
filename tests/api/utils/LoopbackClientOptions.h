#pragma once
// The options a test's public client uses to reach the loopback chat service.
#include <cstdint>
#include <string>

#include "quarochat/QuaroChatOptions.h"

namespace quarochat::test {

// Options of a client of the loopback service whose chat port is |chatPort| and REST address
// |restUrl|, working in |workPath|: no DNS configuration, plain HTTP allowed, no automatic login.
inline QuaroChatOptions loopbackClientOptions(const std::string& workPath, uint16_t chatPort,
                                              const std::string& restUrl) {
  return QuaroChatOptions::optionsWithAppkey("org#app")
      .setWorkPath(workPath)
      .setEnableDnsConfig(false)
      .setChatServer("127.0.0.1")
      .setChatPort(chatPort)
      .setRestServer(restUrl)
      .setUsingHttpsOnly(false)
      .setIsAutoLogin(false);
}

}  // namespace quarochat::test
