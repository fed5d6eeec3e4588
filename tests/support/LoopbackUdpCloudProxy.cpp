/*
 * A thread started by the constructor reads datagrams from one loopback socket, parses each with
 * the peer reader, notes it in the record and answers through Reply, which sends to the client
 * heard last. Test threads change settings and read the record under the same mutex that thread
 * takes. WaitFor sleeps on the condition variable that the loop signals once a packet is handled.
 * The destructor stops the thread through a pipe before it closes the descriptors.
 */
#include "tests/support/LoopbackUdpCloudProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/PeerCodec.h"

namespace xq::test {
namespace {

constexpr uint16_t kServerType = 6;

}  // namespace

LoopbackUdpCloudProxy::LoopbackUdpCloudProxy() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port is left 0 so the kernel picks a free one, which getsockname then writes into address.
  // A failure here leaves port_ at 0, so ok() is false and no thread starts.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

LoopbackUdpCloudProxy::~LoopbackUdpCloudProxy() {
  if (thread_.joinable()) {
    // The byte makes the pipe readable, which wakes a poll that has no time limit. The join must
    // come before the closes, or the thread could still use closed descriptors.
    const char stop = 's';
    (void)!::write(stop_pipe_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void LoopbackUdpCloudProxy::set_login_code(uint32_t code) {
  std::lock_guard<std::mutex> guard(lock_);
  login_code_ = code;
}

void LoopbackUdpCloudProxy::set_connection_id(uint32_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  connection_id_ = id;
}

void LoopbackUdpCloudProxy::set_answer_pings(bool answer) {
  std::lock_guard<std::mutex> guard(lock_);
  answer_pings_ = answer;
}

void LoopbackUdpCloudProxy::set_answer_logins(bool answer) {
  std::lock_guard<std::mutex> guard(lock_);
  answer_logins_ = answer;
}

void LoopbackUdpCloudProxy::set_unasked_pongs(bool send) {
  std::lock_guard<std::mutex> guard(lock_);
  unasked_pongs_ = send;
}

LoopbackUdpCloudProxy::Record LoopbackUdpCloudProxy::record() const {
  std::lock_guard<std::mutex> guard(lock_);
  return record_;
}

bool LoopbackUdpCloudProxy::WaitFor(const std::function<bool(const Record&)>& done,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(lock_);
  // The predicate runs with lock_ held, so it must look only at the record it is given; calling
  // record() or a setter from it would deadlock.
  return changed_.wait_for(guard, timeout, [&] { return done(record_); });
}

void LoopbackUdpCloudProxy::Reply(const std::string& bytes) {
  sockaddr_in to{};
  {
    // Takes lock_ itself, so callers must have released it. The address is copied so that the send
    // happens outside the lock.
    std::lock_guard<std::mutex> guard(lock_);
    to = last_client_;
  }
  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

void LoopbackUdpCloudProxy::SendReset(uint32_t id, uint32_t code) {
  peer::Writer out(kServerType, 3);
  out.U32(code);
  out.U32(id);
  out.Map({});
  Reply(out.Finish());
}

void LoopbackUdpCloudProxy::Serve() {
  char buffer[2048];
  for (;;) {
    pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    bool pongs = false;
    bool heard = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      pongs = unasked_pongs_;
      // The address is zeroed until the first valid packet, so a nonzero port means there is a
      // client to send to.
      heard = last_client_.sin_port != 0;
    }
    // The setting is read before the wait, so switching pongs on during an unlimited wait takes
    // effect after the next datagram.
    const int ready = ::poll(fds, 2, pongs ? 100 : -1);
    // An interrupted poll leaves both revents at 0, so it reaches the continue below and polls
    // again.
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    // Each datagram starts the 100 ms wait anew, so these pongs go out only while the socket is
    // quiet.
    if (ready == 0 && pongs && heard) {
      peer::Writer out(kServerType, 5);
      out.U64(0);
      out.Map({});
      Reply(out.Finish());
      continue;
    }
    if ((fds[1].revents & POLLIN) == 0) continue;
    sockaddr_in from{};
    socklen_t from_length = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n <= 0) continue;
    const std::string packet(buffer, static_cast<size_t>(n));
    peer::Reader in(packet);
    // The length field must match the datagram exactly: 20 bytes that claim 18 are dropped, and
    // their sender does not become the last client.
    if (!in.ok() || in.length != packet.size() || in.serverType != kServerType) continue;
    uint32_t code = 0;
    uint32_t id = 0;
    bool answer_pings = true;
    bool answer_logins = true;
    {
      std::lock_guard<std::mutex> guard(lock_);
      last_client_ = from;
      code = login_code_;
      id = connection_id_;
      answer_pings = answer_pings_;
      answer_logins = answer_logins_;
    }
    switch (in.uri) {
      case 1: {
        Record::Login login;
        login.value = static_cast<uint32_t>(in.Le(4));
        login.sid = in.Text();
        login.ticket = in.Text();
        login.appId = in.Text();
        in.Map();
        // A login cut short is neither recorded nor answered.
        if (!in.ok()) break;
        {
          std::lock_guard<std::mutex> guard(lock_);
          record_.logins.push_back(login);
        }
        if (!answer_logins) break;
        peer::Writer out(kServerType, 2);
        out.U32(code);
        out.U32(id);
        out.Map({{1, "198.51.100.20"}});
        Reply(out.Finish());
        break;
      }
      case 4: {
        const uint64_t ts = in.Le(8);
        {
          std::lock_guard<std::mutex> guard(lock_);
          // Counted before the checks, so unanswered pings show in the record too.
          ++record_.pings;
        }
        if (!in.ok() || !answer_pings) break;
        peer::Writer out(kServerType, 5);
        out.U64(ts);
        out.Map({});
        Reply(out.Finish());
        break;
      }
      case 6: {
        std::lock_guard<std::mutex> guard(lock_);
        ++record_.quits;
        break;
      }
      case 7: {
        const std::map<uint32_t, std::string> detail = in.Map();
        if (!in.ok()) break;
        {
          std::lock_guard<std::mutex> guard(lock_);
          record_.configs.push_back(detail);
        }
        // With detail {0: "5"} the answer carries "5"; without key 0 it carries an empty text.
        auto seq = detail.find(0);
        peer::Writer out(kServerType, 8);
        out.U16(0);
        out.Text(seq != detail.end() ? seq->second : std::string());
        Reply(out.Finish());
        break;
      }
      default:
        break;
    }
    changed_.notify_all();
  }
}

}  // namespace xq::test
