#pragma once
// One page of a cursor query's results (contacts, conversations, messages, threads, ...) and the
// cursor that fetches the next page. Filled by the managers, returned to the API layer.
#include <string>
#include <vector>

#include "foundation/XQBaseObject.h"

namespace tenvik {

template <typename T>
class XQCursorResultRaw : public XQBaseObject {
 public:
  XQCursorResultRaw() = default;
  // Makes the page holding a copy of |result| with the next-page cursor |cursor|.
  XQCursorResultRaw(const std::vector<T>& result, const std::string& cursor)
      : result(result), cursor(cursor) {}

  std::vector<T> result;  // the page's items
  std::string cursor;     // passed to the query for the next page
};

}  // namespace tenvik
