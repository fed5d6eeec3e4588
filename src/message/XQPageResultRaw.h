#pragma once
// One page of a counted query's results (pages of groups) with the count the server returned.
// Filled by the managers, returned to the API layer.
#include <cstdint>
#include <vector>

#include "foundation/XQBaseObject.h"

namespace tenvik {

template <typename T>
class XQPageResultRaw : public XQBaseObject {
 public:
  std::vector<T> result;  // the page's items
  int32_t count = 0;      // the count returned with the page
};

}  // namespace tenvik
