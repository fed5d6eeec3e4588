// The memory one large text message costs on its way in and out. On the way in an 8 MB text
// arrives as one encrypted plexo frame and goes through the frame parser (cutting, decompression,
// decryption, the download record), the protocol message and the translation into a data-model
// message, and optionally into the store. On the way out the data-model message becomes a
// protocol message and the protocol client turns it into an encrypted frame. The peak resident
// memory of a road (VmHWM, reset before it starts) is measured in a fresh child process of this
// test program, so that nothing else of the test run counts.
#include <gtest/gtest.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "plexo.pb.h"
#include "protocol/ChatClient.h"
#include "protocol/CompressionZlib.h"
#include "protocol/LogSink.h"
#include "protocol/Message.h"
#include "protocol/MessageBody.h"
#include "protocol/MessageBodyContent.h"
#include "protocol/Parser.h"
#include "protocol/SyncDL.h"
#include "src/chat/XQOutgoingMessageTranslator.h"
#include "src/chat/XQReceivedMessageTranslator.h"
#include "src/session/XQCryptoAdapter.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace tenvik::test {
namespace {

constexpr size_t kTextBytes = 8 * 1024 * 1024;
constexpr char kChildVariable[] = "XQ_RECEIVE_MEMORY_REPORT";
// Which road the child measures: "receive" (the default), "compressed" (receive a compressed
// frame), "store" (receive and store), "store-uncached" (the same with the least page cache) or
// "send".
constexpr char kRoadVariable[] = "XQ_LARGE_MESSAGE_ROAD";
// The page cache of the store's connection for the road without page cache, in KiB.
constexpr int kLeastPageCacheKiB = 64;

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when absent.
long receiveMemoryStatusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// The protocol client's and the chat manager's first steps on a download: each meta is handed
// over to a protocol message, whose texts move into a data-model message; the batch is stored
// (when a store is given) while the download and the protocol messages are still held.
class TranslatingHandler : public protocol::CommandHandler {
 public:
  TranslatingHandler(const XQReceivedMessageTranslator& translator, XQDatabase* store)
      : mTranslator(translator), mStore(store) {}
  void handleSync(const protocol::SyncDL& download) override {
    std::vector<std::unique_ptr<protocol::Message>> items;
    for (int i = 0; i < download.metaSize(); ++i) {
      items.push_back(std::make_unique<protocol::Message>(download.takeMeta(i)));
      if (auto translated = mTranslator.takeMessage(items.back().get())) messages.push_back(translated);
    }
    if (mStore) stored = mStore->insertMessages(messages, true);
  }
  std::vector<std::shared_ptr<XQMessage>> messages;
  bool stored = false;

