/*
 * Builds a text body from a copied or a moved string and gives it the codec that writes and reads
 * its JSON form.
 */
#include "src/message/XQTextMessageBody.h"

#include "src/message/XQTextMessageBodyPrivate.h"

namespace tenvik {

XQTextMessageBody::XQTextMessageBody(const std::string& text) : XQMessageBody(TEXT), mText(text) {
  mPrivate = std::make_unique<XQTextMessageBodyPrivate>(this);
}

XQTextMessageBody::XQTextMessageBody(std::string&& text) : XQMessageBody(TEXT), mText(std::move(text)) {
  mPrivate = std::make_unique<XQTextMessageBodyPrivate>(this);
}

}  // namespace tenvik
