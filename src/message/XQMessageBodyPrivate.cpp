#include "src/message/XQMessageBodyPrivate.h"

#include "src/message/XQJsonReader.h"

namespace tenvik {

void XQMessageBodyPrivate::decodeBody(const std::string& json, bool local) {
  rapidjson::Document document;
  if (!XQJsonReader::parse(json, document) || !document.IsObject()) {
    return;
  }
  decodeObject(document, local);
}

}  // namespace tenvik
