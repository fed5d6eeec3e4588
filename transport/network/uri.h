// A URI split into scheme, authority (domain and port), path, query with its parameters, and
// fragment, with the percent-encoding helpers. The HTTP request records build theirs with it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quaro::network {

class Uri {
 public:
  Uri() = default;
  // Parses |text| (see Parse); a text that does not parse leaves the Uri empty.
  explicit Uri(const std::string& text);

  // Parses |text| ("scheme://host[:port][/path][?query[#fragment]]"); false for a text without
  // "://" and a host, a bad port or an unclosed "[" host, leaving the Uri unchanged. Without a
  // port, http, https and rtmp get 80, 443 and 1935; other schemes keep the current port.
  bool Parse(const std::string& text);

  const std::string& Scheme() const { return scheme_; }
  const std::string& Authority() const { return authority_; }
  const std::string& Domain() const { return domain_; }
  uint16_t Port() const { return port_; }
  // The path without its leading "/" and without the query.
  const std::string& OriginPath() const { return origin_path_; }
  // The origin path followed by "?" and the query when there is one.
  const std::string& Path() const { return path_; }
  const std::string& Query() const { return query_; }
  const std::string& Fragment() const { return fragment_; }
  std::map<std::string, std::string> AllQuery() const { return parameters_; }
  // Copies the query parameter |name| into |out|; false when there is none.
  bool Query(const std::string& name, std::string* out) const;

  // The URI as text: scheme://authority[/origin path][?query][#fragment].
  std::string FullUri() const;
  explicit operator std::string() const { return FullUri(); }

  // Empties scheme, authority, path, query, fragment and parameters (domain, origin path and
  // port stay).
  void Reset();
  void SetScheme(const std::string& scheme) { scheme_ = scheme; }
  void SetAuthority(const std::string& authority) { authority_ = authority; }
  void SetPath(const std::string& path) { path_ = path; }

  // Scheme, authority and path (with its query) equal.
  bool operator==(const Uri& other) const;
  bool operator!=(const Uri& other) const { return !(*this == other); }
  // Parses |text| and compares; false when it does not parse.
  bool operator==(const std::string& text) const;
  // Scheme, authority, path and query equal.
  bool IsStrictEqual(const Uri& other) const;
  bool IsStrictEqual(const std::string& text) const;

  // Keeps ASCII letters, digits, "-", "." and "_", turns a space into "+" and every other byte
  // into "%XX" (upper-case hex).
  static std::string EncodeUri(const std::string& text);
  // Turns "+" into a space and "%XX" into its byte; a "%" without two characters after it is
  // kept as it is.
  static std::string DecodeUri(const std::string& text);

 private:
  std::string scheme_;
  std::string domain_;
  std::string authority_;
  std::string origin_path_;
  std::string path_;
  std::string query_;
  std::string fragment_;
  uint16_t port_ = 0;
  std::map<std::string, std::string> parameters_;
};

// "0"-"9" give 0-9, letters give 10-35 in either case, anything else 0.
int FromHex(char c);

}  // namespace quaro::network
