// Feeds arbitrary bytes to the parse of every protocol wrapper and prints each result, as the
// frame parser and the protocol client do with whatever the server sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/MUCBody.h"
#include "protocol/MUCMeta.h"
#include "protocol/Message.h"
#include "protocol/MessageBody.h"
#include "protocol/MessageBodyContent.h"
#include "protocol/Notice.h"
#include "protocol/Provision.h"
#include "protocol/RosterBody.h"
#include "protocol/RosterMeta.h"
#include "protocol/Statistics.h"
#include "protocol/StatisticsBody.h"
#include "protocol/SyncDL.h"
#include "protocol/UnreadDL.h"

using namespace tenvik::protocol;

// A run passes when no parse or print crashes, since no result is compared. The same unmodified
// string goes to each top-level wrapper, so one input reaches the parsers of unrelated types.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  SyncDL download(bytes);
  download.toString();
  // One meta is read as four different types whatever it really holds, so nested bytes reach these
  // parsers too. A download without metas skips the loop.
  for (int i = 0; i < download.metaSize(); ++i) {
    Message message(download.meta(i));
    message.toString();
    MUCMeta muc(download.meta(i));
    muc.toString();
    RosterMeta roster(download.meta(i));
    roster.toString();
    Statistics statistics(download.meta(i));
    statistics.toString();
  }
  UnreadDL unread(bytes);
  unread.toString();
  Notice notice(bytes);
  notice.toString();
  Provision provision(bytes);
  provision.toString();
  Message message(bytes);
  message.toString();

  MessageBody body;
  // Types parsed through parseFromString are printed only when it returns true; those that take
  // the bytes in their constructor are printed without such a check.
  if (body.parseFromString(bytes)) body.toString();
  MessageBodyContent content(bytes);
  content.toString();
  MUCBody mucBody;
  if (mucBody.parseFromString(bytes)) mucBody.toString();
  RosterBody rosterBody;
  if (rosterBody.parseFromString(bytes)) rosterBody.toString();
  StatisticsBody statisticsBody(bytes);
  statisticsBody.toString();
  return 0;
}
