// The sync records: uploads, downloads, unread answers, notices and statuses.
#include <gtest/gtest.h>

#include "protocol/MetaQueue.h"
#include "protocol/Notice.h"
#include "protocol/Status.h"
#include "protocol/SyncDL.h"
#include "protocol/SyncUL.h"
#include "protocol/UnreadDL.h"
#include "protocol/UnreadUL.h"
#include "tests/protocol/WireGolden.h"

namespace tenvik::protocol::test {
namespace {

TEST(SyncUL, RoamingPullBuildsGoldenBytes) {
  Meta meta(Meta::MUC);
  meta.setMetaId(256);
  // The key 7, the roam key 9, the direction flag and the pull count of 20 must all reach the
  // wire, since the whole upload is compared with the golden bytes.
  SyncUL upload(meta, JID("q"), 7, 9, true, 20);
  EXPECT_EQ(upload.serialize2String(), goldenBytes("CommSyncUL"));
}

TEST(SyncUL, ZeroKeysAreLeftOutButRoamOptionsStay) {
  Meta meta(Meta::CHAT);
  // Zero means "no key" for the two keys and leaves them unset, whereas false and 0 are real
  // choices in the roam options and are written out.
  SyncUL roam(meta, JID("q"), 0, 0, false, 0);
  EXPECT_FALSE(roam.pb().has_key());
  EXPECT_FALSE(roam.pb().has_last_full_roam_key());
  EXPECT_TRUE(roam.pb().is_roam());
  EXPECT_TRUE(roam.pb().roam_config().has_is_positive());
  EXPECT_TRUE(roam.pb().roam_config().has_pull_number());
  // The shorter constructor makes a plain pull: with a zero key, the queue is all that its text
  // shows.
  SyncUL pull(JID("q"), 0);
  EXPECT_FALSE(pull.pb().has_key());
  EXPECT_EQ(pull.toString(), "{ queue : q }");
}

TEST(SyncDL, ReadsEveryFieldOfTheGoldenDownload) {
  SyncDL download(goldenBytes("CommSyncDL"));
  ASSERT_NE(download.status(), nullptr);
  EXPECT_EQ(download.status()->statusCode(), 0);
  EXPECT_EQ(download.metaId(), 1u);
  EXPECT_EQ(download.serverId(), 2u);
  EXPECT_EQ(download.metaSize(), 2);
  // Indexes start at 0, so this is the second meta, which has an id and no payload.
  EXPECT_EQ(download.meta(1).id(), 4u);
  EXPECT_EQ(download.nextKey(), 5u);
  EXPECT_EQ(download.queue().name(), "q");
  EXPECT_TRUE(download.isLast());
  EXPECT_EQ(download.serverTime(), 6u);
  EXPECT_FALSE(download.isRoam());
  EXPECT_EQ(download.payloadJson(), "{}");
  EXPECT_EQ(download.metaJson(), "");
  EXPECT_EQ(download.serialize2String(), goldenBytes("CommSyncDL"));
  // Fields that were set are printed even when they hold zero or false, as error_code and is_roam
  // show.
  EXPECT_EQ(download.toString(),
            "{ status : { error_code : 0 }, meta_id : 1, server_id : 2, metas : [ { id : 3, "
            "ns : NOTIFY, payload : {} }, { id : 4 } ], next_key : 5, queue : q, is_last : "
            "true, timestamp : 6, is_roam : false }");
}

TEST(SyncDL, DownloadWithoutMetasOrStatusGivesEmptyTexts) {
  // Zero bytes are a valid message with no fields set, so this covers absent fields; the garbage
  // below covers a failed parse.
  SyncDL download(std::string{});
  EXPECT_EQ(download.status(), nullptr);
  EXPECT_EQ(download.payloadJson(), "");
  EXPECT_EQ(download.metaJson(), "");
  EXPECT_EQ(download.toString(), "{  }");
  // The length byte promises five bytes that never come. The constructor reports no error, and the
  // record simply holds no metas.
  SyncDL garbage(std::string("\x0a\x05", 2));
  EXPECT_EQ(garbage.metaSize(), 0);
}

TEST(UnreadDL, ReadsQueuesStatusAndTime) {
  UnreadDL answer(goldenBytes("CommUnreadDL"));
  ASSERT_NE(answer.status(), nullptr);
  EXPECT_EQ(answer.status()->reason(), "ok");
  ASSERT_EQ(answer.queueCount(), 2);
  MetaQueue queue(answer.queue(0));
  MetaQueue copy = queue;
  EXPECT_EQ(copy.queue().userName(), "a");
  EXPECT_EQ(copy.number(), 2u);
  EXPECT_EQ(answer.serverTime(), 8u);
  // Queue b shows n : 0, so a queue with nothing unread is still listed.
  EXPECT_EQ(answer.toString(),
            "{ status : { error_code : 0, reason : ok }, unread : [ { n : 2, queue : a }, "
            "{ n : 0, queue : b } ], timestamp : 8 }");
}

TEST(UnreadUL, IsEmpty) {
  UnreadUL request;
  EXPECT_EQ(request.serialize2String(), goldenBytes("CommUnreadUL"));
  EXPECT_EQ(request.toString(), "{  }");
}

TEST(Notice, ReadsItsQueue) {
  Notice notice(goldenBytes("CommNotice"));
  // full() joins name and domain with "@"; the text form prints the same string.
  EXPECT_EQ(notice.queue().full(), "q@d");
  EXPECT_EQ(notice.toString(), "{ queue : q@d }");
}

TEST(Status, RedirectEntriesAndOutOfRangeDefaults) {
  pb::Status message;
  ASSERT_TRUE(message.ParseFromString(goldenBytes("Status")));
  Status status(message);
  EXPECT_EQ(status.statusCode(), 5);
  ASSERT_EQ(status.redirectInfoSize(), 2);
  EXPECT_EQ(status.redirectInfo(0).host, "h1");
  EXPECT_EQ(status.redirectInfo(0).port, 5222);
  // The second entry has no port, so it reads as -1 and its text below leaves the port out.
  EXPECT_EQ(status.redirectInfo(1).port, -1);
  // With two entries, -1 and 2 lie just outside each end. Both give an empty host and port -1
  // instead of failing, so the host is what separates a missing entry from one without a port.
  for (int index : {-1, 2}) {
    EXPECT_EQ(status.redirectInfo(index).host, "");
    EXPECT_EQ(status.redirectInfo(index).port, -1);
  }
  EXPECT_EQ(status.toString(),
            "{ error_code : 5, reason : go, redirect_info : [ { host : h1, port : 5222 }, "
            "{ host : h2 } ] }");
  // A status without an error code reads as -1, which keeps it apart from an explicit code 0.
  EXPECT_EQ(Status(pb::Status()).statusCode(), -1);
}

}  // namespace
}  // namespace tenvik::protocol::test
