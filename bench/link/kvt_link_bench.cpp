// kvt beside kernel TCP through one emulated bottleneck. Three network namespaces (client,
// relay, server) joined by two veth pairs; in the relay namespace a userspace relay bridges the
// two links frame by frame through, in each direction, a drop-tail queue of one bandwidth-delay
// product drained at the link rate, a fixed one-way delay of half the RTT and seeded random loss
// of IPv4 frames. Each cell of the table runs in the same process through the same link:
//   - a bulk transfer for --cell_seconds over the product path (a KvtTransport as the chat path
//     makes it: its kvt configuration, the default controller, one reliable stream, no FEC),
//     over the kvt engine with one congestion controller, or over kernel TCP with CUBIC or BBR
//     (TCP_CONGESTION): the variant's ceiling (payload bytes delivered to the receiving
//     application per wire byte that crossed the forward link over the whole cell, retransmissions
//     included), link share (the wire bytes that crossed the forward link inside the window, from
//     one second after the start to the end of the cell, times the ceiling, over the link rate:
//     the payload those bytes carried, counted where and when it crossed, for every variant
//     alike, so that bytes a receiver reads late never count in the wrong window), the relay's
//     queue and random drops of the forward direction, and the sender's retransmitted bytes over
//     its bytes sent; a row whose share exceeds its ceiling fails;
//   - chat-sized messages (1 KB every 50 ms) over the product path, over kvt with FEC (a reliable
//     Reed-Solomon stream, one repair symbol per message) and over TCP CUBIC and BBR
//     (TCP_NODELAY): one-way delivery latency p50/p99 from send to receipt.
// --chat_pause=S keeps the kvt chat cells quiet for S seconds in the middle of the cell: the
// session must outlive the quiet spell (only keep-alives cross the lossy link) and carry the
// messages after it.
// --seeds=A,B,... runs every cell once per loss pattern (the relay's seed) and prints, per cell,
// the range over them. Run as root (it makes namespaces and veth pairs with `ip`); where that is
// not possible it says why and exits 0. Not part of ctest. Example:
//   sudo build/bench/bench_kvt_link --cell_seconds=10 --profiles=4m60,50m40 --loss=0,1,5 --seeds=1,2,3,4
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdarg>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvt/base/kvt_config.h"
#include "kvt/crypto/cert_holder.h"
#include "kvt/network/session_builder_interface.h"
#include "kvt/network/session_interface.h"
#include "kvt/stream/default_stream_factory.h"
#include "kvt/transport/kvt_transport.h"
#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/LoopbackKvtServer.h"
#include "tests/support/TestCertificates.h"
#include "transport/logging/empty_log.h"
#include "transport/transport/network_transport_helper.h"

