/*
 * Each client connection runs Serve on its own thread, a loop that polls the client and the
 * sockets of its links together. Client bytes gather in a buffer, are cut into packets and
 * dispatched by packet number; whatever arrives on a link's socket is wrapped in a packet and
 * written back to the client. Links belong to the one connection, while the settings, the record
 * and the client list are shared between threads under one mutex, with a condition variable that
 * wakes waiting tests.
 */
#include "tests/support/LoopbackTcpCloudProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/PeerCodec.h"

namespace xq::test {
namespace {

constexpr uint16_t kServerType = 5;
// Cap on one read from a TCP link; what stays in the socket makes the next poll return at once and
// goes out as a further packet.
constexpr size_t kMaxTcpPayload = 65525;

std::string IpText(uint32_t ip) {
  in_addr raw{};
  raw.s_addr = htonl(ip);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &raw, text, sizeof(text));
  return text;
}

// The socket behind one link id; Serve closes it on release, when a TCP remote goes away, or when
// the client's loop ends.
struct Link {
  bool tcp = false;
  int fd = -1;
};

}  // namespace

LoopbackTcpCloudProxy::LoopbackTcpCloudProxy(Options options) {
  LoopbackStreamServer::Options server_options{options.tls, options.certificatePem, options.keyPem};
  server_ = std::make_unique<LoopbackStreamServer>(server_options, [this](LoopbackStream& client) { Serve(client); });
}

// The handlers use the mutex, the record and the client list of this object, so the server, which
// waits for them, has to go first.
LoopbackTcpCloudProxy::~LoopbackTcpCloudProxy() { server_.reset(); }

void LoopbackTcpCloudProxy::set_join_code(uint32_t code) {
  std::lock_guard<std::mutex> guard(lock_);
  join_code_ = code;
}

void LoopbackTcpCloudProxy::set_wan_ip(const std::string& ip) {
  std::lock_guard<std::mutex> guard(lock_);
  wan_ip_ = ip;
}

void LoopbackTcpCloudProxy::set_answer_pings(bool answer) {
  std::lock_guard<std::mutex> guard(lock_);
  answer_pings_ = answer;
}

void LoopbackTcpCloudProxy::set_join_answers(int count) {
  std::lock_guard<std::mutex> guard(lock_);
  join_answers_ = count;
}

void LoopbackTcpCloudProxy::set_later_join_code(uint32_t code) {
  std::lock_guard<std::mutex> guard(lock_);
  later_join_code_ = code;
}

void LoopbackTcpCloudProxy::set_link_id(uint16_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  link_id_ = id;
}

LoopbackTcpCloudProxy::Record LoopbackTcpCloudProxy::record() const {
  std::lock_guard<std::mutex> guard(lock_);
  return record_;
}

// The predicate runs with the mutex held, so it must look only at the record it is given; calling
// record() or a setter from it would deadlock. On a timeout the result is the predicate's last
// answer.
bool LoopbackTcpCloudProxy::WaitFor(const std::function<bool(const Record&)>& done,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return done(record_); });
}

// The pointers are valid here because Serve takes its stream off the list under this same mutex
// before it returns.
void LoopbackTcpCloudProxy::DropClients() {
  std::lock_guard<std::mutex> guard(lock_);
  for (LoopbackStream* client : clients_) client->Shutdown();
}

