#pragma once
// The library's own way into a public client's inside, QuaroChatClient::Impl, which the public
// header keeps private and hosts cannot name: the tests' peer of the client reaches the client's
// state through it. Hosts never include this header.
#include <memory>

#include "quarochat/QuaroChatClient.h"

namespace quarochat {

class QuaroChatClientAccess {
 public:
  using Impl = QuaroChatClient::Impl;

  QuaroChatClientAccess() = delete;

  // The inside of |client|, which lives at least as long as |client|.
  static const std::shared_ptr<Impl>& impl(const QuaroChatClient& client) { return client.mImpl; }
};

}  // namespace quarochat
