// The loopback file store as a real HTTP client sees it (curl): a whole upload answered with its
// uri, uuid and share secret, downloads that need the secret, byte ranges, and one failing part
// of an upload in parts.
#include <gtest/gtest.h>

#include "tests/support/LoopbackFileStore.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

namespace tenvik::test {
namespace {

// Each test gets its own running store and its own folder, so file ids and uploads do not carry
// over. If the store fails to start, the assertion in SetUp keeps the test body from running.
class LoopbackFileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.start()); }

  // curl with |arguments|, writing the reply body to standard output, then one line
  // "status=<code>".
  xqtest::CommandResult curl(const std::string& arguments) {
    // The empty "Expect:" stops curl from sending its own Expect header and waiting for an interim
    // reply before a body. The newline ahead of the status separates it from the reply body, so a
    // test can compare both as one string.
    return xqtest::runCommand("curl -s -H 'Authorization: Bearer t' -H 'Expect:' -w '\\nstatus=%{http_code}' " +
                              arguments);
  }

  LoopbackFileStore store;
  xqtest::TempDir folder;
};

// One upload feeds all the requests after it: the uuid is taken from the store, the secret from
// the reply.
TEST_F(LoopbackFileStoreTest, ServesAnUploadedFileWithItsSecretAndByRange) {
  const std::string path = folder.file("hello.txt");
  ASSERT_TRUE(writeTestFile(path, "hello, file store"));
  const auto upload = curl("-F 'file=@" + path + "' " + store.appUrl() + "/chatfiles");
  ASSERT_NE(upload.output.find("status=200"), std::string::npos) << upload.output;
  ASSERT_EQ(store.fileIds().size(), 1u);
  const std::string uuid = store.fileIds().front();
  EXPECT_NE(upload.output.find(R"("uri":")" + store.appUrl() + "/chatfiles"), std::string::npos) << upload.output;
  const std::string secretKey = R"("share-secret":")";
  const size_t at = upload.output.find(secretKey);
  ASSERT_NE(at, std::string::npos);
  // The secret runs from just after the key to the next quote: "share-secret":"abc" gives abc.
  const size_t begin = at + secretKey.size();
  const std::string secret = upload.output.substr(begin, upload.output.find('"', begin) - begin);
  const std::string url = store.appUrl() + "/chatfiles/" + uuid;

  EXPECT_EQ(curl("-H 'share-secret: " + secret + "' " + url).output, "hello, file store\nstatus=200");
  // Range ends are inclusive: offsets 7 to 10 of the 17-byte text are "file". The next request
  // starts at 99, past the end, hence 416.
  EXPECT_EQ(curl("-H 'share-secret: " + secret + "' -H 'Range: bytes=7-10' " + url).output, "file\nstatus=206");
  EXPECT_NE(curl("-H 'share-secret: " + secret + "' -H 'Range: bytes=99-' " + url).output.find("status=416"),
            std::string::npos);
  EXPECT_NE(curl("-H 'share-secret: wrong' " + url).output.find("status=403"), std::string::npos);
  EXPECT_NE(curl("-H 'share-secret: " + secret + "' " + store.appUrl() + "/chatfiles/none").output.find("status=404"),
            std::string::npos);
  // Calls curl directly, because the fixture's helper adds the Authorization header to every
  // request.
  EXPECT_NE(xqtest::runCommand("curl -s -w 'status=%{http_code}' " + url).output.find("status=401"), std::string::npos);
}

TEST_F(LoopbackFileStoreTest, JoinsPartsInOrderAndRefusesAPartOnce) {
  const auto start = curl("-X POST " + store.appUrl() + "/sdk/chatfiles/part-upload");
  const std::string uuidKey = R"("uuid":")";
  const size_t at = start.output.find(uuidKey);
  ASSERT_NE(at, std::string::npos) << start.output;
  // A uuid's text is 36 characters long, dashes included.
  const std::string uuid = start.output.substr(at + uuidKey.size(), 36);
  const std::string base = store.appUrl() + "/sdk/chatfiles/part-upload/" + uuid;
  // Set before the first upload of part 2, so that one gets 500 and the identical retry succeeds.
  store.failPartOnce(2);
  const std::string one = folder.file("one");
  const std::string two = folder.file("two");
  ASSERT_TRUE(writeTestFile(one, "first "));
  ASSERT_TRUE(writeTestFile(two, "second"));
  // -F alone would make curl send a POST, so the method is named explicitly.
  const auto part = [&](int number, const std::string& file) {
    return curl("-X PUT -F part_number=" + std::to_string(number) + " -F 'part_file=@" + file + "' " + base).output;
  };
  EXPECT_NE(part(2, two).find("status=500"), std::string::npos);
  EXPECT_NE(part(2, two).find(R"({"part_number":2,"part_size":6})"), std::string::npos);
  // The refused completion must leave the upload in place: part 1 is still accepted afterwards and
  // part 2 is still listed.
  EXPECT_NE(curl("-X POST " + base).output.find("status=400"), std::string::npos);  // part 1 missing
  EXPECT_NE(part(1, one).find("status=200"), std::string::npos);
  // Part 2 arrived first, yet the list is in order of part number. Both sizes are 6, as "first "
  // counts its trailing space.
  EXPECT_NE(curl(base + "/parts").output.find(R"([[{"part_number":1,"part_size":6},{"part_number":2,"part_size":6}]])"),
            std::string::npos);
  const auto complete = curl("-X POST " + base);
  ASSERT_NE(complete.output.find("status=200"), std::string::npos) << complete.output;
  // A file missing from the store becomes "" here and fails the comparison.
  EXPECT_EQ(store.file(store.fileIds().back()).value_or(""), "first second");
  EXPECT_NE(curl(base + "/parts").output.find("status=400"), std::string::npos);  // joined: the upload is gone
}

}  // namespace
}  // namespace tenvik::test
