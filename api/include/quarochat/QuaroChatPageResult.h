#pragma once
// One numbered page of a server list: the items of that page and the total count the server
// reports for the whole list.
#include <cstdint>
#include <utility>
#include <vector>

namespace quarochat {

template <typename T>
struct QuaroChatPageResult {
  std::vector<T> list;
  int64_t count = 0;

  // A page holding |list| as given and |count|.
  static QuaroChatPageResult pageResultWithList(std::vector<T> list, int64_t count) {
    QuaroChatPageResult result;
    result.list = std::move(list);
    result.count = count;
    return result;
  }

  friend bool operator==(const QuaroChatPageResult&, const QuaroChatPageResult&) = default;
};

}  // namespace quarochat
