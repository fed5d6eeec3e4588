#pragma once
// The network runtime's event loop for tests, run as the runtime runs it: an XQEventEngine with
// its task queue, driven by a thread named "ap", stopped by unregistering the queue, stopping
// the loop and joining the thread. Tests run their loop code with call().
#include <pthread.h>

#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "src/runtime/XQEventEngine.h"

namespace tenvik::test {

class EventEngineLoop {
 public:
  // Registers the queue; the thread starts now unless |start| is false (then call start()).
  explicit EventEngineLoop(bool start = true) {
    engine_->registerTaskQueue();
    if (start) this->start();
  }
  ~EventEngineLoop() { stop(); }
  EventEngineLoop(const EventEngineLoop&) = delete;
  EventEngineLoop& operator=(const EventEngineLoop&) = delete;

  void start() {
    thread_ = std::thread([engine = engine_] {
      pthread_setname_np(pthread_self(), "ap");
      engine->run();
    });
  }
  // Unregisters the queue (dropping what waits in it), stops the loop and joins its thread.
  void stop() {
    if (!thread_.joinable()) return;
    engine_->unregisterTaskQueue();
    engine_->stop(nullptr);
    thread_.join();
  }
  // Joins the loop thread once the loop has been stopped some other way.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // Runs |task| on the loop thread and returns its result; throws std::future_error when the
  // loop drops the task.
  template <typename F>
  auto call(F task) -> decltype(task()) {
    using R = decltype(task());
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> future = promise->get_future();
    engine_->addTask([promise, &task] {
      if constexpr (std::is_void_v<R>) {
        task();
        promise->set_value();
      } else {
        promise->set_value(task());
      }
    });
    return future.get();
  }

  const std::shared_ptr<XQEventEngine>& engine() const { return engine_; }
  std::thread::id threadId() const { return thread_.get_id(); }

 private:
  std::shared_ptr<XQEventEngine> engine_ = std::make_shared<XQEventEngine>();
  std::thread thread_;
};

}  // namespace tenvik::test