void LoopbackTcpCloudProxy::Serve(LoopbackStream& client) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    clients_.push_back(&client);
  }
  // Touched by this connection's thread alone, so it needs no lock.
  std::map<uint16_t, Link> links;
  uint16_t next_link = 1;
  std::string input;
  char buffer[65536];
  bool alive = true;

  // Runs a change under the mutex and then wakes WaitFor. Client writes stay outside it, so a slow
  // client holds up neither the setters nor the other connections.
  auto record = [&](auto change) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      change();
    }
    changed_.notify_all();
  };
  auto close_link = [&](uint16_t id) {
    auto it = links.find(id);
    if (it == links.end()) return;
    ::close(it->second.fd);
    links.erase(it);
  };
  auto status = [&](uint16_t id, uint16_t code, const std::string& text) {
    peer::Writer out(kServerType, 6);
    out.U16(id);
    out.U16(code);
    out.Text(text);
    return client.WriteAll(out.Finish());
  };

  // Fields are read first and checked once with ok(); a malformed packet is dropped without an
  // answer and the connection goes on.
  auto handle = [&](const std::string& packet) {
    peer::Reader in(packet);
    switch (in.uri) {
      case 1: {  // join
        Record::Join join;
        join.value = static_cast<uint32_t>(in.Le(4));
        join.sid = in.Text();
        join.ticket = in.Text();
        join.detail = in.Map();
        if (!in.ok()) return;
        uint32_t code = 0;
        std::string wan;
        int answers = 1;
        uint32_t later_code = 0;
        // The settings are copied in the same locked step that records the join, so one login sees
        // one consistent set of them.
        record([&] {
          record_.joins.push_back(join);
          code = join_code_;
          wan = wan_ip_;
          answers = join_answers_;
          later_code = later_join_code_.value_or(join_code_);
        });
        std::string all;
        for (int i = 0; i < answers; ++i) {
          peer::Writer out(kServerType, 2);
          // With three answers, code 0 and later code 7, the client gets 0, 7, 7 in a single
          // write; a count of 0 records the login and builds no answer.
          out.U32(i == 0 ? code : later_code);
          out.Map({{1, wan}});
          all += out.Finish();
        }
        alive = client.WriteAll(all);
        return;
      }
      case 3: {  // allocate a link
        const uint32_t request_no = static_cast<uint32_t>(in.Le(4));
        const uint8_t kind = static_cast<uint8_t>(in.Le(1));
        const uint32_t ip = static_cast<uint32_t>(in.Le(4));
        const uint16_t port = static_cast<uint16_t>(in.Le(2));
        if (!in.ok()) return;
        Link link;
        link.tcp = kind == 4;
        if (link.tcp) {
          link.fd = ConnectLoopbackTcp(IpText(ip), port);
        } else {
          link.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }
        uint16_t fixed_id = 0;
        record([&] { fixed_id = link_id_; });
        // Id 0 marks a failed link, which is why counting starts at 1. A fixed id wins over the
        // counter: normally two links get 1 and 2, with a fixed id of 9 both are answered 9.
        const uint16_t id = link.fd < 0 ? 0 : fixed_id != 0 ? fixed_id : next_link++;
        // emplace leaves an existing entry alone, so the newcomer's socket must be closed here or
        // it would leak.
        if (link.fd >= 0 && !links.emplace(id, link).second) ::close(link.fd);
        record([&] {
          record_.allocations.push_back(std::string(link.tcp ? "tcp " : "udp ") +
                                        (link.tcp ? IpText(ip) + ":" + std::to_string(port) : std::string()) +
                                        " -> " + std::to_string(id));
        });
        peer::Writer out(kServerType, 4);
        out.U32(request_no);
        out.U16(link.fd >= 0 ? 0 : 1);
        out.U16(id);
        alive = client.WriteAll(out.Finish());
        return;
      }
      case 5: {  // release
        const uint16_t id = static_cast<uint16_t>(in.Le(2));
        if (!in.ok()) return;
        // An unknown id is ignored here, yet still recorded and answered as released.
        close_link(id);
        record([&] { record_.releases.push_back(id); });
        alive = status(id, 0, "released");
        return;
      }
      case 7: {  // datagram
        const uint32_t ip = static_cast<uint32_t>(in.Le(4));
        const uint16_t port = static_cast<uint16_t>(in.Le(2));
        const uint16_t id = static_cast<uint16_t>(in.Le(2));
        const std::string payload = in.Text();
        auto it = links.find(id);
        if (!in.ok() || it == links.end() || it->second.tcp) return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(ip);
        ::sendto(it->second.fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        return;
      }
      case 8: {  // stream bytes
        const uint16_t id = static_cast<uint16_t>(in.Le(2));
        const std::string payload = in.Text();
        auto it = links.find(id);
        if (!in.ok() || it == links.end() || !it->second.tcp) return;
        WriteAllToSocket(it->second.fd, payload);
        return;
      }
      case 9: {  // ping
        const uint64_t ts = in.Le(8);
        bool answer = false;
        // Counted before the checks, so unanswered pings show up in the record too.
        record([&] {
          ++record_.pings;
          answer = answer_pings_;
        });
        if (!in.ok() || !answer) return;
        peer::Writer out(kServerType, 10);
        out.U64(ts);
        alive = client.WriteAll(out.Finish());
        return;
      }
      case 11: {  // session information
        in.Le(2);
        const std::map<uint32_t, std::string> detail = in.Map();
        if (in.ok()) record([&] { record_.configs.push_back(detail); });
        return;
      }
      default:
        return;
    }
  };

  while (alive) {
    // Decrypted TLS bytes no longer show on the socket, so poll would not report them; they are
    // read first.
    if (client.HasBuffered()) {
      const int n = client.Read(buffer, sizeof(buffer), 0);
      if (n == 0) break;
      if (n > 0) input.append(buffer, static_cast<size_t>(n));
    } else {
      // Slot 0 is the client, so the link in slot i has its id at ids[i - 1].
      std::vector<pollfd> fds = {{client.fd(), POLLIN, 0}};
      std::vector<uint16_t> ids;
      for (const auto& [id, link] : links) {
        fds.push_back({link.fd, POLLIN, 0});
        ids.push_back(id);
      }
      if (::poll(fds.data(), fds.size(), 50) < 0) break;
      if (fds[0].revents != 0) {
        const int n = client.Read(buffer, sizeof(buffer), 0);
        if (n == 0) break;
        if (n > 0) input.append(buffer, static_cast<size_t>(n));
      }
      for (size_t i = 1; i < fds.size() && alive; ++i) {
        if (fds[i].revents == 0) continue;
        const uint16_t id = ids[i - 1];
        Link link = links[id];
        if (link.tcp) {
          const ssize_t n = ::recv(link.fd, buffer, kMaxTcpPayload, 0);
          // End of stream and errors are treated alike: the link is dropped and the client told
          // with code 1.
          if (n <= 0) {
            close_link(id);
            alive = status(id, 1, "remote closed");
            continue;
          }
          peer::Writer out(kServerType, 8);
          out.U16(id);
          out.Text(std::string(buffer, static_cast<size_t>(n)));
          alive = client.WriteAll(out.Finish());
        } else {
          sockaddr_in from{};
          socklen_t from_length = sizeof(from);
          const ssize_t n = ::recvfrom(link.fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
          // Unlike on a TCP link, 0 bytes is a valid empty datagram and is forwarded; an error
          // leaves the link open.
          if (n < 0) continue;
          peer::Writer out(kServerType, 7);
          out.U32(ntohl(from.sin_addr.s_addr));
          out.U16(ntohs(from.sin_port));
          out.U16(id);
          out.Text(std::string(buffer, static_cast<size_t>(n)));
          alive = client.WriteAll(out.Finish());
        }
      }
    }
    // One read may bring several packets or part of one; the rest waits in the input for more
    // bytes.
    std::string packet;
    while (alive && peer::TakePacket(input, &packet)) handle(packet);
  }
  for (auto& [id, link] : links) ::close(link.fd);
  // Must happen before returning, or DropClients could reach a stream that is gone.
  std::lock_guard<std::mutex> guard(lock_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), &client), clients_.end());
}

}  // namespace xq::test
