#pragma once
// One page of a server list paged by page number, with the count the producing manager reports
// (chat rooms). Made by the public managers, read by the host application.
#include <memory>
#include <vector>

namespace quaro {

template <typename T>
class QuaroChatPageResult {
 public:
  QuaroChatPageResult() = default;

  // A new result holding |list| and |count|.
  static std::shared_ptr<QuaroChatPageResult> pageResultWithList(std::vector<T> list, long count) {
    auto result = std::make_shared<QuaroChatPageResult>();
    result->setList(std::move(list));
    result->setCount(count);
    return result;
  }

  // The items of this page.
  const std::vector<T>& list() const { return mList; }
  void setList(std::vector<T> list) { mList = std::move(list); }
  // The count that the producing manager puts there.
  long count() const { return mCount; }
  void setCount(long count) { mCount = count; }

 private:
  std::vector<T> mList;
  long mCount = 0;
};

}  // namespace quaro
