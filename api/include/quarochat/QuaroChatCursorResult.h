#pragma once
// One page of a server list paged by an opaque cursor: the page's items and the cursor that
// fetches the next page (empty when there is none).
#include <string>
#include <vector>

namespace quarochat {

template <typename T>
struct QuaroChatCursorResult {
  std::vector<T> list;
  std::string cursor;

  friend bool operator==(const QuaroChatCursorResult&, const QuaroChatCursorResult&) = default;
};

}  // namespace quarochat
