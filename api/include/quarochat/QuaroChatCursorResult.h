#pragma once
// One page of a server list paged by an opaque cursor: the page's items and the cursor that
// fetches the next page (empty when there is none).
#include <string>
#include <utility>
#include <vector>

namespace quarochat {

template <typename T>
struct QuaroChatCursorResult {
  std::vector<T> list;
  std::string cursor;

  // A page holding |list| as given and a copy of |cursor| (empty: no next page).
  static QuaroChatCursorResult cursorResultWithList(std::vector<T> list, std::string cursor) {
    QuaroChatCursorResult result;
    result.list = std::move(list);
    result.cursor = std::move(cursor);
    return result;
  }

  friend bool operator==(const QuaroChatCursorResult&, const QuaroChatCursorResult&) = default;
};

}  // namespace quarochat
