/*
 * Follows a packet from its bytes to its handler. on_event does the whole way in one call, while
 * parse_event reads the header and dispatch then uses the server type and uri it gave. The fixture
 * registers a creator and a handler for Greeting, and the handler records its arguments in fixture
 * fields that the tests compare. A packet that can't be delivered has to return false and leave
 * that record empty.
 */
#include "transport/commons/event_dispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quaro::commons {
namespace {

struct Greeting : packet {
  static constexpr uint16_t kUri = 40;
  Greeting() : packet(3, kUri) {}
  // The base class goes first here and in unmarshall, because the header stands before the text on
  // the wire.
  void marshall(packer& out) const override {
    packet::marshall(out);
    out << text;
  }
  void unmarshall(unpacker& in) override {
    packet::unmarshall(in);
    in >> text;
  }
  uint16_t get_uri() const override { return kUri; }
  std::string text;
};

// Returns a copy of the bytes, since the packer and its buffer end with this function.
std::string Wire(const packet& message) {
  packer out;
  message.pack(out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

class EventDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher_.add_handler(
        Greeting::kUri, [] { return static_cast<packet*>(new Greeting); },
        [this](packet& message, const ip::sockaddr_t* from, bool flag) {
          // The cast holds because the creator registered under this uri makes nothing but a
          // Greeting.
          received_.push_back(static_cast<Greeting&>(message).text);
          from_ = from;
          flag_ = flag;
        });
  }
  event_dispatcher dispatcher_;
  std::vector<std::string> received_;
  const ip::sockaddr_t* from_ = nullptr;
  bool flag_ = false;
};

TEST_F(EventDispatcherTest, DeliversWholePacketsToTheirHandler) {
  Greeting hello;
  hello.text = "hi";
  EXPECT_TRUE(dispatcher_.on_event(Wire(hello)));
  EXPECT_EQ(received_, std::vector<std::string>{"hi"});
  // on_event has no sender to pass on, so the handler gets null and a flag of true.
  EXPECT_EQ(from_, nullptr);
  EXPECT_TRUE(flag_);

  const ip::sockaddr_t sender = ip::to_address("192.0.2.1", 9);
  const std::string wire = Wire(hello) + "trailing bytes are ignored";
  unpacker in(wire.data(), wire.size());
  uint16_t server_type = 0, uri = 0;
  ASSERT_TRUE(dispatcher_.parse_event(in, server_type, uri));
  EXPECT_EQ(server_type, 3);
  EXPECT_EQ(uri, Greeting::kUri);
  // Only the two length bytes count as consumed: the header was peeked at, so that unmarshall can
  // read the server type and uri again.
  EXPECT_EQ(in.position(), 2);
  EXPECT_TRUE(dispatcher_.dispatch(&sender, in, server_type, uri, false));
  EXPECT_EQ(from_, &sender);
  EXPECT_FALSE(flag_);
}

TEST_F(EventDispatcherTest, RejectsShortDamagedAndUnknownPackets) {
  uint16_t server_type = 0, uri = 0;
  // The length field matches the five bytes, but a header takes six.
  const uint8_t five[] = {5, 0, 0, 0, 0};
  unpacker short_in(five, sizeof(five));
  EXPECT_FALSE(dispatcher_.parse_event(short_in, server_type, uri));
  // Six bytes arrive although the length field promises eight.
  const uint8_t claims_eight[] = {8, 0, 0, 0, 40, 0};
  unpacker lying(claims_eight, sizeof(claims_eight));
  EXPECT_FALSE(dispatcher_.parse_event(lying, server_type, uri));

  // A string count beyond the packet: unmarshall runs out, the handler is not called.
  EXPECT_FALSE(dispatcher_.on_event(std::string("\x0a\x00\x03\x00\x28\x00\x09\x00zz", 10)));
  EXPECT_TRUE(received_.empty());

  // This packet is well formed; it fails because no handler is registered for uri 41.
  packet unknown(3, 41);
  EXPECT_FALSE(dispatcher_.on_event(Wire(unknown)));
  EXPECT_TRUE(received_.empty());
}

// A second registration for the same uri is ignored and does not replace the first, so the
// fixture's handler still gets the packet.
TEST_F(EventDispatcherTest, FirstRegistrationOfAUriStays) {
  bool second_called = false;
  dispatcher_.add_handler(
      Greeting::kUri, [] { return static_cast<packet*>(new Greeting); },
      [&](packet&, const ip::sockaddr_t*, bool) { second_called = true; });
  Greeting hello;
  EXPECT_TRUE(dispatcher_.on_event(Wire(hello)));
  EXPECT_FALSE(second_called);
  EXPECT_EQ(received_.size(), 1u);
}

}  // namespace
}  // namespace quaro::commons
