// Combined messages: the check before sending (count, status and nesting limits), the packed file
// written and read back (records, check byte), damaged and hostile files, the folder the unpacked
// attachments are placed in (never outside it), and the download-and-unpack operation with the
// chat manager's download standing in as a fake that writes the file.
#include "src/chat/XQCombineMessageHelper.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "src/chat/XQCombineMessageChatManagerInterface.h"
#include "src/chat/XQOutgoingMessageTranslator.h"
#include "src/chat/XQReceivedMessageTranslator.h"
#include "tests/core/chat/ConversionTestSupport.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/TempDir.h"

namespace tenvik::test {
namespace {

// A test steers the helper through this class's public fields: the messages it knows, whether the
// user is logged in, and what a download does. The download runs inside the call, so its file and
// status changes are in place when the helper gets control back.
class FakeCombineChatManager : public XQCombineMessageChatManagerInterface {
 public:
  // An id that was never registered gives null, which the check before sending reports as error
  // 110.
  std::shared_ptr<XQMessage> getMessage(const std::string& messageId) override {
    const auto found = messages.find(messageId);
    return found == messages.end() ? nullptr : found->second;
  }
  bool isLoginUser(const std::string& userName) override { return loggedIn && userName == "alice"; }
  // The expectations pin the request the helper must make: the attachment itself and not its
  // thumbnail, with notification on. A call is counted even when no download action is set.
  void downloadAttachments(const std::shared_ptr<XQMessage>& message, bool thumbnail, bool notify,
                           const std::shared_ptr<XQError>& error) override {
    ++downloads;
    EXPECT_FALSE(thumbnail);
    EXPECT_TRUE(notify);
    if (download) download(message, error);
  }

  std::map<std::string, std::shared_ptr<XQMessage>> messages;
  bool loggedIn = true;
  // Lets a test tell a list read from the file on disk from one that needed a download, since the
  // returned messages look the same.
  int downloads = 0;
  // Empty until a test assigns it. Calling an empty std::function throws, hence the check before
  // the call above.
  std::function<void(const std::shared_ptr<XQMessage>&, const std::shared_ptr<XQError>&)> download;
};

using xqtest::readFile;

// Replaces the whole file, and binary mode keeps the bytes unchanged on every platform. The stream
// closes on return, so the content is flushed before a test reads the path.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The check byte of packed-file bytes |afterHeader| (everything between "cm" and the check byte).
char checkByteOf(const std::string& afterHeader) {
  unsigned char value = 0;
  // Only bytes at odd offsets are XORed in, so a change at an even offset leaves the value as it
  // was. For the nine bytes 00 00 00 05 ff ff ff ff ff the odd offsets 1, 3, 5 and 7 hold 00, 05,
  // ff and ff, which gives 05.
  for (size_t i = 1; i < afterHeader.size(); i += 2) value ^= static_cast<unsigned char>(afterHeader[i]);
  return static_cast<char>(value);
}

// Highest byte first, so 5 becomes 00 00 00 05. The braces build the string from four separate
// characters, which keeps the zero bytes that a C string would end at.
std::string lengthPrefix(uint32_t length) {
  return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                     static_cast<char>(length)};
}

// Joins a real helper and real translators to the fake chat manager. Messages made by listed() can
// be found by id, those made by combined() are only handed to the helper, and packedFile()
// supplies a valid file to read or damage.
class CombineMessageTest : public StoreTest {
 protected:
  // Member initializers run before this body, so the helper and both translators already exist
  // when the user name is set.
  CombineMessageTest() { configManager->loginInfo().loginUser() = kUser; }

