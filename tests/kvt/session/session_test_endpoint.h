// One end of a session pair for session tests: a real connection on one side of an in-memory
// link, a session over it with the engine's stream factory, a recording session visitor above
// and a builder stand-in below that holds the connection's other reference.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvt/network/connection.h"
#include "kvt/network/session.h"
#include "kvt/stream/default_stream_factory.h"
#include "tests/kvt/fake_platform.h"
#include "tests/kvt/network/connection_test_endpoint.h"
#include "tests/kvt/network/in_memory_link.h"

namespace quaro::kvt::test {

class SessionPeer {
 public:
  static bool write_blocked(Session* session) { return session->write_blocked_; }
  static WriteScheduler* scheduler(Session* session) { return session->write_scheduler_.get(); }
  static size_t closing_outgoing(Session* session) { return session->closing_outgoing_streams_.size(); }
  static StreamIdManager& ids(Session* session) { return session->stream_id_manager_; }
  static ConnectionInterface* connection(Session* session) { return session->connection_.get(); }
};

// Records the session's events as text and keeps what its streams deliver.
class RecordingSessionVisitor : public SessionVisitor {
 public:
  void OnBidirectionalStreamCreated(StreamInterface* stream) override {
    events.push_back("bidirectional created " + std::to_string(stream->stream_id()));
    bidirectional.push_back(stream);
    Collect(stream);
  }
  void OnBidirectionalStreamClosed(StreamInterface* stream, ErrorCode code, const std::string&) override {
    events.push_back("bidirectional closed " + std::to_string(stream->stream_id()) + " " +
                     std::to_string(static_cast<int>(code)));
  }
  void OnIncomingStreamCreated(StreamInterface* stream) override {
    events.push_back("incoming created " + std::to_string(stream->stream_id()));
    incoming.push_back(stream);
    Collect(stream);
  }
  void OnIncomingStreamClosedWithError(StreamInterface* stream, ErrorCode code, const std::string&) override {
    events.push_back("incoming closed " + std::to_string(stream->stream_id()) + " " +
                     std::to_string(static_cast<int>(code)));
  }
  void OnOutgoingStreamClosedWithError(StreamInterface* stream, ErrorCode code, const std::string&) override {
    events.push_back("outgoing closed " + std::to_string(stream->stream_id()) + " " +
                     std::to_string(static_cast<int>(code)));
  }
  void OnSessionClosed(SessionInterface*, Source source, ErrorCode code, const std::string&) override {
    events.push_back(std::string("session closed ") + (source == Source::kSelf ? "self " : "peer ") +
                     std::to_string(static_cast<int>(code)));
  }

  // Whether |event| was recorded.
  bool Saw(const std::string& event) const {
    for (const std::string& seen : events) {
      if (seen == event) return true;
    }
    return false;
  }

  std::vector<std::string> events;
  std::vector<StreamInterface*> incoming;
  std::vector<StreamInterface*> bidirectional;
  // The bytes received per stream id.
  std::map<uint16_t, std::string> received;

 private:
  void Collect(StreamInterface* stream) {
    const uint16_t id = stream->stream_id();
    IncomingStreamVisitor visitor;
    visitor.on_data = [this, id](const memory::MemSlice& data) {
      if (data.Buffer() != nullptr) {
        received[id].append(reinterpret_cast<const char*>(data.Buffer()->Data() + data.BeginOffset()), data.Length());
      }
      return true;
    };
    stream->RegisterIncomingStreamVisitor(std::move(visitor), StreamInterface::TriggerMode::kLevelTriggered);
  }
};

class SessionTestEndpoint : public Connection::EventVisitor {
 public:
  // Makes the connection of |side| of |link| (0 the client) and a session over it with |config|.
  SessionTestEndpoint(FakePlatform* platform, InMemoryLink* link, int side, DefaultStreamFactory* factory,
                      const KvtConfig* config = nullptr)
      : link_(link), side_(side) {
    connection_ = Connection::Create(Unowned(platform), ConnectionTestEndpoint::Info(side), link->MakeWriter(side),
                                     nullptr, this, nullptr, nullptr, config);
    // One reference for this builder stand-in, one for the session.
    connection_->AddRef();
    link->set_receiver(side, [this](const NetworkAddress& local, const NetworkAddress& remote,
                                    const memory::MemSlice& datagram) {
      if (connection_ != nullptr) connection_->OnPacketReceived(local, remote, datagram);
    });
    session_ = static_cast<Session*>(SessionInterface::Create(Session::ConnectionPtr(connection_), factory, &visitor,
                                                              platform, config, nullptr));
  }
  ~SessionTestEndpoint() override {
    if (session_ != nullptr) session_->Destroy();
    ReleaseLower();
  }
  SessionTestEndpoint(const SessionTestEndpoint&) = delete;
  SessionTestEndpoint& operator=(const SessionTestEndpoint&) = delete;

  Session* session() const { return session_; }
  // The session is let go of by the test (it may live on during a delayed close).
  void ForgetSession() { session_ = nullptr; }

  // Connection::EventVisitor.
  void OnStartTimeWait(Connection*) override {}
  void OnStartLastAck(Connection*) override {}
  void OnConnectionClosed(Connection*) override { connection_closed = true; }
  void OnPathAccepted(Connection*, const NetworkAddress&) override {}
  void OnPathClosed(Connection*, const NetworkAddress&) override {}
  void OnRemoteAddressChanged(Connection*, const NetworkAddress&, const NetworkAddress&) override {}

  RecordingSessionVisitor visitor;
  bool connection_closed = false;

 private:
  void ReleaseLower() {
    if (connection_ == nullptr) return;
    link_->set_receiver(side_, nullptr);
    std::exchange(connection_, nullptr)->DestroyFromLower(ErrorCode::kReset, "");
  }

  InMemoryLink* link_;
  int side_;
  Connection* connection_ = nullptr;
  Session* session_ = nullptr;
};

}  // namespace quaro::kvt::test
