#pragma once
// The chat manager's REST components for conversations and history, with the session's login
// state as they read it. Only the chat manager's own sources include this.
#include <memory>

#include "src/chat/XQChatManager.h"
#include "src/chat/XQServerConversations.h"
#include "src/chat/XQServerHistoryFetcher.h"
#include "src/session/XQSessionLoginStateInterface.h"
#include "src/session/XQSessionManager.h"

namespace tenvik {

// The session's login state for the server components; logged out once the session is gone.
class XQChatManagerLoginState : public XQSessionLoginStateInterface {
 public:
  explicit XQChatManagerLoginState(std::weak_ptr<XQSessionManager> session) : mSession(std::move(session)) {}
  int loginState() override {
    auto session = mSession.lock();
    return session ? session->loginState() : LOGGED_OUT;
  }

 private:
  std::weak_ptr<XQSessionManager> mSession;
};

struct XQChatManager::ConversationServices {
  std::unique_ptr<XQChatManagerLoginState> loginState;
  std::unique_ptr<XQServerConversations> serverConversations;
  std::unique_ptr<XQServerHistoryFetcher> serverHistory;
};

}  // namespace tenvik