  // A succeeded message |id| from bob to alice carrying |body|, known to the chat manager.
  std::shared_ptr<XQMessage> listed(const std::string& id, std::shared_ptr<XQMessageBody> body,
                                    XQMessage::XQMessageStatus status = XQMessage::SUCCEEDED) {
    auto message = XQMessage::createReceiveMessage("bob", "alice", body, XQMessage::SINGLE, id);
    message->setStatus(status);
    // The id is added to a fixed base, so the time follows from the id: "1001" gives
    // 1'700'000'001'001. The id must therefore start with a number, or std::stoll throws.
    message->setTimestamp(1'700'000'000'000 + std::stoll(id));
    // Listing the same id again replaces the earlier message.
    chatManager.messages[id] = message;
    return message;
  }
  // An outgoing combined message |id| to bob listing |ids|.
  std::shared_ptr<XQMessage> combined(const std::string& id, const std::vector<std::string>& ids) {
    auto body = std::make_shared<XQCombineMessageBody>();
    body->setMessageList(ids);
    auto message = XQMessage::createSendMessage("alice", "bob", body, XQMessage::SINGLE);
    // The id is fixed by hand because the packed file is named after it, and tests compare the
    // full path.
    message->setMsgId(id);
    return message;
  }
  // The cast is unchecked: the message must have a body, and its first one must be a combined
  // body.
  static XQCombineMessageBody& combineBodyOf(const std::shared_ptr<XQMessage>& message) {
    return static_cast<XQCombineMessageBody&>(*message->bodies().front());
  }
  // A packed file of two messages (a text and an image) at a path of its own; returns the path.
  std::string packedFile(const std::string& name = "packed") {
    // The image's display name supplies the extension and its remote path the file name when the
    // attachment is placed later, as abc.jpg.
    auto image = std::make_shared<XQImageMessageBody>();
    image->setDisplayName("a.jpg");
    image->setRemotePath("http://h/f/abc");
    const std::string path = work + "/" + name;
    // Writes through the helper directly, without the check before sending. As a side effect
    // messages 1001 and 1002 become known to the chat manager.
    EXPECT_TRUE(helper.createCombineMessageFile(
        path, {listed("1001", std::make_shared<XQTextMessageBody>("hi")), listed("1002", image)}));
    return path;
  }

  // Declared ahead of the helper, which keeps its address. Members are destroyed in reverse order,
  // so the helper goes first.
  FakeCombineChatManager chatManager;
  RecordingLocalPaths localPaths;
  std::shared_ptr<XQOutgoingMessageTranslator> outgoing = std::make_shared<XQOutgoingMessageTranslator>(configManager);
  // Built with no store, so reading a packed file through it has nowhere to save messages. The
  // thread overview test makes its own translator for that reason.
  std::shared_ptr<XQReceivedMessageTranslator> received =
      std::make_shared<XQReceivedMessageTranslator>(configManager, nullptr, &localPaths);
  XQCombineMessageHelper helper{configManager, outgoing, received, &chatManager};
  // Shared by all calls within a test, so a code left by one call is still there when the next
  // begins.
  std::shared_ptr<XQError> error = std::make_shared<XQError>();
};

// ---- Sending -------------------------------------------------------------------------------------------

// The user's own messages in a combined file come back with the others: a record of the file
// never crossed the server, so no routing is judged.
TEST_F(CombineMessageTest, TheUsersOwnMessagesComeBackFromTheFile) {
  // Made by hand because listed() only creates messages from bob. The status must be set to
  // succeeded, or the check before sending would refuse the list with 110.
  auto own = XQMessage::createSendMessage("alice", "bob", std::make_shared<XQTextMessageBody>("mine"), XQMessage::SINGLE);
  own->setMsgId("1003");
  own->setStatus(XQMessage::SUCCEEDED);
  own->setTimestamp(1'700'000'001'003);
  chatManager.messages["1003"] = own;
  listed("1001", std::make_shared<XQTextMessageBody>("hi"));
  const auto message = combined("2000", {"1001", "1003"});
  helper.checkAndTransformCombineMessage(message, error);
  ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
  EXPECT_EQ(helper.readCombineMessageFile(combineBodyOf(message).localPath()).size(), 2u);
}

TEST_F(CombineMessageTest, PacksTheListedMessagesIntoTheMessagesFileAndReadsThemBack) {
  listed("1001", std::make_shared<XQTextMessageBody>("hi"));
  listed("1002", std::make_shared<XQLocationMessageBody>(1.5, 2.5, "here", "house"));
  // Listed against the order of ids and times, so the checks on the result show that the file
  // keeps the order of the list and does not sort.
  const auto message = combined("2000", {"1002", "1001"});
  helper.checkAndTransformCombineMessage(message, error);
  ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;

  const XQCombineMessageBody& body = combineBodyOf(message);
  // The path is built from the user, the peer and the message id, and the id alone is the display
  // name.
  EXPECT_EQ(body.localPath(), work + "/appdata/alice/bob/2000");
  EXPECT_EQ(body.displayName(), "2000");
  EXPECT_EQ(body.downloadStatus(), XQFileMessageBody::SUCCEEDED);
  // One more than the deepest combined message inside; with none inside, the level is 1.
  EXPECT_EQ(body.nestedLevel(), 1);

  // "cm", then each record behind its 4-byte length, then one check byte.
  const std::string bytes = readFile(body.localPath());
  // The length covers the whole file, header and check byte included.
  EXPECT_EQ(body.fileLength(), static_cast<long long>(bytes.size()));
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes.substr(0, 2), "cm");
  size_t offset = 2;
  int records = 0;
  // Walks from length to length and stops when only the check byte is left. With payloads of L1
  // and L2 bytes the offset ends at 2 + (4 + L1) + (4 + L2), which must be the last byte of the
  // file. The bytes are widened to size_t before shifting so that a high first byte cannot
  // overflow an int.
  while (offset + 1 < bytes.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    offset += 4 + ((size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3]);
    ++records;
  }
  EXPECT_EQ(records, 2);
  EXPECT_EQ(offset + 1, bytes.size());
  // Leaves out three bytes: two of header and the check byte itself. The length prefixes do count
  // towards the check.
  EXPECT_EQ(bytes.back(), checkByteOf(bytes.substr(2, bytes.size() - 3)));

