#pragma once
// The file store's reply to a whole attachment upload, as the chat manager's upload reads it.
#include <string>

namespace tenvik {

// Reads the reply |text|: |remotePath| = "uri" + "/" + entities[0]."uuid", |secret| =
// entities[0]."share-secret"; false unless all four are there with the right kinds.
bool parseAttachmentUploadReply(const std::string& text, std::string& remotePath, std::string& secret);

}  // namespace tenvik
