// The readers of the contact service's replies (contact lists under a roster version, contact
// pages, the block list, invitation answers, error replies): no reply text may crash them, and a
// read that succeeds never yields a contact without a name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/contact/XQContactManager.h"
#include "src/contact/XQJsonUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tenvik::XQContactManager;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const bool withRemarks : {false, true}) {
    for (const char* stored : {"", "v1"}) {
      std::string version = stored;
      int count = 0;
      std::vector<std::shared_ptr<tenvik::XQContact>> contacts;
      tenvik::XQError error;
      XQContactManager::readRosterReply(text, withRemarks, stored, version, count, contacts, error);
      for (const auto& contact : contacts) {
        if (!contact || contact->getUsername().empty()) std::abort();
      }
    }
  }
  std::string cursor;
  std::vector<std::shared_ptr<tenvik::XQContact>> page;
  tenvik::XQError error;
  XQContactManager::readContactPageReply(text, cursor, page, error);
  std::vector<std::string> names;
  XQContactManager::readBlockListReply(text, names, error);
  for (const auto& name : names) {
    if (name.empty()) std::abort();
  }
  XQContactManager::invitationConfirmed(text, "bob");
  tenvik::XQJsonUtils::getErrorException(text);
  return 0;
}
