#pragma once
// Filling a store's disk in the tests of what a full disk refuses.
#include <memory>
#include <string>

#include "src/message/XQMessage.h"
#include "src/message/XQTextMessageBody.h"
#include "src/store/XQDatabase.h"
#include "tests/support/SmallDisk.h"

namespace tenvik::test {

// Fills |disk|, and the room the store's log has left with rows of alice's own until |store|
// refuses one. |fills| counts the calls, so each call's rows take ids of their own. False when
// the disk could not be filled.
inline bool fillDiskAndStore(xqtest::SmallDisk& disk, XQDatabase& store, int& fills) {
  if (!disk.fill()) return false;
  for (int i = 0; i < 64; ++i) {
    auto filler = XQMessage::createReceiveMessage("carol", "alice",
                                                  std::make_shared<XQTextMessageBody>(std::string(16 << 10, 'f')),
                                                  XQMessage::SINGLE, std::to_string(990000 + 100 * fills + i));
    if (!store.insertMessage(filler, false)) break;
  }
  // A refused write may leave log room it took before the disk ran out, enough for a smaller
  // write than its own. Small rows, then rewrites of one small row, use that room up, so any
  // later write of the test is refused as well.
  std::shared_ptr<XQMessage> small;
  std::shared_ptr<XQTextMessageBody> smallBody;
  for (int i = 64; i < 96; ++i) {
    auto body = std::make_shared<XQTextMessageBody>("f");
    auto filler = XQMessage::createReceiveMessage("carol", "alice", body, XQMessage::SINGLE,
                                                  std::to_string(990000 + 100 * fills + i));
    if (!store.insertMessage(filler, false)) break;
    small = filler;
    smallBody = body;
  }
  for (int i = 0; small && i < 64; ++i) {
    smallBody->setText(i % 2 == 0 ? "g" : "f");
    if (!store.updateMessage(small)) break;
  }
  ++fills;
  return true;
}

}  // namespace tenvik::test
