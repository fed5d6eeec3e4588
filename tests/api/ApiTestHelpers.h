#pragma once
// Helpers the public-API tests share: awaiting a non-blocking form's completion, a queue that
// holds a manager's background work back, the main queue drained by the test, and the text forms the operation tables compare
// (results, error codes, lists, ids put into expected lines, row names).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/platform/QuaroChatDispatchQueue.h"
#include "quarochat/QuaroChatError.h"
#include "quarochat/QuaroChatResult.h"

namespace quarochat::test {

inline constexpr std::chrono::seconds kCompletionWait{15};

// Runs nothing until the test lets it: the background work of a manager, held back.
class HeldQueue {
 public:
  // The queue stays alive with this object, so only runAll() runs what was given to it.
  const std::shared_ptr<quaro::QuaroChatDispatchQueue>& queue() {
    if (!held) {
      held = std::make_shared<quaro::QuaroChatDispatchQueue>("held", [this](std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.push_back(std::move(task));
      });
    }
    return held;
  }
  void runAll() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard<std::mutex> lock(mutex);
      now.swap(tasks);
    }
    for (auto& task : now) task();
  }

 private:
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  std::shared_ptr<quaro::QuaroChatDispatchQueue> held;
};

// What each completion got, by the call's name: the error, or none for a success. A completion
// made with record(name) may run on any thread, also after the recorder's test scope moved on.
class CompletionRecorder {
 public:
  using Outcomes = std::map<std::string, std::optional<QuaroChatError>>;
  auto record(const std::string& name) {
    return [state = mState, name](auto result) {
      std::optional<QuaroChatError> error;
      if constexpr (std::is_same_v<decltype(result), std::optional<QuaroChatError>>) {
        error = result;
      } else if (!result.hasValue()) {
        error = result.error();
      }
      std::lock_guard<std::mutex> lock(state->mutex);
      state->outcomes[name] = error;
    };
  }
  Outcomes outcomes() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->outcomes;
  }

 private:
  struct State {
    std::mutex mutex;
    Outcomes outcomes;
  };
  std::shared_ptr<State> mState = std::make_shared<State>();
};

// The value of |future|; throws (failing the test) when it is not ready within |wait|, rather
// than wait for it for ever.
template <typename T>
T valueWithin(std::future<T>& future, std::chrono::seconds wait) {
  if (future.wait_for(wait) != std::future_status::ready) {
    throw std::runtime_error("no completion within " + std::to_string(wait.count()) + " s");
  }
  return future.get();
}

// The main queue drained by the test itself while this object lives, whatever mode an earlier
// client of the process left it in; served by its own thread again afterwards.
class DrainedMainQueue {
 public:
  DrainedMainQueue() {
    queue()->setDrainedByHost(true);
    queue()->setExecutor(nullptr);
  }
  ~DrainedMainQueue() {
    queue()->drain();
    queue()->setDrainedByHost(false);
  }
  DrainedMainQueue(const DrainedMainQueue&) = delete;
  DrainedMainQueue& operator=(const DrainedMainQueue&) = delete;
  // Runs every completion queued so far on the caller's thread.
  size_t drain() { return queue()->drain(); }

 private:
  static const std::shared_ptr<quaro::QuaroChatDispatchQueue>& queue() { return quaro::QuaroChatDispatchQueue::mainQueue(); }
};

// Starts |start| with a completion and returns what the completion got within |wait|.
template <typename T>
T awaitCompletion(const std::function<void(std::function<void(T)>)>& start,
                  std::chrono::seconds wait = kCompletionWait) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  start([promise](T result) { promise->set_value(std::move(result)); });
  return valueWithin(future, wait);
}

// "error <code>" for |error|.
inline std::string errorText(const QuaroChatError& error) {
  return "error " + std::to_string(static_cast<int>(error.code()));
}

// "ok" when there is no |error|, else "error <code>".
inline std::string errorText(const std::optional<QuaroChatError>& error) {
  return error ? errorText(*error) : "ok";
}

// |describe| of the value |result| holds, or "error <code>" when it failed.
template <typename T, typename Describe>
std::string resultText(const QuaroChatResult<T>& result, Describe describe) {
  return result.hasValue() ? std::string(describe(result.value())) : errorText(result.error());
}

// The |items| as text, each through |describe|, comma-separated in their order.
template <typename Items, typename Describe>
std::string joinedText(const Items& items, Describe describe) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ",") + std::string(describe(item));
  return text;
}

// "nil" for a collection that is not there, else its size: tells "none" from "empty".
template <typename Collection>
std::string presenceText(const std::optional<Collection>& collection) {
  return collection ? std::to_string(collection->size()) : std::string("nil");
}

// The |names|, comma-separated in their order.
template <typename Names>
std::string joinedNames(const Names& names) {
  return joinedText(names, [](const std::string& name) { return name; });
}

// |text| with every mark of |ids| ("<group>", ...) replaced by its id.
inline std::string withIds(std::string text,
                           std::initializer_list<std::pair<std::string_view, std::string>> ids) {
  for (const auto& [mark, id] : ids) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + id.size())) {
      text.replace(at, mark.size(), id);
    }
  }
  return text;
}

// The test name of a table row: its |name| with every character other than a letter or digit
// turned into '_'.
struct RowName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    std::string name = info.param.name;
    std::replace_if(name.begin(), name.end(), [](unsigned char c) { return !std::isalnum(c); }, '_');
    return name;
  }
};

}  // namespace quarochat::test
