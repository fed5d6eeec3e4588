#include "src/message/XQMessageBody.h"

namespace tenvik {

XQMessageBody::~XQMessageBody() = default;

std::string XQMessageBody::getContent() { return {}; }

}  // namespace tenvik
