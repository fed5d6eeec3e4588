#pragma once
// The filter of a server conversation query: one conversation mark, a page size and whether the
// marks of each conversation come back too. Filled by the public API, read by messaging.
#include <cstdint>

namespace tenvik {

class XQConversationFilter {
 public:
  // Makes the filter for the mark |mark| with |pageSize| conversations a page, asking for each
  // conversation's marks when |needMark|.
  XQConversationFilter(int mark, int pageSize, bool needMark)
      : mark(mark), pageSize(pageSize), needMark(needMark) {}
  virtual ~XQConversationFilter() = default;

  int32_t mark;      // the mark searched for; valid from 0
  int32_t pageSize;  // conversations per page; valid above 0
  bool needMark;     // also fetch the marks of each conversation
};

}  // namespace tenvik