  const auto read = helper.readCombineMessageFile(body.localPath());
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(ids(read), (std::vector<std::string>{"1002", "1001"}));
  EXPECT_EQ(describeBody(*read[0]->bodies()[0]), "location 1.5,2.5 here / house");
  EXPECT_EQ(describeBody(*read[1]->bodies()[0]), "text hi");
  EXPECT_EQ(read[1]->from(), "bob");
  EXPECT_EQ(read[1]->timestamp(), 1'700'000'001'001);
}

// Only the last message of a list takes the row's status and nesting level, the others being plain
// succeeded texts, so a refusal has a single cause.
struct LimitCase {
  const char* name;
  int count;                         // messages listed, all succeeded
  XQMessage::XQMessageStatus status;  // of the last one
  int innerLevel;                    // nesting level of a combined message among them; 0: none
  int code;
  int level;                         // of the new message on success
};

// The limits are tested from both sides: 300 messages pass and 301 do not; an inner level of 9
// gives 10, while an inner level of 10 is refused. Count and status failures share code 110, and
// nesting has its own, 500.
const LimitCase kLimitCases[] = {
    {"ThreeHundredMessages", 300, XQMessage::SUCCEEDED, 0, 0, 1},
    {"ThreeHundredAndOne", 301, XQMessage::SUCCEEDED, 0, 110, 0},
    {"None", 0, XQMessage::SUCCEEDED, 0, 110, 0},
    {"StillDelivering", 2, XQMessage::DELIVERING, 0, 110, 0},
    {"Failed", 2, XQMessage::FAILED, 0, 110, 0},
    {"NestedAtNine", 2, XQMessage::SUCCEEDED, 9, 0, 10},
    {"NestedAtTen", 2, XQMessage::SUCCEEDED, 10, 500, 0},
};

