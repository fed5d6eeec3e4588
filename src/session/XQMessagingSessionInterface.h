#pragma once
// What messaging needs of the session manager: the login state and a reconnect to a chosen
// chat host. The session manager implements it; messaging holds it without owning it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "src/config/XQDNSManager.h"
#include "src/session/XQLoginBound.h"

namespace tenvik {

class XQRequestReport;

class XQMessagingSessionInterface {
 public:
  enum LoginState : int { LOGGED_OUT = 0, LOGGING_IN = 1, LOGGED_IN = 2 };

  virtual ~XQMessagingSessionInterface() = default;
  virtual int loginState() = 0;
  // The session's login count (it grows at every login and logout); 0 when not counted.
  virtual uint64_t loginGeneration() { return 0; }
  // What keeps that count: the key of the receipt scopes (XQLoginAtReceipt) opened for it.
  virtual const void* loginCounter() { return this; }
  // When logged in, makes |host| the chat server and connects to it again; |report| may be empty.
  virtual void reconnect(const XQDNSManager::Host& host, std::shared_ptr<XQRequestReport> report) = 0;
};

// The count of the login |session| has now, or, while an event is handled on this thread, of the
// login the event came in under; 0 without a session.
inline uint64_t sessionLoginAtReceipt(XQMessagingSessionInterface* session) {
  if (!session) return 0;
  return XQLoginAtReceipt::receivedUnder(session->loginCounter()).value_or(session->loginGeneration());
}

// |task| tied to the login of |session| whose count was |postedUnder|, and given that count when
// it runs; |task| given 0 as it is without a session. |dropped|, if any, runs when the task is
// dropped.
inline std::function<void()> tieToSessionLoginAt(XQMessagingSessionInterface* session, uint64_t postedUnder,
                                                 std::function<void(uint64_t)> task, std::string what,
                                                 std::function<void()> dropped = {}) {
  if (!session) return [task = std::move(task)] { task(0); };
  return tieToLoginAt(
      postedUnder, [session] { return session->loginGeneration(); },
      [task = std::move(task), postedUnder] { task(postedUnder); }, std::move(what), std::move(dropped));
}

// |task| tied to the login |session| has now, or, while an event is handled on this thread, to the
// login the event came in under, and given that login's count (0 without a session) when it runs,
// for a task that checks its login again as it goes: a count it read itself once started could
// already be the next login's. |dropped|, if any, runs when the task is dropped.
inline std::function<void()> tieToSessionLoginCounted(XQMessagingSessionInterface* session,
                                                      std::function<void(uint64_t)> task, std::string what,
                                                      std::function<void()> dropped = {}) {
  return tieToSessionLoginAt(session, sessionLoginAtReceipt(session), std::move(task), std::move(what),
                             std::move(dropped));
}

// |task| tied as above; |task| as it is without a session.
inline std::function<void()> tieToSessionLogin(XQMessagingSessionInterface* session, std::function<void()> task,
                                               std::string what, std::function<void()> dropped = {}) {
  if (!session) return task;
  return tieToSessionLoginCounted(session, [task = std::move(task)](uint64_t) { task(); }, std::move(what),
                                  std::move(dropped));
}

}  // namespace tenvik
