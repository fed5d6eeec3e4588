#pragma once
// The options of a server history query with a cursor: filled by the public API, read by
// messaging when it builds the query. Its users read and write the fields directly.
#include <cstdint>
#include <string>
#include <vector>

#include "src/message/XQMessageBody.h"

namespace tenvik {

class XQFetchMessageOption {
 public:
  XQFetchMessageOption() = default;
  virtual ~XQFetchMessageOption() = default;

  bool isSave = false;    // store the fetched messages in the local database
  int32_t direction = 0;  // 1: the server's positive direction, 0: the other
  std::string from;       // only messages from this sender; empty: any sender
  std::vector<XQMessageBody::XQMessageBodyType> msgTypes;  // only these body kinds; empty: all
  int64_t startTime = -1;  // lower bound in ms since 1970; negative: open
  int64_t endTime = -1;    // upper bound in ms since 1970; negative: open
};

}  // namespace tenvik
