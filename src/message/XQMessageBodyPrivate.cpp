/*
 * Parses a body's JSON text and hands its root object to the decodeObject of the concrete kind.
 */
#include "src/message/XQMessageBodyPrivate.h"

#include "foundation/XQJsonReader.h"

namespace tenvik {

void XQMessageBodyPrivate::decodeBody(const std::string& json, bool local) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(json, document) || !document.root().IsObject()) {
    return;
  }
  decodeObject(document.root(), local);
}

}  // namespace tenvik
