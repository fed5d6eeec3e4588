#pragma once
// The result of an operation that gives back a value or fails: either a T or a QuaroChatError,
// never both, never neither. Blocking operations return one; non-blocking ones hand one to their
// completion. Reading the value of a failed result (or the error of a successful one) is a
// programming error and ends the process with a message. A failed result may also carry the part
// of the value obtained before the failure (partialValue), e.g. the messages of a page read
// before the store met a damaged page.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "quarochat/QuaroChatError.h"

namespace quarochat {

template <typename T>
class [[nodiscard]] QuaroChatResult {
  static_assert(!std::is_same_v<T, QuaroChatError>, "a result holds a value or an error, not an error as value");

 public:
  // A successful result holding |value|.
  QuaroChatResult(T value) : mState(std::in_place_index<0>, std::move(value)) {}
  // A failed result holding |error|.
  QuaroChatResult(QuaroChatError error) : mState(std::in_place_index<1>, std::move(error)) {}
  // A failed result holding |error| and |partial|, what the operation obtained before it failed.
  QuaroChatResult(QuaroChatError error, T partial)
      : mState(std::in_place_index<1>, std::move(error)), mPartial(std::move(partial)) {}

  bool hasValue() const { return mState.index() == 0; }
  explicit operator bool() const { return hasValue(); }

  const T& value() const& {
    requireValue();
    return std::get<0>(mState);
  }
  T& value() & {
    requireValue();
    return std::get<0>(mState);
  }
  T&& value() && {
    requireValue();
    return std::get<0>(std::move(mState));
  }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }

  // The value, or |fallback| when the result failed.
  T valueOr(T fallback) const& { return hasValue() ? std::get<0>(mState) : std::move(fallback); }

  const QuaroChatError& error() const {
    if (hasValue()) fail("QuaroChatResult::error() called on a successful result");
    return std::get<1>(mState);
  }
  // What a failed result obtained before its error; null when it carries none, and always for a
  // successful result.
  const T* partialValue() const { return mPartial ? &*mPartial : nullptr; }

 private:
  void requireValue() const {
    if (!hasValue()) fail("QuaroChatResult::value() called on a failed result");
  }
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }

  std::variant<T, QuaroChatError> mState;
  std::optional<T> mPartial;
};

}  // namespace quarochat
