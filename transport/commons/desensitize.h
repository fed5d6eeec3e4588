// Masking of IP addresses before they reach a log line: the middle of an address is replaced by
// "******" while the switch is on (the default). Every log line of the transport library that
// names an endpoint goes through these.
#pragma once

#include <string>
#include <vector>

namespace quaro::commons {

// Turns masking on or off for the whole process (meant for start-up, before transports run).
void set_desensitize_ip(bool enabled);
// Whether masking is on.
bool need_desensitize_ip();

// The pieces of |text| between |delimiter|s: two delimiters in a row give an empty piece, a
// final delimiter gives no empty last piece, and an empty text gives no pieces.
std::vector<std::string> split(const std::string& text, char delimiter);

// |text| with everything between its first and last |delimiter|-separated pieces replaced by
// "******"; unchanged when it has fewer than three pieces.
std::string desensitizeWithDelim(const std::string& text, char delimiter);
// An IPv4 address (optionally with ":port"), masked between its first and last octets.
std::string desensitizeIpv4(const std::string& text);
// An IPv6 address, or "[address]:port", masked between its first and last groups.
std::string desensitizeIpv6(const std::string& text);
// |text| masked as IPv4 when it holds at most one ":", else as IPv6.
std::string desensitizeIp(const std::string& text);

}  // namespace quaro::commons
