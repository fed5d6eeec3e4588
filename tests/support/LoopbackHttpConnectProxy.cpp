/*
 * Each client is served on a thread of the stream server: Serve reads one header block, records
 * it, asks the script for a reply, writes that reply and, after a 200, relays bytes until one side
 * ends. lock_ guards the script, the recorded requests and the two flags, while changed_ wakes
 * both waiting tests and held answers. A script has to be set before the client finishes its
 * header block, because Serve copies it at that moment.
 */
#include "tests/support/LoopbackHttpConnectProxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace xq::test {
namespace {

// The host and port of "CONNECT host:port HTTP/1.1" ("[v6]:port" allowed); false when malformed.
bool ParseTarget(const std::string& request, std::string* host, uint16_t* port) {
  const std::string prefix = "CONNECT ";
  if (request.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t end = request.find(' ', prefix.size());
  if (end == std::string::npos) return false;
  const std::string target = request.substr(prefix.size(), end - prefix.size());
  // Splitting at the last colon keeps IPv6 literals whole: "[::1]:443" gives "[::1]" and "443",
  // and the brackets come off below.
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return false;
  *host = target.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  // std::stoi throws when the port has no digits or exceeds int; that becomes a plain false here.
  try {
    *port = static_cast<uint16_t>(std::stoi(target.substr(colon + 1)));
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

LoopbackHttpConnectProxy::LoopbackHttpConnectProxy(Options options) {
  LoopbackStreamServer::Options server_options;
  server_options.tls = options.tls;
  server_options.certificatePem = options.certificatePem;
  server_options.keyPem = options.keyPem;
  // The handler may run before this assignment finishes, so Serve must not use server_.
  server_ = std::make_unique<LoopbackStreamServer>(server_options, [this](LoopbackStream& client) { Serve(client); });
}

LoopbackHttpConnectProxy::~LoopbackHttpConnectProxy() {
  {
    // The flag is set and signalled before the server goes: its destructor joins the handler
    // threads, and one waiting in a held answer would otherwise never end.
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_.reset();
}

void LoopbackHttpConnectProxy::SetScript(Script script) {
  std::lock_guard<std::mutex> guard(lock_);
  script_ = std::move(script);
}

void LoopbackHttpConnectProxy::Release() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Nothing resets this flag, so answers held after the first Release() go out at once.
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<std::string> LoopbackHttpConnectProxy::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

bool LoopbackHttpConnectProxy::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return requests_.size() >= count; });
}

void LoopbackHttpConnectProxy::Serve(LoopbackStream& client) {
  std::string input;
  char buffer[16384];
  size_t end = std::string::npos;
  while ((end = input.find("\r\n\r\n")) == std::string::npos) {
    const int n = client.Read(buffer, sizeof(buffer));
    // Read gives 0 at the end of the connection and -1 when nothing came yet, which just tries
    // again.
    if (n == 0 || input.size() > 65536) return;
    if (n > 0) input.append(buffer, static_cast<size_t>(n));
  }
  const std::string request = input.substr(0, end + 4);
  Script script;
  {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(request);
    script = script_;
  }
  changed_.notify_all();
  // The script runs on a copy without the lock, so it may call back into the proxy.
  const Reply reply = script ? script(request) : Reply{};
  if (reply.hold) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return released_ || stopping_; });
  }

  std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n" + reply.headers;
  if (!reply.body.empty()) answer += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  answer += "\r\n" + reply.body;
  if (reply.split) {
    if (!client.WriteAll(answer.substr(0, 6))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // two separate segments
    answer = answer.substr(6);
  }
  if (!client.WriteAll(answer + reply.trailing)) return;
  if (reply.status != 200) return;

  std::string host;
  uint16_t port = 0;
  if (!ParseTarget(request, &host, &port)) return;
  const int target = ConnectLoopbackTcp(host, port);
  if (target < 0) return;
  for (;;) {
    // Decrypted TLS bytes wait inside the SSL object where poll cannot see them, so they are
    // drained first.
    if (client.HasBuffered()) {
      const int n = client.Read(buffer, sizeof(buffer), 0);
      if (n == 0 || (n > 0 && !WriteAllToSocket(target, std::string(buffer, static_cast<size_t>(n))))) break;
      continue;
    }
    pollfd fds[2] = {{client.fd(), POLLIN, 0}, {target, POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0) break;
    // Any event leads to a read, so that a hang-up or socket error is noticed too.
    if (fds[0].revents != 0) {
      const int n = client.Read(buffer, sizeof(buffer), 0);
      if (n == 0 || (n > 0 && !WriteAllToSocket(target, std::string(buffer, static_cast<size_t>(n))))) break;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(target, buffer, sizeof(buffer), 0);
      if (n <= 0 || !client.WriteAll(std::string(buffer, static_cast<size_t>(n)))) break;
    }
  }
  ::close(target);
}

}  // namespace xq::test