class CombineLimitTest : public CombineMessageTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(CombineLimitTest, RefusesBeforeWritingAnything) {
  const LimitCase& c = GetParam();
  std::vector<std::string> list;
  for (int i = 0; i < c.count; ++i) {
    // Ids start at 5000 and stay numeric, as listed() needs; the longest list ends at 5300.
    const std::string id = std::to_string(5000 + i);
    const bool last = i == c.count - 1;
    std::shared_ptr<XQMessageBody> body = std::make_shared<XQTextMessageBody>("m");
    // A level above 0 swaps the last text for a combined body that claims that level. Its own list
    // stays empty, since only the stated level matters here.
    if (last && c.innerLevel > 0) {
      auto inner = std::make_shared<XQCombineMessageBody>();
      inner->setNestLevel(c.innerLevel);
      body = inner;
    }
    listed(id, body, last ? c.status : XQMessage::SUCCEEDED);
    list.push_back(id);
  }
  const auto message = combined("2000", list);
  helper.checkAndTransformCombineMessage(message, error);
  EXPECT_EQ(error->mErrorCode, c.code);
  const std::string path = work + "/appdata/alice/bob/2000";
  // The file must exist exactly when the call succeeded, so a refused message leaves nothing at
  // its path.
  EXPECT_EQ(XQPathUtil::isFileExist(path), c.code == 0);
  if (c.code == 0) {
    EXPECT_EQ(combineBodyOf(message).nestedLevel(), c.level);
  }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CombineLimitTest, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Goes through the refusals in the order of the work: no message, no body, a listed id that cannot
// be found, and a file that cannot be written.
TEST_F(CombineMessageTest, MissingMessagesBodiesAndFilesAreRefused) {
  helper.checkAndTransformCombineMessage(nullptr, error);
  EXPECT_EQ(error->mErrorCode, 500);
  EXPECT_EQ(error->mDescription, "Message or body cannot be null.");
  helper.checkAndTransformCombineMessage(std::make_shared<XQMessage>("1", XQMessage::SINGLE), error);
  EXPECT_EQ(error->mErrorCode, 500);

  // No message with id 404 was registered, so the lookup gives null. The code is the same as for a
  // message that was not sent successfully.
  helper.checkAndTransformCombineMessage(combined("2000", {"404"}), error);
  EXPECT_EQ(error->mErrorCode, 110);
  EXPECT_EQ(error->mDescription,
            "One or more messages in the message list are not found or the sending status is not successful.");

  listed("1001", std::make_shared<XQTextMessageBody>("hi"));
  // A file cannot be opened for writing where a folder already stands. The listed message is
  // valid, so the write is the only step that can fail.
  ASSERT_TRUE(XQPathUtil::makeDirTree(work + "/appdata/alice/bob/2001"));  // a folder where the file goes
  helper.checkAndTransformCombineMessage(combined("2001", {"1001"}), error);
  EXPECT_EQ(error->mErrorCode, 402);
  EXPECT_EQ(error->mDescription, "Failed to generate the attachment.");
}

// ---- Reading packed files ----------------------------------------------------------------------------

struct FileCase {
  const char* name;
  std::function<std::string(const std::string& good)> damage;  // the file made of a good one
  // The ids expected back; an empty list means the file is refused, which the test also takes to
  // mean error 401.
  std::vector<std::string> ids;
};

// The good file's first record, with its length.
std::string firstRecord(const std::string& good) {
  // Skips the two header bytes and reads the length that follows. The result keeps its prefix, so
  // it can be put straight behind a new "cm".
  const auto* p = reinterpret_cast<const unsigned char*>(good.data() + 2);
  return good.substr(2, 4 + ((size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3]));
}

// Reading is all or nothing: every damaged row expects no messages, even those that keep the first
// record whole and spoil only what comes after it.
const FileCase kFileCases[] = {
    {"Intact", [](const std::string& good) { return good; }, {"1001", "1002"}},
    {"OtherHeader", [](const std::string& good) { return "xx" + good.substr(2); }, {}},
    {"FlippedByteAtOddOffset",
     [](const std::string& good) {
       std::string bad = good;
       // Offset 9 after the header is odd, so the check byte covers it, and it lies past the
       // 4-byte length, inside the first payload. The same flip at an even offset would leave the
       // check byte matching.
       bad[2 + 9] = static_cast<char>(bad[2 + 9] ^ 0x01);
       return bad;
     },
     {}},
    {"FlippedCheckByte",
     [](const std::string& good) {
       std::string bad = good;
       // The records are untouched here; the stored check byte alone disagrees with them.
       bad.back() = static_cast<char>(bad.back() ^ 0x40);
       return bad;
     },
     {}},
    {"CutAfterARecord", [](const std::string& good) { return good.substr(0, good.size() - 1); }, {}},
    {"CutInsideARecord", [](const std::string& good) { return good.substr(0, good.size() - 10); }, {}},
    {"LengthBeyondTheFile",
     [](const std::string& good) { return "cm" + lengthPrefix(0xFFFFFFF0u) + good.substr(6); }, {}},
    {"ZeroLengthAfterARecord",
     [](const std::string& good) { return "cm" + firstRecord(good) + lengthPrefix(0); }, {}},
    {"TwoStrayBytesAfterARecord", [](const std::string& good) { return "cm" + firstRecord(good) + "ab"; }, {}},
    {"RecordThatIsNotAMessage",
     [](const std::string&) {
       // The length and the check byte are both right, so the refusal has to come from parsing the
       // five payload bytes as a message.
       const std::string body = lengthPrefix(5) + "\xff\xff\xff\xff\xff";
       return "cm" + body + checkByteOf(body);
     },
     {}},
    {"OnlyTheHeader", [](const std::string&) { return std::string("cm"); }, {}},
    {"Empty", [](const std::string&) { return std::string(); }, {}},
};

class CombineFileTest : public CombineMessageTest, public ::testing::WithParamInterface<FileCase> {};

// Reads the same damaged file through both entry points: the plain reader reports damage only by
// an empty list, while the parsing call also sets the error.
TEST_P(CombineFileTest, ReadsOnlyWhatTheFileHoldsWhole) {
  const std::string path = packedFile();
  writeFile(path, GetParam().damage(readFile(path)));
  EXPECT_EQ(ids(helper.readCombineMessageFile(path)), GetParam().ids);

  const auto message = combined("3000", {});
  const auto parsed = helper.parseCombineMessageLocalPath(message, path, error);
  // The error starts at 0 and the intact file must leave it there.
  EXPECT_EQ(error->mErrorCode, GetParam().ids.empty() ? 401 : 0);
  EXPECT_EQ(parsed.size(), GetParam().ids.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, CombineFileTest, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A record of a packed file is written by whoever packed it and never crossed the server: its
// thread overview is read with it, but the overview's last message is not stored.
TEST_F(CombineMessageTest, ARecordsThreadOverviewStoresNothing) {
  openPlain();
  // This translator does have a store, otherwise the missing message 9904 would prove nothing.
  const auto storing = std::make_shared<XQReceivedMessageTranslator>(configManager, store, &localPaths);
  XQCombineMessageHelper reader{configManager, outgoing, storing, &chatManager};
  auto body = std::make_unique<protocol::MessageBody>(protocol::MessageBody::GROUPCHAT, protocol::JID("bob"),
                                                      protocol::JID("g1"), textContent("hello"));
  // The last message inside the overview is complete, with sender, thread parents and a text body,
  // so its absence from the store cannot be put down to missing fields.
  body->setMeta(R"({"thread_overview":{"id":"t1","last_message":{"id":"9904","to":"x","timestamp":1700000000000,)"
                R"("payload":{"from":"carol","to":"t1","type":"groupchat",)"
                R"("meta":{"thread":{"muc_parent_id":"g1","msg_parent_id":"7000"}},)"
                R"("bodies":[{"type":"txt","msg":"planted"}]}}}})");
  const std::string record = protocol::Message(protocol::JID("g1"), std::move(body), 4001).serialize2String();
  // Framed by hand in the packed format: the length, the record, then a check byte computed over
  // both.
  const std::string afterHeader = lengthPrefix(static_cast<uint32_t>(record.size())) + record;
  const std::string path = work + "/packed";
  writeFile(path, "cm" + afterHeader + checkByteOf(afterHeader));
  const auto read = reader.readCombineMessageFile(path);
  ASSERT_EQ(ids(read), std::vector<std::string>{"4001"});
  // Shows that the overview was really parsed; without this, the store checks below would also
  // pass if the meta had been ignored.
  ASSERT_NE(read.front()->threadOverview(), nullptr);
  // Asked with both values of the flag, so the message is absent under either one.
  EXPECT_FALSE(store->isMessageAlreadyExist("9904", true));
  EXPECT_FALSE(store->isMessageAlreadyExist("9904", false));
}

// An empty path, a path with nothing there and a folder all give an empty list rather than a
// failure.
TEST_F(CombineMessageTest, MissingFilesReadAsNothing) {
  EXPECT_TRUE(helper.readCombineMessageFile("").empty());
  EXPECT_TRUE(helper.readCombineMessageFile(work + "/nothing").empty());
  EXPECT_TRUE(helper.readCombineMessageFile(work).empty());
}

// ---- Placing unpacked attachments ------------------------------------------------------------------------

std::shared_ptr<XQMessage> withFile(const std::string& id, const std::string& remote, const std::string& name,
                                    XQMessageBody::XQMessageBodyType type = XQMessageBody::FILE) {
  std::shared_ptr<XQFileMessageBody> body;
  if (type == XQMessageBody::IMAGE) {
    auto image = std::make_shared<XQImageMessageBody>();
    // The thumbnail gets the same remote path as the image, so both local names come from one last
    // segment. A video is given no thumbnail path on purpose.
    image->setThumbnailRemotePath(remote);
    body = image;
  } else if (type == XQMessageBody::VIDEO) {
    body = std::make_shared<XQVideoMessageBody>();
  } else {
    body = std::make_shared<XQFileMessageBody>(type);
  }
  body->setRemotePath(remote);
  body->setDisplayName(name);
  // Starts from a path that is not empty, so a test that finds "" knows the helper cleared it and
  // did not merely leave it unset.
  body->setLocalPath("/elsewhere/" + id);
  return XQMessage::createReceiveMessage("bob", "alice", body, XQMessage::SINGLE, id);
}

TEST_F(CombineMessageTest, UnpackedAttachmentsStayInTheCombinedMessagesFolder) {
  auto message = XQMessage::createReceiveMessage("bob", "alice", std::make_shared<XQCombineMessageBody>(),
                                                 XQMessage::SINGLE, "3000");
  message->setConversationId("bob");
  const std::string folder = work + "/appdata/alice/bob/3000";
  auto nested = XQMessage::createReceiveMessage("bob", "alice", std::make_shared<XQCombineMessageBody>(),
                                                XQMessage::SINGLE, "31");
  // Three ordinary attachments come first, then three whose names cannot be used: a remote name of
  // "..", a display name whose part after the last dot holds a slash, and an empty remote path.
  // The nested combined message has no remote path either, yet it does get a place.
  const std::vector<std::shared_ptr<XQMessage>> unpacked = {
      withFile("21", "http://h/f/abc", "r.pdf"),
      withFile("22", "http://h/f/img", "p.jpg", XQMessageBody::IMAGE),
      withFile("23", "http://h/f/vid", "v.mp4", XQMessageBody::VIDEO),
      withFile("24", "http://h/f/..", "x.pdf"),
      withFile("25", "http://h/f/abc", "x./../../../evil"),
      withFile("26", "", "x.pdf", XQMessageBody::VOICE),
      nested,
  };
  helper.updateCombineMessagesLocalPath(message, unpacked);

  // Also used on the nested message, which works because a combined body is a file body too.
  const auto local = [](const std::shared_ptr<XQMessage>& m) {
    return static_cast<XQFileMessageBody&>(*m->bodies().front()).localPath();
  };
  // The name is the last segment of the remote path plus the extension of the display name: "abc"
  // and "r.pdf" give "abc.pdf".
  EXPECT_EQ(local(unpacked[0]), folder + "/abc.pdf");
  EXPECT_EQ(local(unpacked[1]), folder + "/img.jpg");
  // The thumbnail takes the prefix "thumb_" and the remote segment, without an extension.
  EXPECT_EQ(static_cast<XQImageMessageBody&>(*unpacked[1]->bodies().front()).thumbnailLocalPath(),
            folder + "/thumb_img");
  EXPECT_EQ(static_cast<XQVideoMessageBody&>(*unpacked[2]->bodies().front()).thumbnailLocalPath(), "")
      << "a video without a thumbnail URL gets no thumbnail path";
  EXPECT_EQ(local(unpacked[3]), "") << "\"..\" is not a file name";
  EXPECT_EQ(local(unpacked[4]), "") << "the extension may not carry a path";
  EXPECT_EQ(local(unpacked[5]), "");
  // Named after its message id, 31. It also receives the outer message's folder, written relative
  // to the data folder.
  EXPECT_EQ(local(nested), folder + "/31");
  EXPECT_EQ(static_cast<XQCombineMessageBody&>(*nested->bodies().front()).commonFolder(), "alice/bob/3000");
  // The mark is set on all of them, including the three that were given no path.
  for (const auto& m : unpacked) EXPECT_TRUE(m->isFromCombineMsg());
  EXPECT_TRUE(XQPathUtil::isDirectory(folder));
}

TEST_F(CombineMessageTest, FolderNamesThatLeaveTheDownloadFolderPlaceNothing) {
  // The first two climb out of the folder and the third holds a backslash. Placed under
  // appdata/alice, "../../etc" would lead to the etc folder directly below the work folder, which
  // is why the last check looks there.
  for (const std::string& conversation : {std::string("../../etc"), std::string(".."), std::string("a\\b")}) {
    auto message = XQMessage::createReceiveMessage("bob", "alice", std::make_shared<XQCombineMessageBody>(),
                                                   XQMessage::SINGLE, "3000");
    message->setConversationId(conversation);
    const auto unpacked = withFile("21", "http://h/f/abc", "r.pdf");
    helper.updateCombineMessagesLocalPath(message, {unpacked});
    EXPECT_EQ(static_cast<XQFileMessageBody&>(*unpacked->bodies().front()).localPath(), "") << conversation;
  }
  auto message = XQMessage::createReceiveMessage("bob", "alice", std::make_shared<XQCombineMessageBody>(),
                                                 XQMessage::SINGLE, "3000");
  // A common folder already set on the body is judged as well: an absolute path places nothing.
  combineBodyOf(message).setCommonFolder("/tmp/abs");
  const auto unpacked = withFile("21", "http://h/f/abc", "r.pdf");
  helper.updateCombineMessagesLocalPath(message, {unpacked});
  EXPECT_EQ(static_cast<XQFileMessageBody&>(*unpacked->bodies().front()).localPath(), "");
  EXPECT_FALSE(XQPathUtil::isFileExist(work + "/etc"));
}

// ---- Download and unpack ----------------------------------------------------------------------------------

class CombineDownloadTest : public CombineMessageTest {
 protected:
  // A received combined message whose packed file belongs at |localPath|.
  std::shared_ptr<XQMessage> receivedCombined() {
    // No file is written here, so a test decides whether one is on disk before the call. The
    // packed file's own path lies outside the folder its attachments are unpacked to.
    auto body = std::make_shared<XQCombineMessageBody>();
    body->setRemotePath("http://h/f/cmb");
    body->setLocalPath(work + "/cmb");
    auto message = XQMessage::createReceiveMessage("bob", "alice", body, XQMessage::SINGLE, "3000");
    message->setConversationId("bob");
    return message;
  }
  // The fake download writes |bytes| at the body's local path and marks it downloaded.
  void downloadWrites(const std::string& bytes) {
    // The bytes are captured by copy because the callback runs after this method has returned.
    chatManager.download = [bytes](const std::shared_ptr<XQMessage>& message, const std::shared_ptr<XQError>&) {
      auto& body = static_cast<XQCombineMessageBody&>(*message->bodies().front());
      writeFile(body.localPath(), bytes);
      body.setDownloadStatus(XQFileMessageBody::SUCCEEDED);
    };
  }
};

TEST_F(CombineDownloadTest, RefusesWithoutLoginNullOrPlainMessages) {
  // The value 7 is given by none of the refusals tested here, so finding it unchanged shows that
  // the error was not touched.
  error->setErrorCode(7);
  chatManager.loggedIn = false;
  EXPECT_TRUE(helper.downloadCombineMessages(receivedCombined(), error).empty());
  EXPECT_EQ(error->mErrorCode, 7) << "not logged in: the error is left alone";
  chatManager.loggedIn = true;
  // A null message gives 110 here, unlike the check before sending, which answers null with 500. A
  // message without a combined body gives 500.
  EXPECT_TRUE(helper.downloadCombineMessages(nullptr, error).empty());
  EXPECT_EQ(error->mErrorCode, 110);
  EXPECT_TRUE(helper.downloadCombineMessages(textMessage("1", "bob", 1), error).empty());
  EXPECT_EQ(error->mErrorCode, 500);
  EXPECT_EQ(chatManager.downloads, 0);
}

TEST_F(CombineDownloadTest, FileOnDiskIsUnpackedWithoutDownloading) {
  const std::string good = readFile(packedFile());
  const auto message = receivedCombined();
  writeFile(work + "/cmb", good);
  // The second round shows that unpacking leaves the file and the message usable, so asking again
  // still needs no download.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ids(helper.downloadCombineMessages(message, error)), (std::vector<std::string>{"1001", "1002"}));
    EXPECT_EQ(error->mErrorCode, 0);
  }
  EXPECT_EQ(chatManager.downloads, 0);
  EXPECT_EQ(combineBodyOf(message).commonFolder(), "alice/bob/3000");
}

TEST_F(CombineDownloadTest, MissingOrDamagedFileIsDownloadedAndUnpacked) {
  const std::string good = readFile(packedFile());
  // The fake is ready to deliver a good copy before each call; nothing is at the local path for
  // the first one.
  downloadWrites(good);
  const auto message = receivedCombined();
  const auto list = helper.downloadCombineMessages(message, error);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"1001", "1002"}));
  EXPECT_EQ(error->mErrorCode, 0);
  EXPECT_EQ(chatManager.downloads, 1);
  // The unpacked image is already placed when the list is returned: "abc" from its remote path and
  // ".jpg" from its display name.
  EXPECT_EQ(static_cast<XQImageMessageBody&>(*list[1]->bodies().front()).localPath(),
            work + "/appdata/alice/bob/3000/abc.jpg");

  std::string damaged = good;
  // The body is still marked as downloaded from the first call. The status alone is therefore not
  // enough: a file that fails its check is fetched again.
  damaged[2 + 9] = static_cast<char>(damaged[2 + 9] ^ 0x01);
  writeFile(work + "/cmb", damaged);
  EXPECT_EQ(helper.downloadCombineMessages(message, error).size(), 2u);
  EXPECT_EQ(chatManager.downloads, 2);

  // Cut after a record: the check byte is missing, and so may be records after it.
  writeFile(work + "/cmb", good.substr(0, good.size() - 1));
  EXPECT_EQ(helper.downloadCombineMessages(message, error).size(), 2u);
  EXPECT_EQ(chatManager.downloads, 3);
}

TEST_F(CombineDownloadTest, FailedDownloadOrUnreadableCopyGivesItsError) {
  const auto message = receivedCombined();
  // The download returns without writing a file, changing the status or setting an error, and the
  // helper itself must report 403.
  chatManager.download = [](const std::shared_ptr<XQMessage>&, const std::shared_ptr<XQError>&) {};
  EXPECT_TRUE(helper.downloadCombineMessages(message, error).empty());
  EXPECT_EQ(error->mErrorCode, 403);

  // This time the download counts as succeeded, but the content does not start with "cm", so the
  // failure is one of parsing. The new code replaces the 403 left in the shared error.
  downloadWrites("not a packed file");
  EXPECT_TRUE(helper.downloadCombineMessages(message, error).empty());
  EXPECT_EQ(error->mErrorCode, 401);
  EXPECT_EQ(error->mDescription, "Parse combine local path failed");
}

}  // namespace
}  // namespace tenvik::test
