#pragma once
// A message-encryption provider the host may hand to the chat manager, which keeps and deletes
// it. Nothing in the manager uses it yet: getEncryptProvider answers none.

namespace tenvik {

class XQEncryptProviderInterface {
 public:
  virtual ~XQEncryptProviderInterface() = default;
};

}  // namespace tenvik