namespace {

namespace kvt = quaro::kvt;
using Clock = std::chrono::steady_clock;

constexpr const char* kClientIp = "10.77.0.1";
constexpr const char* kServerIp = "10.77.0.2";
constexpr const char* kKvtName = "kvt.bench";
constexpr uint16_t kTcpPort = 5201;
constexpr size_t kChatMessageBytes = 1024;
constexpr auto kChatInterval = std::chrono::milliseconds(50);
constexpr auto kWarmUp = std::chrono::seconds(1);

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---- Settings from the command line -----------------------------------------------------------

struct Profile {
  std::string name;
  double rate_bps;
  int rtt_ms;
};

struct Settings {
  int cell_seconds = 10;
  std::vector<Profile> profiles = {{"4m60", 4e6, 60}};
  std::vector<double> loss_percent = {0, 1, 5};
  bool all_controllers = false;
  // The relay's loss patterns: every cell runs once per seed.
  std::vector<uint32_t> seeds = {1};
  // Names the namespaces and links apart from other runs (default: the process id).
  std::string lab_tag;
  // When set, kvt chat cells write their loss-recovery trace there (see LossTrace).
  std::string trace_path;
  // kvt chat cells send nothing for this long in the middle of the cell.
  int chat_pause_seconds = 0;
  // An experiment, not the product: the product rows' loss delay multiplier (unset: the chat
  // path's configuration, which leaves it at its default).
  std::optional<float> loss_delay_multiplier;
};

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Takes our own flags out of argv (Google Benchmark's stay).
Settings ParseSettings(int* argc, char** argv) {
  Settings settings;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    auto value_of = [&](const std::string& flag) -> const char* {
      return arg.rfind(flag + "=", 0) == 0 ? argv[i] + flag.size() + 1 : nullptr;
    };
    if (const char* v = value_of("--cell_seconds")) {
      settings.cell_seconds = std::max(3, std::atoi(v));
    } else if (const char* v = value_of("--loss")) {
      settings.loss_percent.clear();
      for (const std::string& part : SplitList(v)) settings.loss_percent.push_back(std::atof(part.c_str()));
    } else if (const char* v = value_of("--profiles")) {
      settings.profiles.clear();
      for (const std::string& part : SplitList(v)) {
        if (part == "4m60") settings.profiles.push_back({"4m60", 4e6, 60});
        if (part == "50m40") settings.profiles.push_back({"50m40", 50e6, 40});
      }
    } else if (const char* v = value_of("--loss_delay_multiplier")) {
      settings.loss_delay_multiplier = static_cast<float>(std::atof(v));
    } else if (const char* v = value_of("--chat_pause")) {
      settings.chat_pause_seconds = std::max(0, std::atoi(v));
    } else if (const char* v = value_of("--trace")) {
      settings.trace_path = v;
    } else if (arg == "--all_controllers") {
      settings.all_controllers = true;
    } else if (const char* v = value_of("--seeds")) {
      settings.seeds.clear();
      for (const std::string& part : SplitList(v)) {
        settings.seeds.push_back(static_cast<uint32_t>(std::strtoul(part.c_str(), nullptr, 10)));
      }
      if (settings.seeds.empty()) settings.seeds = {1};
    } else if (const char* v = value_of("--seed")) {
      settings.seeds = {static_cast<uint32_t>(std::strtoul(v, nullptr, 10))};
    } else if (const char* v = value_of("--lab_tag")) {
      settings.lab_tag = v;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return settings;
}

// ---- The namespaces ------------------------------------------------------------------------------

bool RunQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Runs |task| on a fresh thread that has entered network namespace |netns_fd|.
template <typename F>
auto InNamespace(int netns_fd, F task) -> decltype(task()) {
  std::packaged_task<decltype(task())()> packaged([&] {
    if (setns(netns_fd, CLONE_NEWNET) != 0) std::perror("setns");
    return task();
  });
  auto result = packaged.get_future();
  std::thread(std::move(packaged)).join();
  return result.get();
}

// Turns checksum offload, scatter-gather, segmentation and receive coalescing off on |ifname| of
// the calling thread's namespace, so that the relay sees and writes plain MTU-sized frames.
void DisableOffloads(const std::string& ifname) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  for (uint32_t command : {ETHTOOL_STXCSUM, ETHTOOL_SSG, ETHTOOL_STSO, ETHTOOL_SGSO, ETHTOOL_SGRO}) {
    ethtool_value value{};
    value.cmd = command;
    value.data = 0;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", ifname.c_str());
    request.ifr_data = reinterpret_cast<char*>(&value);
    (void)ioctl(fd, SIOCETHTOOL, &request);
  }
  close(fd);
}

// Three namespaces and two veth pairs: client vc <-> vrc relay vrs <-> vs server.
class LinkLab {
 public:
  // |tag| (at most 8 characters; the process id when empty) names the namespaces and links.
  explicit LinkLab(const std::string& tag) : suffix_(tag.empty() ? std::to_string(getpid()) : tag.substr(0, 8)) {}
  ~LinkLab() {
    for (int fd : {client_fd_, relay_fd_, server_fd_}) {
      if (fd >= 0) close(fd);
    }
    for (const std::string& name : {Ns("c"), Ns("r"), Ns("s")}) RunQuiet("ip netns del " + name);
  }
  LinkLab(const LinkLab&) = delete;
  LinkLab& operator=(const LinkLab&) = delete;

  // Makes the namespaces and links; on failure |why| says what could not be done.
  bool Build(std::string* why) {
    if (geteuid() != 0) {
      *why = "not running as root";
      return false;
    }
    const std::string c = Ns("c"), r = Ns("r"), s = Ns("s");
    const std::vector<std::string> steps = {
        "ip netns add " + c,
        "ip netns add " + r,
        "ip netns add " + s,
        "ip link add kvb" + suffix_ + "c type veth peer name kvb" + suffix_ + "rc",
        "ip link add kvb" + suffix_ + "s type veth peer name kvb" + suffix_ + "rs",
        "ip link set kvb" + suffix_ + "c netns " + c + " name vc",
        "ip link set kvb" + suffix_ + "rc netns " + r + " name vrc",
        "ip link set kvb" + suffix_ + "rs netns " + r + " name vrs",
        "ip link set kvb" + suffix_ + "s netns " + s + " name vs",
    };
    for (const std::string& step : steps) {
      if (!RunQuiet(step)) {
        *why = "could not run `" + step + "` (network namespaces and veth pairs are needed)";
        return false;
      }
    }
    for (const std::string& ns : {c, r, s}) {
      RunQuiet("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
      RunQuiet("ip -n " + ns + " link set lo up");
    }
    const std::vector<std::string> addressing = {
        "ip -n " + c + " addr add " + std::string(kClientIp) + "/24 dev vc", "ip -n " + c + " link set vc up",
        "ip -n " + s + " addr add " + std::string(kServerIp) + "/24 dev vs", "ip -n " + s + " link set vs up",
        "ip -n " + r + " link set vrc up",  "ip -n " + r + " link set vrs up"};
    for (const std::string& step : addressing) {
      if (!RunQuiet(step)) {
        *why = "could not run `" + step + "`";
        return false;
      }
    }
    client_fd_ = open(("/run/netns/" + c).c_str(), O_RDONLY | O_CLOEXEC);
    relay_fd_ = open(("/run/netns/" + r).c_str(), O_RDONLY | O_CLOEXEC);
    server_fd_ = open(("/run/netns/" + s).c_str(), O_RDONLY | O_CLOEXEC);
    if (client_fd_ < 0 || relay_fd_ < 0 || server_fd_ < 0) {
      *why = "could not open the namespaces under /run/netns";
      return false;
    }
    InNamespace(client_fd_, [] { DisableOffloads("vc"); });
    InNamespace(server_fd_, [] { DisableOffloads("vs"); });
    InNamespace(relay_fd_, [] {
      DisableOffloads("vrc");
      DisableOffloads("vrs");
    });
    return true;
  }

  int client() const { return client_fd_; }
  int relay() const { return relay_fd_; }
  int server() const { return server_fd_; }

 private:
  std::string Ns(const std::string& role) const { return "kvtbench-" + role + "-" + suffix_; }

  std::string suffix_;
  int client_fd_ = -1;
  int relay_fd_ = -1;
  int server_fd_ = -1;
};

// ---- The relay -----------------------------------------------------------------------------------

struct DirectionCounters {
  uint64_t packets_in = 0;
  uint64_t bytes_in = 0;
  uint64_t queue_drops = 0;
  uint64_t random_drops = 0;
  uint64_t packets_out = 0;
  uint64_t bytes_out = 0;  // IPv4 frame bytes written out (that crossed the link)
  uint64_t window_bytes_out = 0;  // of those, the bytes that left the bottleneck inside the window
  uint64_t write_errors = 0;
};

// Bridges vrc and vrs through one bottleneck per direction: a drop-tail queue of |queue_bytes|
// drained at |rate_bps|, then |one_way_delay|; IPv4 frames are lost at random with |loss| before
// they queue.
class Relay {
 public:
  struct Config {
    double rate_bps;
    std::chrono::nanoseconds one_way_delay;
    double loss;
    size_t queue_bytes;
    uint32_t seed;
  };

  Relay(int relay_netns, Config config) : config_(config), random_(config.seed) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, relay_netns, &ready] {
      if (setns(relay_netns, CLONE_NEWNET) != 0 || !Open("vrc", &sockets_[0]) || !Open("vrs", &sockets_[1])) {
        ready.set_value(false);
        return;
      }
      ready.set_value(true);
      Loop();
    });
    ok_ = started.get();
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    for (int fd : sockets_) {
      if (fd >= 0) close(fd);
    }
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  bool ok() const { return ok_; }
  // Counts the frames that leave the bottleneck from |from| up to |until| as inside the window.
  void SetWindow(Clock::time_point from, Clock::time_point until) {
    window_from_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch()).count();
    window_until_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  }
  // Direction 0: client to server; 1: server to client.
  DirectionCounters counters(int direction) {
    std::lock_guard<std::mutex> guard(lock_);
    return directions_[direction].counters;
  }

 private:
  struct Frame {
    std::vector<uint8_t> bytes;
    int64_t due_ns = 0;
  };
  struct Direction {
    std::deque<Frame> queue;
    size_t queue_bytes = 0;
    int64_t link_free_ns = 0;
    std::deque<Frame> delay_line;
    DirectionCounters counters;
  };

  static bool Open(const char* ifname, int* fd) {
    *fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
    if (*fd < 0) return false;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    if (address.sll_ifindex == 0 || bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      return false;
    }
    const int on = 1;
    // Our own writes must not come back as input.
    (void)setsockopt(*fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof(on));
    packet_mreq promiscuous{};
    promiscuous.mr_ifindex = address.sll_ifindex;
    promiscuous.mr_type = PACKET_MR_PROMISC;
    (void)setsockopt(*fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof(promiscuous));
    return true;
  }

  int64_t TransmitNs(size_t bytes) const {
    return static_cast<int64_t>(static_cast<double>(bytes) * 8e9 / config_.rate_bps);
  }

