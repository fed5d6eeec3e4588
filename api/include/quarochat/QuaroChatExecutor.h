#pragma once
// Where the library runs the host's code: every completion and delegate call is handed, as one
// task, to an executor. The host may supply its own (its UI loop, a thread pool); by default the
// library's main queue runs them on a thread of its own, or in the host's loop when the host
// drains it (QuaroChatClient::drainMainQueue).
#include <functional>

namespace quarochat {

// Runs |task| once, soon, on whatever thread the host chooses, but never inside the call that
// hands it over (the library may hold its own threads there). Tasks given to one executor by one
// queue of the library arrive one at a time and in order.
using QuaroChatExecutor = std::function<void(std::function<void()> task)>;

}  // namespace quarochat
