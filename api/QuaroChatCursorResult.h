#pragma once
// One page of a server list paged by an opaque cursor (contacts, groups, members, chat threads,
// server history): the page's items and the cursor that fetches the next page. Made by the
// public managers, read by the host application.
#include <memory>
#include <string>
#include <vector>

namespace quaro {

template <typename T>
class QuaroChatCursorResult {
 public:
  // An empty page with no cursor.
  QuaroChatCursorResult() = default;

  // A new result holding |list| and a copy of |cursor|.
  static std::shared_ptr<QuaroChatCursorResult> cursorResultWithList(std::vector<T> list,
                                                                     const std::string& cursor) {
    auto result = std::make_shared<QuaroChatCursorResult>();
    result->setList(std::move(list));
    result->setCursor(cursor);
    return result;
  }

  // The items of this page.
  const std::vector<T>& list() const { return mList; }
  void setList(std::vector<T> list) { mList = std::move(list); }
  // The cursor to pass for the next page; empty when there is none.
  const std::string& cursor() const { return mCursor; }
  void setCursor(const std::string& cursor) { mCursor = cursor; }

 private:
  std::vector<T> mList;
  std::string mCursor;
};

}  // namespace quaro