  void Receive(int direction, int64_t now) {
    uint8_t buffer[65536];
    for (;;) {
      const ssize_t length = recv(sockets_[direction], buffer, sizeof(buffer), MSG_DONTWAIT);
      if (length <= 0) return;
      Direction& d = directions_[direction];
      const bool ipv4 = length >= 14 && buffer[12] == 0x08 && buffer[13] == 0x00;
      std::lock_guard<std::mutex> guard(lock_);
      if (ipv4) {
        ++d.counters.packets_in;
        d.counters.bytes_in += static_cast<uint64_t>(length);
        if (loss_draw_(random_) < config_.loss) {
          ++d.counters.random_drops;
          continue;
        }
        if (d.queue_bytes + static_cast<size_t>(length) > config_.queue_bytes) {
          ++d.counters.queue_drops;
          continue;
        }
      }
      Frame frame;
      frame.bytes.assign(buffer, buffer + length);
      frame.due_ns = now;  // arrival, until it is serialised
      d.queue_bytes += frame.bytes.size();
      d.queue.push_back(std::move(frame));
    }
  }

  // Moves due frames along; returns the next time something is due (0: nothing waits).
  int64_t Service(int direction, int64_t now) {
    Direction& d = directions_[direction];
    const int out = sockets_[1 - direction];
    int64_t next = 0;
    while (!d.queue.empty()) {
      Frame& head = d.queue.front();
      const int64_t finish = std::max(d.link_free_ns, head.due_ns) + TransmitNs(head.bytes.size());
      if (finish > now) {
        next = finish;
        break;
      }
      d.link_free_ns = finish;
      d.queue_bytes -= head.bytes.size();
      head.due_ns = finish + config_.one_way_delay.count();
      d.delay_line.push_back(std::move(head));
      d.queue.pop_front();
    }
    while (!d.delay_line.empty() && d.delay_line.front().due_ns <= now) {
      const Frame& frame = d.delay_line.front();
      const bool written = send(out, frame.bytes.data(), frame.bytes.size(), 0) >= 0;
      const bool ipv4 = frame.bytes.size() >= 14 && frame.bytes[12] == 0x08 && frame.bytes[13] == 0x00;
      {
        std::lock_guard<std::mutex> guard(lock_);
        ++(written ? d.counters.packets_out : d.counters.write_errors);
        if (written && ipv4) {
          d.counters.bytes_out += frame.bytes.size();
          // Counted by when it finished crossing the bottleneck (its due time less the delay), not
          // by when this thread got round to writing it: the window then never holds more than
          // the link rate carries, however late the thread runs.
          const int64_t crossed = frame.due_ns - config_.one_way_delay.count();
          if (crossed >= window_from_ns_ && crossed < window_until_ns_) {
            d.counters.window_bytes_out += frame.bytes.size();
          }
        }
      }
      d.delay_line.pop_front();
    }
    if (!d.delay_line.empty() && (next == 0 || d.delay_line.front().due_ns < next)) next = d.delay_line.front().due_ns;
    return next;
  }

  void Loop() {
    pollfd fds[2] = {{sockets_[0], POLLIN, 0}, {sockets_[1], POLLIN, 0}};
    while (!stop_) {
      const int64_t now = NowNs();
      Receive(0, now);
      Receive(1, now);
      int64_t next = 0;
      for (int direction = 0; direction < 2; ++direction) {
        const int64_t due = Service(direction, NowNs());
        if (due != 0 && (next == 0 || due < next)) next = due;
      }
      int64_t wait_ns = 20'000'000;
      if (next != 0) wait_ns = std::clamp<int64_t>(next - NowNs(), 0, wait_ns);
      timespec timeout{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
      (void)ppoll(fds, 2, &timeout, nullptr);
    }
  }

  Config config_;
  std::mt19937_64 random_;
  std::uniform_real_distribution<double> loss_draw_{0.0, 1.0};
  int sockets_[2] = {-1, -1};
  Direction directions_[2];
  std::mutex lock_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> window_from_ns_{INT64_MAX};
  std::atomic<int64_t> window_until_ns_{INT64_MAX};
  bool ok_ = false;
  std::thread thread_;
};

// ---- Results -------------------------------------------------------------------------------------

struct CellResult {
  double delivered = 0;     // bytes delivered to the receiving application over the whole cell
  double retransmitted = 0;  // sender's retransmitted bytes over its bytes sent, %
  double random_labelled = 0;  // kvt bulk: share of the cell the sender called its loss random, %
  double pacing_mbps = 0;      // kvt bulk: the sender's mean pacing rate over the cell, Mbit/s
  std::vector<double> latencies_ms;
  uint64_t messages_sent = 0;  // chat: messages the sender handed over
  std::string closed_reason;   // why the sender's session closed during the cell, if it did
  bool ok = false;
  std::string error;
};

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
  return values[index];
}

// Counts the payload bytes delivered to the receiving application over the whole cell. When they
// are read does not matter: the share is taken from the wire bytes that crossed the link inside
// the window (the relay counts them), at the cell's payload per wire byte.
class PayloadMeter {
 public:
  void Add(size_t bytes) { total_ += bytes; }
  uint64_t total() const { return total_; }

 private:
  std::atomic<uint64_t> total_{0};
};

// ---- The loss-recovery trace -------------------------------------------------------------------

