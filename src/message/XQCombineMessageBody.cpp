/*
 * Builds combined-messages bodies, empty or over a local packed file, and derives their content
 * text from title and summary.
 */
#include "src/message/XQCombineMessageBody.h"

#include "foundation/XQStringUtil.h"
#include "src/message/XQCombineMessageBodyPrivate.h"

namespace tenvik {

XQCombineMessageBody::XQCombineMessageBody() : XQFileMessageBody(COMBINE) {
  // Replaces the plain file codec that the base constructor installed, so encoding uses the
  // combined-messages form.
  mPrivate = std::make_unique<XQCombineMessageBodyPrivate>(this);
}

XQCombineMessageBody::XQCombineMessageBody(const std::string& localPath)
    : XQFileMessageBody(localPath, COMBINE) {
  mPrivate = std::make_unique<XQCombineMessageBodyPrivate>(this);
}

std::string XQCombineMessageBody::getContent() {
  std::string content;
  XQStringUtil::combine(std::vector<std::string>{mTitle, mSummary}, content, "\r\n");
  return content;
}

}  // namespace tenvik
