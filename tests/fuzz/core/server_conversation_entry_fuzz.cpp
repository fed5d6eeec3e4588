// The entries of the server's conversation list: no input may crash the reading of an entry or
// of its marks, a conversation comes only from an entry with a string "channel_id", and a mark
// set never holds a bit the entry's "marks" array could not name.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/XQJsonReader.h"
#include "src/chat/XQServerConversations.h"
#include "src/store/XQConversationManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto conversations = std::make_shared<tenvik::XQConversationManager>(nullptr, nullptr);
  static tenvik::XQServerConversations reader(tenvik::XQServerConversations::Services{
      nullptr, nullptr, conversations, nullptr, nullptr, nullptr});
  const std::string text(reinterpret_cast<const char*>(data), size);
  tenvik::XQJsonReader::Document document;
  if (!tenvik::XQJsonReader::parse(text, document)) return 0;
  const rapidjson::Value& root = document.root();
  const rapidjson::Value* marks = tenvik::XQJsonReader::member(root, "marks");
  const int64_t set = tenvik::XQServerConversations::markSetOf(marks);
  if (set != 0 && (marks == nullptr || !marks->IsArray() || marks->Size() == 0)) std::abort();
  const bool named = root.IsObject() && root.HasMember("channel_id") && root["channel_id"].IsString();
  // Without a store nothing can refuse an entry's latest message.
  bool latestRefused = false;
  if (reader.parseConversation(root, latestRefused) && !named) std::abort();
  if (latestRefused) std::abort();
  conversations->clearCachedConversations();
  return 0;
}