// With --trace=PATH, each kvt chat cell appends to PATH the engine's loss-recovery log lines (a
// packet declared lost by count or by time, a retransmission timeout with its mode, a probe) and
// every chat message whose one-way latency exceeds one and a half RTTs, each stamped with the
// steady clock in milliseconds, so that a late message can be followed from its send through
// its loss detection to its arrival.
class LossTrace {
 public:
  static LossTrace& Instance() {
    static LossTrace trace;
    return trace;
  }
  // Starts tracing cell |name| into |path| (appended); an empty path traces nothing.
  void Begin(const std::string& path, const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    if (path.empty()) return;
    file_ = std::fopen(path.c_str(), "a");
    if (file_ == nullptr) return;
    std::fprintf(file_, "== %s\n", name.c_str());
    quaro::logging::SetLogDelegate(&LossTrace::OnLogLine, this);
  }
  void End() {
    quaro::logging::SetLogDelegate(nullptr, nullptr);
    std::lock_guard<std::mutex> guard(lock_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  // A chat message sent at |sent_ns| arrived after |latency_ms|.
  void Message(int64_t sent_ns, double latency_ms) {
    std::lock_guard<std::mutex> guard(lock_);
    if (file_ != nullptr) {
      std::fprintf(file_, "%.1f message sent, arrived after %.1f ms\n", static_cast<double>(sent_ns) / 1e6,
                   latency_ms);
    }
  }

 private:
  static void OnLogLine(int, const char* format, va_list args, void* user) {
    char line[1024];
    std::vsnprintf(line, sizeof(line), format, args);
    static constexpr const char* kTraced[] = {"lost ", "OnRetransmissionTimeout", "probe packet", "close",
                                              "timeout", "insane", "discard", "Drop"};
    if (std::none_of(std::begin(kTraced), std::end(kTraced),
                     [line](const char* word) { return std::strstr(line, word) != nullptr; })) {
      return;
    }
    auto* trace = static_cast<LossTrace*>(user);
    std::lock_guard<std::mutex> guard(trace->lock_);
    if (trace->file_ != nullptr) std::fprintf(trace->file_, "%.1f %s\n", static_cast<double>(NowNs()) / 1e6, line);
  }

  std::mutex lock_;
  FILE* file_ = nullptr;
};

// Chat records: an 8-byte send time (ns) followed by filler, reassembled from a byte stream.
class ChatLatencyMeter {
 public:
  void Add(const char* data, size_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    pending_.append(data, length);
    while (pending_.size() >= kChatMessageBytes) {
      int64_t sent = 0;
      std::memcpy(&sent, pending_.data(), sizeof(sent));
      latencies_ms_.push_back(static_cast<double>(NowNs() - sent) / 1e6);
      if (latencies_ms_.back() > trace_above_ms_) LossTrace::Instance().Message(sent, latencies_ms_.back());
      pending_.erase(0, kChatMessageBytes);
    }
  }
  std::vector<double> latencies() {
    std::lock_guard<std::mutex> guard(lock_);
    return latencies_ms_;
  }
  // Messages later than |ms| go to the loss-recovery trace.
  void TraceAbove(double ms) { trace_above_ms_ = ms; }
  static std::string Message() {
    std::string message(kChatMessageBytes, 'm');
    const int64_t now = NowNs();
    std::memcpy(message.data(), &now, sizeof(now));
    return message;
  }

 private:
  std::mutex lock_;
  std::string pending_;
  std::vector<double> latencies_ms_;
  double trace_above_ms_ = 1e9;
};

// ---- kvt -----------------------------------------------------------------------------------------

// The kvt options the transport factory gives the chat path's kvt transports.
kvt::KvtConfig ChatPathKvtConfig() {
  kvt::KvtConfig config;
  config.max_packet_size = 1280;
  config.mtu_discover_target = 1450;
  config.initial_bandwidth_estimation = kvt::Bandwidth::Zero();
  config.enable_connection_migration = true;
  return config;
}

// The process-wide proof setup: a test root trusted while the bench runs and the server's leaf.
struct KvtIdentity {
  xq::test::TestCa ca{"kvt link bench root"};
  xq::test::ScopedTrustedRoot trusted{ca};
  xq::test::TestCertificate leaf;
  KvtIdentity() {
    xq::test::CertificateSpec spec;
    spec.common_name = kKvtName;
    spec.dns_names = {kKvtName};
    leaf = ca.Issue(spec);
  }
};

// What a kvt cell drives on the client's loop: a connection to the server, then a bulk writer or
// a chat ticker, and what the sender makes of the link.
class KvtBenchSender {
 public:
  virtual ~KvtBenchSender() = default;
  // Connects to |port| of the server; false when the attempt could not start.
  virtual bool Connect(uint16_t port) = 0;
  virtual bool connected() const = 0;
  virtual bool failed() const = 0;
  virtual void StartBulk() = 0;
  virtual void StartChat() = 0;
  virtual void Stop() = 0;
  // The sender's retransmitted bytes over its bytes sent, %.
  virtual double RetransmittedPercent() const = 0;
  // The share of link-statistics samples that labelled the losses random, %, and the mean pacing
  // rate over them (both 0 before the first sample).
  double RandomLabelledPercent() const { return samples_ == 0 ? 0 : 100.0 * random_samples_ / samples_; }
  double MeanPacingMbps() const { return samples_ == 0 ? 0 : pacing_bps_sum_ / samples_ / 1e6; }
  // True when nothing the sender took waits in its session any more.
  virtual bool Drained() const = 0;
  // The chat messages the sender's transport took.
  uint64_t messages_sent() const { return messages_sent_; }
  // Why the sender's session closed before the cell ended (empty while it stays open).
  const std::string& closed_reason() const { return closed_reason_; }
  // The chat ticker sends nothing from |from| until |until|.
  void SetChatPause(Clock::time_point from, Clock::time_point until) {
    pause_from_ = from;
    pause_until_ = until;
  }

 protected:
  uint64_t messages_sent_ = 0;
  std::string closed_reason_;

  bool ChatPaused() const {
    const auto now = Clock::now();
    return now >= pause_from_ && now < pause_until_;
  }

  // Takes one sample of what the sender makes of the link: the loss label and the pacing rate.

  void Sample(const kvt::ConnectionStats& stats) {
    ++samples_;
    if (stats.current_loss_type == 2) ++random_samples_;
    pacing_bps_sum_ += static_cast<double>(stats.pacing_rate.ToBitsPerSecond());
  }

 private:
  Clock::time_point pause_from_;
  Clock::time_point pause_until_;
  uint64_t samples_ = 0;
  uint64_t random_samples_ = 0;
  double pacing_bps_sum_ = 0;
};

// The product path: a KvtTransport made by the transport helper as the chat path makes it (the
// factory's kvt configuration, the default controller, the server's name proved), carrying bulk
// data or chat messages through SendBuffer on its one reliable stream.
class KvtProductClient : public KvtBenchSender, public quaro::transport::INetworkTransportObserver {
 public:
  // |loss_delay_multiplier|, when set, is an experiment over the chat path's configuration.
  KvtProductClient(std::shared_ptr<xq::test::LibeventTransportDelegate> delegate, uint64_t queue_target,
                   std::optional<float> loss_delay_multiplier)
      : delegate_(std::move(delegate)), queue_target_(queue_target), loss_delay_multiplier_(loss_delay_multiplier) {}
  ~KvtProductClient() override {
    timer_.reset();
    transport_.reset();
    helper_.reset();
  }

  bool Connect(uint16_t port) override {
    helper_ = std::make_unique<quaro::transport::NetworkTransportHelper>(delegate_);
    quaro::transport::CryptoConfig crypto;
    crypto.enable_crypto = true;
    crypto.sni = kKvtName;
    crypto.verify_domain = kKvtName;
    // The chat path's configuration, with the multiplier tried.
    kvt::KvtConfig experiment = ChatPathKvtConfig();
    if (loss_delay_multiplier_) experiment.loss_delay_multiplier = *loss_delay_multiplier_;
    transport_.reset(
        helper_->CreateKvtTransport(this, true, true, crypto, loss_delay_multiplier_ ? &experiment : nullptr));
    if (!transport_) return false;
    return transport_->Connect(quaro::commons::ip::to_address(kServerIp, port), quaro::commons::ip::sockaddr_t{});
  }
  bool connected() const override { return connected_; }
  bool failed() const override { return failed_; }
  void StartBulk() override {
    // Samples what the sender makes of the link, as the engine's bulk writer does.
    timer_ = delegate_->CreateTimer(
        [this] {
          if (const kvt::SessionInterface* session = Session()) Sample(session->GetStats());
          Pump();
        },
        20, true);
    Pump();
  }
  void StartChat() override {
    timer_ = delegate_->CreateTimer(
        [this] {
          if (ChatPaused()) return;
          const std::string message = ChatLatencyMeter::Message();
          if (transport_->SendBuffer(message.data(), message.size()) == 0) ++messages_sent_;
        },
        static_cast<uint32_t>(kChatInterval.count()), true);
  }
  void Stop() override {
    timer_.reset();
    stopped_ = true;
  }
  bool Drained() const override {
    const kvt::SessionInterface* session = Session();
    return session == nullptr || session->QueueingBytes() == 0;
  }
  double RetransmittedPercent() const override {
    const kvt::SessionInterface* session = Session();
    if (session == nullptr) return 0;
    const kvt::ConnectionStats& stats = session->GetStats();
    return stats.bytes_sent == 0 ? 0 : 100.0 * stats.retransmitted_bytes_sent / stats.bytes_sent;
  }

  // INetworkTransportObserver.
  void OnConnect(quaro::transport::INetworkTransport*, bool ok) override { (ok ? connected_ : failed_) = true; }
  void OnError(quaro::transport::INetworkTransport*, quaro::transport::TransportErrorType error) override {
    failed_ = true;
    if (closed_reason_.empty()) closed_reason_ = "transport error " + std::to_string(static_cast<int>(error));
  }
  int OnData(quaro::transport::INetworkTransport*, const char*, size_t length) override {
    return static_cast<int>(length);
  }
  void OnCanWrite(quaro::transport::INetworkTransport*) override {
    if (timer_) Pump();
  }

 private:
  const kvt::SessionInterface* Session() const {
    return transport_ ? static_cast<quaro::transport::KvtTransport*>(transport_.get())->session() : nullptr;
  }
  void Pump() {
    const kvt::SessionInterface* session = Session();
    if (stopped_ || session == nullptr) return;
    static const std::string chunk(16384, 'b');
    // As the engine's bulk writer: a few bandwidth-delay products queued, no more.
    for (int i = 0; i < 256 && session->QueueingBytes() < queue_target_ && transport_->CanWrite(); ++i) {
      if (transport_->SendBuffer(chunk.data(), chunk.size()) != 0) return;
    }
  }

  std::shared_ptr<xq::test::LibeventTransportDelegate> delegate_;
  uint64_t queue_target_;
  std::optional<float> loss_delay_multiplier_;
  std::unique_ptr<quaro::transport::NetworkTransportHelper> helper_;
  quaro::transport::NetworkTransportPtr transport_;
  std::unique_ptr<quaro::transport::TimerInterface> timer_;
  bool connected_ = false;
  bool failed_ = false;
  bool stopped_ = false;
};

// A kvt client over one UDP socket of its loop: authenticates the server, then either writes
// bulk data on a reliable stream as fast as the stream takes it, or one chat message per tick on
// a reliable stream with Reed-Solomon FEC.
class KvtBenchClient : public KvtBenchSender, public kvt::SessionBuilderCallback, public kvt::SessionVisitor {
 public:
  static constexpr uint16_t kBulkStreamType = 2;
  static constexpr uint16_t kFecStreamType = 6;

  // A bulk writer keeps about |queue_target| bytes queued in the session.
  KvtBenchClient(std::shared_ptr<xq::test::LibeventTransportDelegate> delegate, kvt::KvtConfig config,
                 uint64_t queue_target)
      : delegate_(std::move(delegate)), config_(std::move(config)), queue_target_(queue_target) {}
  ~KvtBenchClient() override {
    timer_.reset();
    session_.reset();
    builder_.reset();
  }

  // On the loop: connects to |port| of the server.
  bool Connect(uint16_t port) override {
    network_ = std::make_shared<xq::test::KvtUdpSocketNetwork>(delegate_.get(), kClientIp);
    if (network_->port() == 0) return false;
    builder_.reset(kvt::SessionBuilderInterface::Create(
        std::make_shared<quaro::transport::KvtPlatform>(delegate_), network_, &factory_, this, &config_, nullptr,
        kvt::CertHolder::SharedInstance(), nullptr, nullptr, kvt::SessionBuilderInterface::kMultipleConnections));
    if (!builder_) return false;
    kvt::SessionBuilderInterface::ConnectParams params;
    params.hostname = kKvtName;
    return builder_->Connect(kvt::NetworkAddress(quaro::network::GeneralSocketAddress(kServerIp, port)),
                             std::move(params));
  }

  // On the loop, once connected: starts the bulk writer or the chat ticker.
  void StartBulk() override {
    stream_ = session_->CreateOutgoingStream(kBulkStreamType, {}, 0);
    if (stream_ == nullptr) return;
    kvt::OutgoingStreamVisitor visitor;
    visitor.on_writable = [this](uint32_t) { Pump(); };
    stream_->RegisterOutgoingStreamVisitor(std::move(visitor), kvt::StreamInterface::TriggerMode::kLevelTriggered);
    // Samples what the sender makes of the link: the loss label and the pacing rate.
    timer_ = delegate_->CreateTimer(
        [this] {
          Sample(session_->GetStats());
          Pump();
        },
        20, true);
    Pump();
  }
  void StartChat() override {
    stream_ = session_->CreateOutgoingStream(kFecStreamType, {}, 0);
    if (stream_ == nullptr) return;
    // Each message (one source symbol) goes out with one repair symbol at once: a single loss
    // is repaired without waiting for a retransmission.
    kvt::FecParameters fec;
    fec.group = kvt::FecParameters::GroupSettings{1, 1, false};
    fec.delay = quaro::time::Time::Delta::Zero();
    stream_->SetFecParameters(fec, kvt::Source::kSelf);
    timer_ = delegate_->CreateTimer(
        [this] {
          if (stream_ == nullptr || ChatPaused()) return;
          const std::string message = ChatLatencyMeter::Message();
          const auto written =
              stream_->SendStreamData(quaro::memory::MemSliceSpan(message.data(), message.size()), 0, 4, 0);
          if (written.code() == kvt::WriteResult::kOk) ++messages_sent_;
        },
        static_cast<uint32_t>(kChatInterval.count()), true);
  }
  void Stop() override {
    timer_.reset();
    stopped_ = true;
  }

  bool connected() const override { return session_ != nullptr; }
  bool failed() const override { return failed_; }
  bool Drained() const override { return session_ == nullptr || session_->QueueingBytes() == 0; }
  double RetransmittedPercent() const override {
    if (!session_) return 0;
    const kvt::ConnectionStats& stats = session_->GetStats();
    return stats.bytes_sent == 0 ? 0 : 100.0 * stats.retransmitted_bytes_sent / stats.bytes_sent;
  }

  void OnSessionAccepted(kvt::SessionPtr session, const std::vector<uint8_t>&) override {
    session_ = std::move(session);
    session_->RegisterVisitor(this);
  }
  void OnHandshakeError(const kvt::NetworkAddress&, kvt::ErrorEventType) override { failed_ = true; }

  // The session takes its streams down when it closes: the writer stops using them.
  void OnOutgoingStreamClosed(kvt::StreamInterface* stream) override {
    if (stream == stream_) stream_ = nullptr;
  }
  void OnSessionClosed(kvt::SessionInterface*, kvt::Source source, kvt::ErrorCode code,
                       const std::string& detail) override {
    stream_ = nullptr;
    closed_reason_ = std::string(source == kvt::Source::kPeer ? "peer" : "self") + " error " +
                     std::to_string(static_cast<int>(code)) + " (" + detail + ")";
  }

 private:
  void Pump() {
    if (stopped_ || stream_ == nullptr) return;
    static const std::string chunk(16384, 'b');
    // A few bandwidth-delay products queued keep the link busy; more would only hold data the
    // stream has already cut into frames of the packet size it had when the data was written.
    for (int i = 0; i < 256 && session_->QueueingBytes() < queue_target_; ++i) {
      const auto result = stream_->SendStreamData(quaro::memory::MemSliceSpan(chunk.data(), chunk.size()), 0, 4, 0);
      if (result.code() != kvt::WriteResult::kOk) return;
    }
  }

  std::shared_ptr<xq::test::LibeventTransportDelegate> delegate_;
  kvt::KvtConfig config_;
  uint64_t queue_target_;
  kvt::DefaultStreamFactory factory_;
  std::shared_ptr<xq::test::KvtUdpSocketNetwork> network_;
  kvt::SessionBuilderPtr builder_;
  kvt::SessionPtr session_;
  kvt::StreamInterface* stream_ = nullptr;
  std::unique_ptr<quaro::transport::TimerInterface> timer_;
  bool failed_ = false;
  bool stopped_ = false;
};

// A loop whose thread lives in a namespace.
std::shared_ptr<xq::test::LibeventTransportDelegate> LoopIn(int netns_fd) {
  auto delegate = std::make_shared<xq::test::LibeventTransportDelegate>();
  delegate->Run([netns_fd] {
    if (setns(netns_fd, CLONE_NEWNET) != 0) std::perror("setns");
  });
  return delegate;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One kvt cell: over the product path (|product|), bulk or chat; else over the engine, bulk with
// |controller| (unset: the default) or chat with FEC.
CellResult RunKvtCell(const LinkLab& lab, Relay& relay, const KvtIdentity& identity, const Profile& profile,
                      std::optional<kvt::CongestionControlType> controller, bool chat, bool product, int seconds,
                      int chat_pause_seconds, std::optional<float> loss_delay_multiplier) {
  CellResult result;
  PayloadMeter payload;
  ChatLatencyMeter chat_meter;
  chat_meter.TraceAbove(1.5 * profile.rtt_ms);
  auto server_loop = LoopIn(lab.server());
  auto client_loop = LoopIn(lab.client());
  std::unique_ptr<xq::test::LoopbackKvtServer> server;
  xq::test::LoopbackKvtServer::Options options;
  options.chain = {identity.leaf.cert_pem, identity.ca.certificate().cert_pem};
  options.key_pem = identity.leaf.key_pem;
  options.echo = false;
  options.ip = kServerIp;
  options.on_bytes = [&](const char* data, size_t length) {
    if (chat) {
      chat_meter.Add(data, length);
    } else {
      payload.Add(length);
    }
  };
  server_loop->Run([&] { server = std::make_unique<xq::test::LoopbackKvtServer>(server_loop, options); });

  // The client takes the product's defaults for a kvt transport, and the controller asked for.
  kvt::KvtConfig config = ChatPathKvtConfig();
  config.crypto_config = kvt::KvtConfig::CryptoConfig();
  if (controller) config.congestion_control_type = *controller;
  std::unique_ptr<KvtBenchSender> client;
  const uint16_t port = server_loop->Call([&] { return server->port(); });
  const bool started = client_loop->Call([&] {
    const auto bdp = static_cast<uint64_t>(profile.rate_bps / 8 * profile.rtt_ms / 1000);
    const uint64_t queue_target = std::max<uint64_t>(256 * 1024, 4 * bdp);
    if (product) {
      client = std::make_unique<KvtProductClient>(client_loop, queue_target, loss_delay_multiplier);
    } else {
      client = std::make_unique<KvtBenchClient>(client_loop, config, queue_target);
    }
    return client->Connect(port);
  });
  const bool connected =
      started && WaitUntil([&] { return client_loop->Call([&] { return client->connected() || client->failed(); }); },
                           std::chrono::seconds(10)) &&
      client_loop->Call([&] { return client->connected(); });
  if (connected) {
    const auto start = Clock::now();
    relay.SetWindow(start + kWarmUp, start + std::chrono::seconds(seconds));
    if (chat && chat_pause_seconds > 0) {
      const auto from = start + std::chrono::seconds(std::max(0, seconds - chat_pause_seconds) / 2);
      client_loop->Run([&] { client->SetChatPause(from, from + std::chrono::seconds(chat_pause_seconds)); });
    }
    client_loop->Run([&] { chat ? client->StartChat() : client->StartBulk(); });
    std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
    client_loop->Run([&] { client->Stop(); });
    // What the sender had queued goes out and lands before the ends are torn down, so that the
    // payload delivered and the wire bytes of the ceiling cover the same packets.
    WaitUntil([&] { return client_loop->Call([&] { return client->Drained(); }); }, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * profile.rtt_ms + 200));
    result.retransmitted = client_loop->Call([&] { return client->RetransmittedPercent(); });
    result.random_labelled = client_loop->Call([&] { return client->RandomLabelledPercent(); });
    result.pacing_mbps = client_loop->Call([&] { return client->MeanPacingMbps(); });
    result.messages_sent = client_loop->Call([&] { return client->messages_sent(); });
    result.closed_reason = client_loop->Call([&] { return client->closed_reason(); });
    result.ok = true;
  } else {
    result.error = "kvt handshake did not complete";
  }
  result.latencies_ms = chat_meter.latencies();
  client_loop->Run([&] { client.reset(); });
  server_loop->Run([&] { server.reset(); });
  result.delivered = static_cast<double>(payload.total());
  return result;
}

// ---- Kernel TCP ----------------------------------------------------------------------------------

// One TCP cell: bulk with |congestion| or chat messages with TCP_NODELAY.
CellResult RunTcpCell(const LinkLab& lab, Relay& relay, const std::string& congestion, bool chat, int seconds) {
  CellResult result;
  PayloadMeter payload;
  ChatLatencyMeter chat_meter;
  std::atomic<bool> stop{false};
  std::promise<bool> listening;
  auto listening_future = listening.get_future();
  std::thread server([&] {
    if (setns(lab.server(), CLONE_NEWNET) != 0) {
      listening.set_value(false);
      return;
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kTcpPort);
    inet_pton(AF_INET, kServerIp, &address.sin_addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 1) != 0) {
      close(listener);
      listening.set_value(false);
      return;
    }
    listening.set_value(true);
    pollfd wait{listener, POLLIN, 0};
    if (poll(&wait, 1, 10000) <= 0) {
      close(listener);
      return;
    }
    const int connection = accept(listener, nullptr, nullptr);
    close(listener);
    char buffer[65536];
    pollfd readable{connection, POLLIN, 0};
    // Reads to the end of the stream: what the sender queued before it closed lands too. A
    // sender gone silent for three seconds after the end ends the read as well.
    int idle_polls = 0;
    for (;;) {
      if (poll(&readable, 1, 100) <= 0) {
        if (stop && ++idle_polls > 30) break;
        continue;
      }
      idle_polls = 0;
      const ssize_t length = recv(connection, buffer, sizeof(buffer), 0);
      if (length <= 0) break;
      if (chat) {
        chat_meter.Add(buffer, static_cast<size_t>(length));
      } else {
        payload.Add(static_cast<size_t>(length));
      }
    }
    close(connection);
  });
  if (!listening_future.get()) {
    server.join();
    result.error = "TCP server could not listen";
    return result;
  }
  std::thread client([&] {
    if (setns(lab.client(), CLONE_NEWNET) != 0) return;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, congestion.data(), static_cast<socklen_t>(congestion.size())) !=
        0) {
      result.error = "TCP_CONGESTION " + congestion + " refused";
      close(fd);
      return;
    }
    const int on = 1;
    if (chat) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kTcpPort);
    inet_pton(AF_INET, kServerIp, &address.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      result.error = "TCP connect failed";
      close(fd);
      return;
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    relay.SetWindow(start + kWarmUp, start + std::chrono::seconds(seconds));
    const std::string chunk(65536, 'b');
    auto next_message = start;
    while (Clock::now() < end) {
      if (chat) {
        std::this_thread::sleep_until(next_message);
        next_message += kChatInterval;
        const std::string message = ChatLatencyMeter::Message();
        if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) break;
        ++result.messages_sent;
        continue;
      }
      pollfd writable{fd, POLLOUT, 0};
      if (poll(&writable, 1, 50) <= 0) continue;
      if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
    }
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_bytes_sent > 0) {
      result.retransmitted = 100.0 * static_cast<double>(info.tcpi_bytes_retrans) / static_cast<double>(info.tcpi_bytes_sent);
    }
    result.ok = true;
    stop = true;
    close(fd);
  });
  client.join();
  stop = true;
  server.join();
  result.latencies_ms = chat_meter.latencies();
  result.delivered = static_cast<double>(payload.total());
  return result;
}

