#pragma once
// Tasks tied to one login. The session counts logins: the count grows at every logout and at the
// start of every login. A task that an event of one login queues for a worker thread takes the
// count with it; should it run only after that login ended, it does nothing but log, since the
// store, the caches, the server account and the listeners by then belong to the next user.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "foundation/XQLog.h"

namespace tenvik {

// Opened where an event comes in from the connection, before any work on it: while it lives, the
// tasks this thread ties to the login count |counter| (the session that keeps it) are tied to the
// login the event came in under, |generation|, even when that login ends and the next one begins
// while the event is still being handled. Scopes nest; an inner one of the same counter keeps the
// count of the outer one. A scope without a counter does nothing.
class XQLoginAtReceipt {
 public:
  XQLoginAtReceipt(const void* counter, uint64_t generation) : mCounter(counter), mOuter(sInnermost) {
    if (!mCounter) return;
    mGeneration = receivedUnder(mCounter).value_or(generation);
    sInnermost = this;
  }
  ~XQLoginAtReceipt() {
    if (mCounter) sInnermost = mOuter;
  }
  XQLoginAtReceipt(const XQLoginAtReceipt&) = delete;
  XQLoginAtReceipt& operator=(const XQLoginAtReceipt&) = delete;

  // The count of |counter| read where the event this thread is handling came in, if a scope of
  // |counter| is open on this thread.
  static std::optional<uint64_t> receivedUnder(const void* counter) {
    for (const XQLoginAtReceipt* scope = sInnermost; scope; scope = scope->mOuter) {
      if (scope->mCounter == counter) return scope->mGeneration;
    }
    return std::nullopt;
  }

 private:
  const void* mCounter;
  const XQLoginAtReceipt* mOuter;
  uint64_t mGeneration = 0;
  static inline thread_local const XQLoginAtReceipt* sInnermost = nullptr;
};

// |task| tied to the login whose count was |postedUnder|, as |generation| counts; |what| names it
// in the log. When the task is dropped, |dropped| (if any) runs in its place: a task whose caller
// waits for an outcome tells it there.
inline std::function<void()> tieToLoginAt(uint64_t postedUnder, std::function<uint64_t()> generation,
                                          std::function<void()> task, std::string what,
                                          std::function<void()> dropped = {}) {
  return [generation = std::move(generation), task = std::move(task), what = std::move(what),
          dropped = std::move(dropped), postedUnder] {
    if (generation() != postedUnder) {
      XQLog::info() << what << ": queued under a login that has ended, dropped";
      if (dropped) dropped();
      return;
    }
    task();
  };
}

// |task| tied to the login that |generation| reports now; |what| names it in the log.
inline std::function<void()> tieToLogin(std::function<uint64_t()> generation, std::function<void()> task,
                                        std::string what) {
  const uint64_t postedUnder = generation();
  return tieToLoginAt(postedUnder, std::move(generation), std::move(task), std::move(what));
}

}  // namespace tenvik
