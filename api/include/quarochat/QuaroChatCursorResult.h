#pragma once
// One page of a server list paged by an opaque cursor: the page's items and the cursor that
// fetches the next page. After the last page the cursor is empty, with one exception: the
// filtered server history (IQuaroChatManager::fetchMessagesFromServerBy) ends with the server's
// text "undefined" (kServerHistoryLastPageCursor), which is no cursor to send back.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarochat {

// The cursor of the filtered server history's last page: no page follows it.
inline constexpr std::string_view kServerHistoryLastPageCursor = "undefined";

template <typename T>
struct QuaroChatCursorResult {
  std::vector<T> list;
  std::string cursor;

  // A page holding |list| as given and a copy of |cursor|.
  static QuaroChatCursorResult cursorResultWithList(std::vector<T> list, std::string cursor) {
    QuaroChatCursorResult result;
    result.list = std::move(list);
    result.cursor = std::move(cursor);
    return result;
  }

  friend bool operator==(const QuaroChatCursorResult&, const QuaroChatCursorResult&) = default;
};

}  // namespace quarochat