bool KernelHas(const std::string& congestion) {
  FILE* file = std::fopen("/proc/sys/net/ipv4/tcp_available_congestion_control", "r");
  if (file == nullptr) return false;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof(line), file) != nullptr;
  std::fclose(file);
  if (!read) return false;
  for (const std::string& name : SplitList(std::string(line))) {
    std::stringstream words(name);
    std::string word;
    while (words >> word) {
      if (word == congestion) return true;
    }
  }
  return false;
}

// ---- The table -----------------------------------------------------------------------------------

struct Variant {
  std::string name;
  enum Kind { kKvtProductBulk, kKvtProductChat, kKvtBulk, kKvtChat, kTcpBulk, kTcpChat } kind;
  std::optional<kvt::CongestionControlType> controller;
  std::string tcp_congestion;
};

std::vector<Variant> Variants(bool all_controllers) {
  using T = kvt::CongestionControlType;
  std::vector<Variant> variants = {
      {"kvt-product", Variant::kKvtProductBulk, std::nullopt, ""},
      {"kvt-default", Variant::kKvtBulk, std::nullopt, ""},
      {"kvt-cubic", Variant::kKvtBulk, T::kCubicBytes, ""},
      {"kvt-reno", Variant::kKvtBulk, T::kRenoBytes, ""},
      {"kvt-bbr", Variant::kKvtBulk, T::kBbr, ""},
      {"kvt-webrtc-googcc", Variant::kKvtBulk, T::kWebRtcGoogCc, ""},
      {"kvt-webrtc-bbr", Variant::kKvtBulk, T::kWebRtcBbr, ""},
      {"kvt-webrtc-pcc", Variant::kKvtBulk, T::kWebRtcPcc, ""},
      {"kvt-quarocc", Variant::kKvtBulk, T::kQuaroCc, ""},
  };
  if (all_controllers) {
    variants.push_back({"kvt-bbr2", Variant::kKvtBulk, T::kBbr2, ""});
    variants.push_back({"kvt-pcc", Variant::kKvtBulk, T::kPcc, ""});
    variants.push_back({"kvt-ledbat", Variant::kKvtBulk, T::kLedbat, ""});
    variants.push_back({"kvt-copa", Variant::kKvtBulk, T::kCopa, ""});
  }
  variants.push_back({"tcp-cubic", Variant::kTcpBulk, std::nullopt, "cubic"});
  variants.push_back({"tcp-bbr", Variant::kTcpBulk, std::nullopt, "bbr"});
  variants.push_back({"chat-kvt-product", Variant::kKvtProductChat, std::nullopt, ""});
  variants.push_back({"chat-kvt-fec", Variant::kKvtChat, std::nullopt, ""});
  variants.push_back({"chat-tcp-cubic", Variant::kTcpChat, std::nullopt, "cubic"});
  variants.push_back({"chat-tcp-bbr", Variant::kTcpChat, std::nullopt, "bbr"});
  return variants;
}

