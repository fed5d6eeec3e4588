// The records of uploads in parts: storing, finding, removing and the sweep of expired records
// that every open runs.
#include "src/store/XQUploadInfo.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/XQTimeUtil.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

// Each test opens a plain store, writes records through the store's own calls, then checks the
// outcome either through those calls or by reading the table itself. Creation times are
// milliseconds counted back from the current time, so a test can make a record of a chosen age
// without waiting.
constexpr long long kMinute = 60 * 1000;

class UploadInfoTest : public StoreTest {
 protected:
  void SetUp() override { openPlain(); }

  // The upper limit, 1LL << 33, is 8589934592 and does not fit in 32 bits, so a column or field
  // that narrowed it would fail the round-trip check.
  static std::shared_ptr<XQUploadInfo> record(const std::string& path, long long createTime,
                                              const std::string& uuid = "upload-1") {
    return std::make_shared<XQUploadInfo>(path, uuid, 5 * 1024 * 1024, 1LL << 33, createTime);
  }
  // Reads the table directly, so a row that a lookup would hide still shows. The ORDER BY lets
  // tests compare whole lists whatever the insertion order.
  std::vector<std::string> storedPaths() {
    std::vector<std::string> paths;
    for (const auto& row : query(db(), "SELECT filepath FROM uploadinparts ORDER BY filepath")) paths.push_back(row[0]);
    return paths;
  }
};

TEST_F(UploadInfoTest, RecordIsFoundByItsPath) {
  const long long now = XQTimeUtil::intTimestamp();
  ASSERT_TRUE(store->insertUploadInfo(record("/files/movie.mp4", now)));
  const auto found = store->getUploadInfoByFilePath("/files/movie.mp4");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filePath, "/files/movie.mp4");
  EXPECT_EQ(found->uuid, "upload-1");
  EXPECT_EQ(found->partLowerLimit, 5 * 1024 * 1024);
  EXPECT_EQ(found->fileUpperLimit, 1LL << 33);
  EXPECT_EQ(found->createTime, now);
  EXPECT_EQ(store->getUploadInfoByFilePath("/files/other.mp4"), nullptr);
  EXPECT_EQ(store->getUploadInfoByFilePath(""), nullptr);
  EXPECT_FALSE(store->insertUploadInfo(nullptr));
}

TEST_F(UploadInfoTest, SecondRecordOfAPathLeavesTheFirst) {
  const long long now = XQTimeUtil::intTimestamp();
  ASSERT_TRUE(store->insertUploadInfo(record("/f", now, "first")));
  // True here does not mean the row was written: a duplicate path counts as success and the stored
  // uuid stays "first".
  EXPECT_TRUE(store->insertUploadInfo(record("/f", now, "second")));
  EXPECT_EQ(store->getUploadInfoByFilePath("/f")->uuid, "first");
}

TEST_F(UploadInfoTest, OpenSweepsRecordsThirtyMinutesOld) {
  const long long now = XQTimeUtil::intTimestamp();
  ASSERT_TRUE(store->insertUploadInfo(record("/young", now - 29 * kMinute)));
  // Exactly 30 minutes, 1800000 ms, already counts as expired. The young record has a minute to
  // spare, so a slow run does not tip it over.
  ASSERT_TRUE(store->insertUploadInfo(record("/old", now - 30 * kMinute)));
  ASSERT_TRUE(store->insertUploadInfo(record("/older", now - 31 * kMinute)));
  std::vector<std::string> expired = store->getExpiredUploadInfos();
  // Sorted because the check is on which paths expired, not on their order.
  std::sort(expired.begin(), expired.end());
  EXPECT_EQ(expired, (std::vector<std::string>{"/old", "/older"}));
  store->close();
  openPlain();
  EXPECT_EQ(storedPaths(), std::vector<std::string>{"/young"});
}

TEST_F(UploadInfoTest, RemovalByPathsTakesExactlyThosePaths) {
  const long long now = XQTimeUtil::intTimestamp();
  // The quote in "/it's" would end an SQL string literal early if a path were pasted in unescaped.
  for (const char* path : {"/a", "/b", "/c", "/it's", "/d"}) ASSERT_TRUE(store->insertUploadInfo(record(path, now)));
  EXPECT_FALSE(store->removeUploadInfos({}));
  ASSERT_TRUE(store->removeUploadInfos({"/b"}));
  EXPECT_EQ(storedPaths(), (std::vector<std::string>{"/a", "/c", "/d", "/it's"}));
  // A path without a record does not fail the call; the others are still removed.
  ASSERT_TRUE(store->removeUploadInfos({"/a", "/it's", "/missing"}));
  EXPECT_EQ(storedPaths(), (std::vector<std::string>{"/c", "/d"}));
  // Pasted unescaped between quotes, this would read '/c' OR '1'='1' and match every row. Taken as
  // a plain path it matches none, and the call still succeeds.
  ASSERT_TRUE(store->removeUploadInfos({"/c' OR '1'='1"}));
  EXPECT_EQ(storedPaths(), (std::vector<std::string>{"/c", "/d"}));
}

TEST_F(UploadInfoTest, RemovalOfOnePathSucceedsAlsoWithoutARecord) {
  ASSERT_TRUE(store->insertUploadInfo(record("/a", XQTimeUtil::intTimestamp())));
  EXPECT_TRUE(store->removeUploadInfoByFilePath("/a"));
  EXPECT_TRUE(store->removeUploadInfoByFilePath("/a"));
  EXPECT_TRUE(storedPaths().empty());
}

TEST_F(UploadInfoTest, ClearingAClosedStoreFailsAndSaysSo) {
  ASSERT_TRUE(store->insertUploadInfo(record("/a", XQTimeUtil::intTimestamp())));
  EXPECT_TRUE(store->clearAllUploadInfo());
  EXPECT_TRUE(storedPaths().empty());
  store->close();
  // Created after the close, so the failing clear below is the one whose line is looked for.
  TestLogCapture log;
  EXPECT_FALSE(store->clearAllUploadInfo());
  EXPECT_NE(log.text().find("clearAllUploadInfo ret = 0"), std::string::npos);
  EXPECT_FALSE(store->insertUploadInfo(record("/a", 0)));
  EXPECT_FALSE(store->removeExpiredUploadInfos());
  // A closed store also gives an empty list, so empty alone does not prove that nothing has
  // expired.
  EXPECT_TRUE(store->getExpiredUploadInfos().empty());
}

}  // namespace
}  // namespace tenvik::test
