/*
 * Gives the body kinds their JSON type words and supplies the base's default content, which is
 * empty for a kind that does not override getContent.
 */
#include "src/message/XQMessageBody.h"

#include "foundation/XQConstants.h"

namespace tenvik {

const char* XQMessageBody::typeName(XQMessageBodyType type) {
  switch (type) {
    case IMAGE:
      return ATTR_TYPE_IMG;
    case VIDEO:
      return ATTR_TYPE_VIDEO;
    case LOCATION:
      return ATTR_TYPE_LOCATION;
    case VOICE:
      return ATTR_TYPE_VOICE;
    case FILE:
      return ATTR_TYPE_FILE;
    case COMMAND:
      return ATTR_TYPE_COMMAND;
    case CUSTOM:
      return ATTR_TYPE_CUSTOM;
    case COMBINE:
      return ATTR_TYPE_COMBINE;
    // TEXT has no case of its own and is answered here too.
    default:
      return ATTR_TYPE_TXT;
  }
}

XQMessageBody::~XQMessageBody() = default;

std::string XQMessageBody::getContent() { return {}; }

}  // namespace tenvik