 private:
  const XQReceivedMessageTranslator& mTranslator;
  XQDatabase* mStore;
};

// A text of kTextBytes random letters.
std::string largeMessageText() {
  std::minstd_rand random(7);
  std::string text(kTextBytes, ' ');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

void resetPeakMemory() {
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5";  // the peak restarts from the current resident size
}

class ReceiveMemoryTest : public StoreTest {};

// Runs only in the child that the test below starts.
TEST_F(ReceiveMemoryTest, MeasuredInAChild) {
  const char* report = std::getenv(kChildVariable);
  if (!report) GTEST_SKIP() << "runs in the child of LargeTextMessagePeakMemory";
  // Large blocks come from and go back to the system, so freed building blocks do not count.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const char* roadValue = std::getenv(kRoadVariable);
  const std::string road = roadValue ? roadValue : "receive";

  XQCryptoAdapter crypto;
  ASSERT_TRUE(crypto.initSymmetricEncrypt(3));
  if (road == "send") {
    auto message = XQMessage::createSendMessage("alice", "bob", std::make_shared<XQTextMessageBody>(largeMessageText()),
                                                XQMessage::SINGLE);
    XQOutgoingMessageTranslator outgoing(configManager);
    protocol::ChatClient client;
    client.setCryptoHandler(&crypto);
    client.setEncryptType(protocol::ENCRYPT_AES_GCM);
    malloc_trim(0);
    resetPeakMemory();
    const long before = receiveMemoryStatusKb("VmRSS");
    {
      // What the sending road does with one message: its protocol form, then the frame (which
      // goes nowhere, the client being unconnected).
      protocol::Message item(protocol::JID("bob", "org#app", "", ""), nullptr, 4242);
      outgoing.translateMessage(*message, item, std::string(), false);
      ASSERT_NE(item.messageBody(), nullptr);
      client.send(item, nullptr, -1, true);
    }
    const long peak = receiveMemoryStatusKb("VmHWM");
    std::ofstream(report) << (peak - before) * 1024.0 / kTextBytes << " 0";
    return;
  }
  // "store-uncached" keeps the store's page cache at its least, which leaves the copies alone.
  const bool stores = road == "store" || road == "store-uncached";
  if (stores) openPlain();
  if (road == "store-uncached") store->setPageCacheSize(kLeastPageCacheKiB);

  std::string frame;
  {
    std::string text = largeMessageText();
    auto content = std::make_unique<protocol::MessageBodyContent>(protocol::MessageBodyContent::TEXT);
    content->setText(text);
    text.clear();
    text.shrink_to_fit();
    auto body = std::make_unique<protocol::MessageBody>(protocol::MessageBody::CHAT, protocol::JID("bob"),
                                                        protocol::JID("alice"), std::move(content));
    protocol::Message item(protocol::JID("alice", "org#app", "tenvik.chat", ""), std::move(body), 4242);
    item.setFrom(protocol::JID("bob", "org#app", "tenvik.chat", ""));
    item.setTimestamp(1'700'000'000'000);
    pb::CommSyncDL download;
    download.mutable_status()->set_error_code(pb::Status::OK);
    *download.add_metas() = item.pb();
    std::string tag;
    std::string iv;
    const std::string cipher = crypto.symmetricGCMEncrypt(download.SerializeAsString(), tag, iv);
    ASSERT_FALSE(cipher.empty());
    pb::Plexo envelope;
    envelope.set_version(pb::Plexo::PLEXO_V1);
    envelope.set_command(pb::Plexo::SYNC);
    if (road == "compressed") {
      // As the service sends it: the encrypted payload compressed, since that makes it shorter.
      std::string packed;
      ASSERT_TRUE(protocol::CompressionZlib().compress(cipher, packed));
      ASSERT_LT(packed.size(), cipher.size());
      envelope.set_compress_algorimth(pb::Provision::COMPRESS_ZLIB);
      envelope.set_payload(packed);
    } else {
      envelope.set_payload(cipher);
    }
    envelope.set_tag(tag);
    envelope.set_iv(iv);
    envelope.add_encrypt_type(pb::ENCRYPT_AES_GCM);
    const std::string bytes = envelope.SerializeAsString();
    const auto n = static_cast<uint32_t>(bytes.size());
    frame = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                        static_cast<char>(n)} +
            bytes;
  }
  malloc_trim(0);

  XQReceivedMessageTranslator translator(configManager, store, nullptr);
  TranslatingHandler handler(translator, stores ? store.get() : nullptr);
  protocol::LogSink sink;
  protocol::CompressionZlib compression(64 * 1024 * 1024);
  protocol::Parser parser(&handler, sink, 64 * 1024 * 1024);
  resetPeakMemory();
  const long before = receiveMemoryStatusKb("VmRSS");
  parser.feed(frame, &compression, &crypto);
  const long peak = receiveMemoryStatusKb("VmHWM");
  ASSERT_EQ(handler.messages.size(), 1u);
  const auto bodies = handler.messages[0]->bodies();
  ASSERT_EQ(bodies.size(), 1u);
  auto text = std::dynamic_pointer_cast<XQTextMessageBody>(bodies[0]);
  ASSERT_TRUE(text);
  ASSERT_EQ(text->text().size(), kTextBytes);
  if (stores) {
    ASSERT_TRUE(handler.stored);
  }
  std::ofstream(report) << (peak - before) * 1024.0 / kTextBytes << " " << frame.size();
}

// The figures measure the C library's allocator; AddressSanitizer replaces it and keeps freed blocks
// in quarantine, so its peaks say nothing about the copies made.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorReplaced = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAllocatorReplaced = true;
#else
constexpr bool kAllocatorReplaced = false;
#endif
#else
constexpr bool kAllocatorReplaced = false;
#endif

// Runs the child for `road` and gives its figure: peak growth over the text's size (0 when the
// child failed, which the caller's assertions then report).
double largeMessagePeakRatio(const std::string& road, size_t& frameBytes) {
  xqtest::TempDir dir;
  const std::string report = dir.file("peak");
  std::vector<std::string> environment{std::string(kChildVariable) + "=" + report,
                                       std::string(kRoadVariable) + "=" + road};
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=ReceiveMemoryTest.MeasuredInAChild";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return 0;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  std::ifstream in(report);
  double ratio = 0;
  frameBytes = 0;
  if (!(in >> ratio >> frameBytes)) return 0;
  return ratio;
}

// Frame, decompression, decryption, download record, protocol message and data-model message
// together stay under four times the text's size.
TEST(ReceiveMemory, LargeTextMessagePeakMemory) {
  if (kAllocatorReplaced) GTEST_SKIP() << "peak memory is not measured under AddressSanitizer";
  size_t frameBytes = 0;
  const double ratio = largeMessagePeakRatio("receive", frameBytes);
  ASSERT_GT(ratio, 0) << "the child failed or wrote no figure";
  std::cout << "[ memory   ] peak growth for one received 8 MiB text message: " << ratio
            << " times its size (frame " << frameBytes << " bytes)\n";
  RecordProperty("peak_ratio", std::to_string(ratio));
  EXPECT_LT(ratio, 4.0);
}

// The same with the frame compressed, as the service sends a payload that compression shortens.
TEST(ReceiveMemory, LargeCompressedTextMessagePeakMemory) {
  if (kAllocatorReplaced) GTEST_SKIP() << "peak memory is not measured under AddressSanitizer";
  size_t frameBytes = 0;
  const double ratio = largeMessagePeakRatio("compressed", frameBytes);
  ASSERT_GT(ratio, 0) << "the child failed or wrote no figure";
  std::cout << "[ memory   ] peak growth for one received compressed 8 MiB text message: " << ratio
            << " times its size (frame " << frameBytes << " bytes)\n";
  RecordProperty("peak_ratio", std::to_string(ratio));
  EXPECT_LT(ratio, 4.0);
}

// The same road with the message stored while it is handled: the figure of the whole receive.
// Beside the copies, the store's page cache holds the row's pages (up to its size, 16 MiB by
// default); measured once with it and once with the least page cache. Measured 5.0 and 3.0:
// the text in the message, the body JSON and the row SQLite builds of the JSON (the text goes
// into the row in place).
TEST(ReceiveMemory, LargeTextMessagePeakMemoryWithTheStore) {
  if (kAllocatorReplaced) GTEST_SKIP() << "peak memory is not measured under AddressSanitizer";
  size_t frameBytes = 0;
  const double cached = largeMessagePeakRatio("store", frameBytes);
  const double uncached = largeMessagePeakRatio("store-uncached", frameBytes);
  ASSERT_GT(cached, 0) << "the child failed or wrote no figure";
  ASSERT_GT(uncached, 0) << "the child failed or wrote no figure";
  std::cout << "[ memory   ] peak growth for one received and stored 8 MiB text message: " << cached
            << " times its size, " << uncached << " without the page cache\n";
  RecordProperty("peak_ratio", std::to_string(cached));
  RecordProperty("peak_ratio_uncached", std::to_string(uncached));
  EXPECT_LT(uncached, 4.0);
  const double pageCacheRatio = XQDatabase::kDefaultPageCacheKiB * 1024.0 / kTextBytes;
  EXPECT_LT(cached, 4.0 + pageCacheRatio);
}

// The way out: protocol form and encrypted frame of one 8 MiB text message.
TEST(SendMemory, LargeTextMessagePeakMemory) {
  if (kAllocatorReplaced) GTEST_SKIP() << "peak memory is not measured under AddressSanitizer";
  size_t frameBytes = 0;
  const double ratio = largeMessagePeakRatio("send", frameBytes);
  ASSERT_GT(ratio, 0) << "the child failed or wrote no figure";
  std::cout << "[ memory   ] peak growth for sending one 8 MiB text message: " << ratio << " times its size\n";
  RecordProperty("peak_ratio", std::to_string(ratio));
  EXPECT_LT(ratio, 5.0);
}

}  // namespace
}  // namespace tenvik::test
