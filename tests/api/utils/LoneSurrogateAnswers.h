#pragma once
// Puts text that is not UTF-8 into the loopback service's REST answers: the service writes the
// texts it holds as they are, and the client's HTTP layer refuses an answer holding a stray byte,
// so a server's broken text reaches the client only as a JSON escape of a lone surrogate, which
// the JSON reader decodes to bytes that are not UTF-8.
#include <string>

#include "tests/support/LoopbackChatService.h"

namespace quarochat::test {

// The mark a test writes into the service's texts where a lone surrogate is to stand.
inline constexpr char kLoneSurrogateMark[] = "LONE-SURROGATE";

// Has |service| answer every REST request as it does, with each kLoneSurrogateMark in an answer's
// body replaced by the escape "\udc00".
inline void answerMarksAsLoneSurrogates(tenvik::test::LoopbackChatService& service) {
  service.rest().setResponder([&service](const tenvik::test::TestHttpRequest& request) {
    auto answer = service.dispatch(request);
    const std::string mark = kLoneSurrogateMark;
    for (size_t at = answer.body.find(mark); at != std::string::npos; at = answer.body.find(mark, at)) {
      answer.body.replace(at, mark.size(), "\\udc00");
    }
    return answer;
  });
}

}  // namespace quarochat::test
