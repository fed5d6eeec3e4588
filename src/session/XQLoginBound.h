#pragma once
// Tasks tied to one login. The session counts logins: the count grows at every logout and at the
// start of every login. A task that an event of one login queues for a worker thread takes the
// count with it; should it run only after that login ended, it does nothing but log, since the
// store, the caches, the server account and the listeners by then belong to the next user.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "foundation/XQLog.h"

namespace tenvik {

// |task| tied to the login that |generation| reports now; |what| names it in the log.
inline std::function<void()> tieToLogin(std::function<uint64_t()> generation, std::function<void()> task,
                                        std::string what) {
  const uint64_t postedUnder = generation();
  return [generation = std::move(generation), task = std::move(task), what = std::move(what), postedUnder] {
    if (generation() != postedUnder) {
      XQLog::info() << what << ": queued under a login that has ended, dropped";
      return;
    }
    task();
  };
}

}  // namespace tenvik
