/*
 * Masks the middle of textual IP addresses and holds the process-wide switch that says whether to
 * do so. The masking functions do not look at the switch themselves; callers ask
 * need_desensitize_ip first. desensitizeIp picks the delimiter, and the work ends in
 * desensitizeWithDelim.
 */
#include "transport/commons/desensitize.h"

#include <atomic>

namespace quaro::commons {
namespace {

// Relaxed order is enough because the flag publishes no other data.
std::atomic<bool> g_desensitize{true};

}  // namespace

void set_desensitize_ip(bool enabled) { g_desensitize.store(enabled, std::memory_order_relaxed); }

bool need_desensitize_ip() { return g_desensitize.load(std::memory_order_relaxed); }

std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t end = text.find(delimiter, begin);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(begin));
      break;
    }
    pieces.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return pieces;
}

std::string desensitizeWithDelim(const std::string& text, char delimiter) {
  const std::vector<std::string> pieces = split(text, delimiter);
  // With fewer than three pieces there is no middle to hide; "a.b.c.d" becomes "a.******.d".
  if (pieces.size() < 3) return text;
  std::string masked = pieces.front();
  masked += delimiter;
  masked += "******";
  masked += delimiter;
  masked += pieces.back();
  return masked;
}

std::string desensitizeIpv4(const std::string& text) { return desensitizeWithDelim(text, '.'); }

std::string desensitizeIpv6(const std::string& text) {
  const size_t bracket = text.find("]:");
  if (bracket == std::string::npos) return desensitizeWithDelim(text, ':');
  // The port is cut off first, or it would count as the last group: "[a:b:c]:80" becomes
  // "[a:******:c]:80".
  return desensitizeWithDelim(text.substr(0, bracket + 1), ':') + ":" + text.substr(bracket + 2);
}

std::string desensitizeIp(const std::string& text) {
  // Equal results mean no colon or a single one, which can only introduce an IPv4 port.
  return text.find(':') == text.rfind(':') ? desensitizeIpv4(text) : desensitizeIpv6(text);
}

}  // namespace quaro::commons
