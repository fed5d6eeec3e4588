// Round trips of message texts, in messages per second: the encoder writing a message as its
// stored text and reading the text back into a new message, beside RapidJSON parsing the same
// text into a plain Document and writing it out again. Two messages: a typical text message,
// and an image message with extension attributes. The goal is at least half the plain rate.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <string>

#include "src/message/XQImageMessageBody.h"
#include "src/message/XQMessageEncoder.h"
#include "src/message/XQTextMessageBody.h"

namespace {

using tenvik::XQMessage;
using tenvik::XQMessageEncoder;

// Fixed answers for the decoder's configuration, so decodeFromJson can be timed without building
// an XQConfigManager. Both user names are constants, so each run decodes under the same settings.
class BenchConfig : public tenvik::XQMessageConfigInterface {
 public:
  bool useReplacedMessageContents() const override { return false; }
  std::string userName() const override { return "bob"; }
  std::string loginUser() const override { return "bob"; }
  // Only builds a string and touches no disk: user "alice" with conversation "bob" gives
  // "/att/alice/bob".
  std::string userAttachmentsPathForConversation(const std::string& user,
                                                 const std::string& conversationId) const override {
    return "/att/" + user + "/" + conversationId;
  }
};

// Sets no attributes, so this message costs little beyond its text body, in contrast to
// imageMessage.
std::shared_ptr<XQMessage> textMessage() {
  auto message = XQMessage::createSendMessage(
      "alice", "bob",
      std::make_shared<tenvik::XQTextMessageBody>("Are we still on for lunch tomorrow at 12:30? "
                                                  "I booked the place by the river."),
      XQMessage::SINGLE);
  return message;
}

std::shared_ptr<XQMessage> imageMessage() {
  auto image = std::make_shared<tenvik::XQImageMessageBody>();
  image->setRemotePath("https://files.example.net/app/chatfiles/4f1c2a90-8e3b-11ee-b9d1-0242ac120002");
  image->setDisplayName("IMG_20231118_142233.jpg");
  image->setSecretKey("T2sfQFYxM8CqzOMoPBvui2QhvNzqZVXyV7A8uiZ");
  image->setSize({4032, 3024});
  image->setFileLength(2456789);
  image->setLocalPath("/data/user/0/app/files/alice/bob/IMG_20231118_142233.jpg");
  image->setDownloadStatus(tenvik::XQFileMessageBody::SUCCEEDED);
  image->setThumbnailRemotePath(
      "https://files.example.net/app/chatfiles/4f1c2a90-8e3b-11ee-b9d1-0242ac120002/thumb");
  image->setThumbnailSecretKey("VGx5qZJnLNhvXBWwS9ItuW");
  image->setThumbnailDisplayName("thumb_IMG_20231118_142233.jpg");
  image->setThumbnailFileLength(24567);
  image->setThumbnailSize({200, 150});
  image->setThumbnailLocalPath("/data/user/0/app/files/alice/bob/thumb_IMG_20231118_142233.jpg");
  image->setThumbnailDownloadStatus(tenvik::XQFileMessageBody::SUCCEEDED);
  auto message = XQMessage::createSendMessage("alice", "bob", image, XQMessage::SINGLE);
  // The explicit std::string matters wherever a bool overload exists: a bare literal is a const
  // char*, which C++ converts to bool in preference to std::string.
  message->setAttribute("em_push_title", std::string("Alice sent you a picture"));
  message->setAttribute("album_index", 3);
  message->setAttribute("is_original", true);
  message->setAttribute("latitude", 52.520008);
  // The value needs more than 32 bits, so this attribute takes the 64-bit integer path, unlike
  // album_index.
  message->setAttribute("album_id", 1700000000123LL);
  message->setAttribute("em_apns_ext", tenvik::XQJsonString(R"({"badge":1,"sound":"default"})"));
  return message;
}

// The message and the config are made before the loop. Each pass times one encode, one decode and
// the release of the decoded message, which goes out of scope at the end of the pass.
void encoderRoundTrip(benchmark::State& state, const std::shared_ptr<XQMessage>& message) {
  const XQMessageEncoder::Config config = std::make_shared<BenchConfig>();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = XQMessageEncoder::encodeToJson(*message, true);
    std::shared_ptr<XQMessage> read = XQMessageEncoder::decodeFromJson(text, config);
    benchmark::DoNotOptimize(read);
    // The text is counted once per pass although it is both written and read, so a 500-byte text
    // adds 500, not 1000. The plain run counts the same way, which keeps the byte rates
    // comparable.
    bytes += text.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The text is encoded once, outside the loop, so none of the encoder's cost enters the plain
// figure.
void plainRapidJsonRoundTrip(benchmark::State& state, const std::shared_ptr<XQMessage>& message) {
  const std::string text = XQMessageEncoder::encodeToJson(*message, true);
  for (auto _ : state) {
    // Document and buffer are new in each pass, so their allocations are timed, just as the
    // encoder's run pays for a new string and message.
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // Accept walks the parsed tree and sends each value to the writer, which appends it to the
    // buffer.
    document.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetItemsProcessed(state.iterations());
  // The text never changes here, so a product replaces the running sum.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_EncoderRoundTripTextMessage(benchmark::State& state) {
  encoderRoundTrip(state, textMessage());
}
void BM_PlainRapidJsonTextMessage(benchmark::State& state) {
  plainRapidJsonRoundTrip(state, textMessage());
}
void BM_EncoderRoundTripImageMessage(benchmark::State& state) {
  encoderRoundTrip(state, imageMessage());
}
void BM_PlainRapidJsonImageMessage(benchmark::State& state) {
  plainRapidJsonRoundTrip(state, imageMessage());
}

// Each encoder run is registered just before its plain counterpart, so the two rates to compare
// are printed on neighbouring rows.
BENCHMARK(BM_EncoderRoundTripTextMessage);
BENCHMARK(BM_PlainRapidJsonTextMessage);
BENCHMARK(BM_EncoderRoundTripImageMessage);
BENCHMARK(BM_PlainRapidJsonImageMessage);

}  // namespace
