// Packed combined-message files as downloaded from the file store: no input may crash the reader
// or make it reserve more than the file holds, and the attachments of whatever it unpacks are
// placed inside the combined message's folder or nowhere.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/XQPathUtil.h"
#include "src/chat/XQCombineMessageHelper.h"
#include "src/chat/XQOutgoingMessageTranslator.h"
#include "src/chat/XQReceivedMessageTranslator.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/options/XQChatConfigs.h"

namespace {

using tenvik::XQMessage;

// A logged-in user "alice" whose work folder is a fresh temporary folder.
struct Setup {
  Setup() {
    // Memory-backed when the system has it: every input is written to a file first.
    char pattern[] = "/dev/shm/combine_file_fuzz.XXXXXX";
    char fallback[] = "/tmp/combine_file_fuzz.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) made = mkdtemp(fallback);
    if (made == nullptr) std::abort();
    work = made;
    auto options = std::make_shared<tenvik::XQChatConfigs>(work, work, "org#app", "", 0);
    config = std::make_shared<tenvik::XQConfigManager>(nullptr, std::make_shared<tenvik::XQPathUtil>(work, "", ""),
                                                      nullptr);
    config->updateChatConfigs(options);
    config->loginInfo().loginUser() = "alice";
    received = std::make_shared<tenvik::XQReceivedMessageTranslator>(config, nullptr, nullptr);
    helper = std::make_unique<tenvik::XQCombineMessageHelper>(
        config, std::make_shared<tenvik::XQOutgoingMessageTranslator>(config), received, nullptr);
    combined = XQMessage::createReceiveMessage("bob", "alice", std::make_shared<tenvik::XQCombineMessageBody>(),
                                               XQMessage::SINGLE, "3000");
    combined->setConversationId("bob");
  }
  // The core's own file helpers log, and the log may be gone by the time statics are destroyed.
  ~Setup() {
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
  }
  std::string work;
  std::shared_ptr<tenvik::XQConfigManager> config;
  std::shared_ptr<tenvik::XQReceivedMessageTranslator> received;
  std::unique_ptr<tenvik::XQCombineMessageHelper> helper;
  std::shared_ptr<XQMessage> combined;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  const std::string path = setup.work + "/packed";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto messages = setup.helper->readCombineMessageFile(path);
  setup.helper->updateCombineMessagesLocalPath(setup.combined, messages);
  const std::string folder = setup.work + "/appdata/alice/bob/3000/";
  for (const auto& message : messages) {
    for (const auto& body : message->bodies()) {
      if (body->type() == tenvik::XQMessageBody::TEXT || body->type() == tenvik::XQMessageBody::LOCATION ||
          body->type() == tenvik::XQMessageBody::COMMAND || body->type() == tenvik::XQMessageBody::CUSTOM) {
        continue;
      }
      const std::string& local = static_cast<const tenvik::XQFileMessageBody&>(*body).localPath();
      if (!local.empty() && (local.compare(0, folder.size(), folder) != 0 ||
                             local.find('/', folder.size()) != std::string::npos)) {
        std::abort();
      }
    }
  }
  return 0;
}
