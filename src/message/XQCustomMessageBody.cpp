/*
 * Sets up a custom body together with the JSON codec that points back to it.
 */
#include "src/message/XQCustomMessageBody.h"

#include "src/message/XQCustomMessageBodyPrivate.h"

namespace tenvik {

XQCustomMessageBody::XQCustomMessageBody(const std::string& event) : XQMessageBody(CUSTOM), mEvent(event) {
  mPrivate = std::make_unique<XQCustomMessageBodyPrivate>(this);
}

}  // namespace tenvik