// What one run of a cell measured, kept for the ranges over seeds.
struct CellRun {
  double share = 0;  // %
  double ceiling = 0;  // %, bulk rows
  double p50 = 0;
  double p99 = 0;
  uint64_t unarrived = 0;  // chat messages sent that never arrived
  bool over_ceiling = false;
  bool session_closed = false;  // the sender's kvt session closed during the cell
};

// Cell name (without the seed) -> its runs, in the order the cells were registered.
std::map<std::string, std::vector<CellRun>>& CellRuns() {
  static std::map<std::string, std::vector<CellRun>> runs;
  return runs;
}
std::vector<std::string>& CellOrder() {
  static std::vector<std::string> order;
  return order;
}

// Shares may exceed the ceiling by at most one frame's worth of rounding.
constexpr double kCeilingSlackPercent = 0.05;

void RunCell(benchmark::State& state, const LinkLab& lab, const KvtIdentity& identity, const Settings& settings,
             const Profile& profile, double loss_percent, const Variant& variant, uint32_t seed,
             const std::string& cell) {
  for (auto _ : state) {
    const bool tcp = variant.kind == Variant::kTcpBulk || variant.kind == Variant::kTcpChat;
    if (tcp && !KernelHas(variant.tcp_congestion)) {
      state.SkipWithError(("the kernel has no " + variant.tcp_congestion + " (skipped)").c_str());
      return;
    }
    Relay::Config config;
    config.rate_bps = profile.rate_bps;
    config.one_way_delay = std::chrono::milliseconds(profile.rtt_ms / 2);
    config.loss = loss_percent / 100.0;
    config.queue_bytes = static_cast<size_t>(profile.rate_bps * profile.rtt_ms / 1000.0 / 8.0);
    config.seed = seed;
    Relay relay(lab.relay(), config);
    if (!relay.ok()) {
      state.SkipWithError("the relay could not open its packet sockets");
      return;
    }
    const bool chat = variant.kind == Variant::kKvtChat || variant.kind == Variant::kTcpChat ||
                      variant.kind == Variant::kKvtProductChat;
    const bool product = variant.kind == Variant::kKvtProductBulk || variant.kind == Variant::kKvtProductChat;
    if (chat && !tcp) LossTrace::Instance().Begin(settings.trace_path, cell + "/seed" + std::to_string(seed));
    const CellResult result =
        tcp ? RunTcpCell(lab, relay, variant.tcp_congestion, chat, settings.cell_seconds)
            : RunKvtCell(lab, relay, identity, profile, variant.controller, chat, product, settings.cell_seconds,
                         settings.chat_pause_seconds, settings.loss_delay_multiplier);
    if (chat && !tcp) LossTrace::Instance().End();
    state.SetIterationTime(settings.cell_seconds);
    if (!result.ok) {
      state.SkipWithError(result.error.c_str());
      return;
    }
    const DirectionCounters forward = relay.counters(0);
    const double measured_seconds = settings.cell_seconds - std::chrono::duration<double>(kWarmUp).count();
    const double packets = forward.packets_in == 0 ? 1.0 : static_cast<double>(forward.packets_in);
    // The payload per wire byte of the whole cell, and the payload that crossed inside the window
    // at that rate.
    const double ceiling =
        forward.bytes_out == 0 ? 0.0 : result.delivered / static_cast<double>(forward.bytes_out);
    const double window_payload = static_cast<double>(forward.window_bytes_out) * ceiling;
    CellRun run;
    run.share = 100.0 * window_payload * 8.0 / (profile.rate_bps * measured_seconds);
    run.ceiling = 100.0 * ceiling;
    state.counters["share%"] = run.share;
    if (!chat) state.counters["ceil%"] = run.ceiling;
    state.counters["qdrop%"] = 100.0 * static_cast<double>(forward.queue_drops) / packets;
    state.counters["rdrop%"] = 100.0 * static_cast<double>(forward.random_drops) / packets;
    state.counters["retx%"] = result.retransmitted;
    state.counters["p50ms"] = chat ? Percentile(result.latencies_ms, 0.50) : 0.0;
    state.counters["p99ms"] = chat ? Percentile(result.latencies_ms, 0.99) : 0.0;
    state.counters["msgs"] = static_cast<double>(result.latencies_ms.size());
    run.p50 = state.counters["p50ms"];
    run.p99 = state.counters["p99ms"];
    if (chat) {
      run.unarrived = result.messages_sent > result.latencies_ms.size() ? result.messages_sent - result.latencies_ms.size() : 0;
      state.counters["unarrived"] = static_cast<double>(run.unarrived);
    }
    run.over_ceiling = !chat && run.share > run.ceiling + kCeilingSlackPercent;
    run.session_closed = !result.closed_reason.empty();
    CellRuns()[cell].push_back(run);
    if (run.over_ceiling) {
      state.SkipWithError("the share exceeds the ceiling: the meter counted bytes that did not cross inside the window");
      return;
    }
    if (!result.closed_reason.empty()) {
      state.SkipWithError(("the sender's session closed during the cell: " + result.closed_reason).c_str());
      return;
    }
    if (run.unarrived > 0) {
      state.SkipWithError("chat messages sent never arrived");
      return;
    }
    if (variant.kind == Variant::kKvtBulk || variant.kind == Variant::kKvtProductBulk) {
      state.counters["pktB"] = static_cast<double>(forward.bytes_in) / packets;
      state.counters["random%"] = result.random_labelled;
      state.counters["paceMbps"] = result.pacing_mbps;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings = ParseSettings(&argc, argv);
  benchmark::Initialize(&argc, argv);
  // The product rows ask the transport helper for kvt transports.
  quaro::transport::RegisterKvtTransport();
  LinkLab lab(settings.lab_tag);
  std::string why;
  if (!lab.Build(&why)) {
    std::printf("kvt link bench skipped: %s. It needs root and network namespaces with veth pairs.\n", why.c_str());
    return 0;
  }
  const KvtIdentity identity;
  // Keeps the registered names and captures alive while the benchmarks run.
  std::vector<Variant> variants = Variants(settings.all_controllers);
  for (const Profile& profile : settings.profiles) {
    for (double loss : settings.loss_percent) {
      for (const Variant& variant : variants) {
        char cell[128];
        std::snprintf(cell, sizeof(cell), "%s/loss%g/%s", profile.name.c_str(), loss, variant.name.c_str());
        CellOrder().push_back(cell);
        for (const uint32_t seed : settings.seeds) {
          const std::string name = settings.seeds.size() > 1 ? std::string(cell) + "/seed" + std::to_string(seed) : cell;
          benchmark::RegisterBenchmark(
              name.c_str(),
              [&lab, &identity, &settings, profile, loss, variant, seed, cell = std::string(cell)](benchmark::State& state) {
                RunCell(state, lab, identity, settings, profile, loss, variant, seed, cell);
              })
              ->Iterations(1)
              ->UseManualTime()
              ->Unit(benchmark::kSecond);
        }
      }
    }
  }
  std::string seeds;
  for (const uint32_t seed : settings.seeds) seeds += (seeds.empty() ? "" : ",") + std::to_string(seed);
  std::printf("link: drop-tail queue of one BDP, fixed delay of RTT/2 each way, random loss of IPv4 frames "
              "(seeds %s); %d s per cell; ceil: payload delivered per wire byte that crossed the link; share: wire "
              "bytes that crossed from %lld s to the cell's end, times ceil, over the link rate\n",
              seeds.c_str(), settings.cell_seconds, static_cast<long long>(kWarmUp.count()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The range of each cell over the seeds it ran with.
  bool failed = false;
  std::printf("\nranges over seeds %s (min-max):\n%-32s %6s %15s %15s %19s %19s\n", seeds.c_str(), "cell", "runs",
              "share%", "ceil%", "p50ms", "p99ms");
  for (const std::string& cell : CellOrder()) {
    const auto found = CellRuns().find(cell);
    if (found == CellRuns().end() || found->second.empty()) continue;
    const std::vector<CellRun>& runs = found->second;
    auto range = [&](double CellRun::*field) {
      double low = runs.front().*field, high = low;
      for (const CellRun& run : runs) {
        low = std::min(low, run.*field);
        high = std::max(high, run.*field);
      }
      char text[48];
      std::snprintf(text, sizeof(text), "%.1f-%.1f", low, high);
      return std::string(text);
    };
    uint64_t unarrived = 0;
    bool over = false;
    bool closed = false;
    for (const CellRun& run : runs) {
      unarrived += run.unarrived;
      over = over || run.over_ceiling;
      closed = closed || run.session_closed;
    }
    const bool chat = cell.find("/chat-") != std::string::npos;
    std::printf("%-32s %6zu %15s %15s %19s %19s%s%s%s\n", cell.c_str(), runs.size(), chat ? "-" : range(&CellRun::share).c_str(),
                chat ? "-" : range(&CellRun::ceiling).c_str(), chat ? range(&CellRun::p50).c_str() : "-",
                chat ? range(&CellRun::p99).c_str() : "-", over ? "  FAIL: share above ceiling" : "",
                unarrived > 0 ? "  FAIL: messages never arrived" : "",
                closed ? "  FAIL: the sender's session closed" : "");
    failed = failed || over || unarrived > 0 || closed;
  }
  return failed ? 1 : 0;
}
