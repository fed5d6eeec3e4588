/*
 * Splits URI text into its parts, joins them back into text, and percent-encodes and decodes
 * strings. Parse finds the delimiters first and cuts the parts between them, and ParseParameters
 * fills the map that Query searches. Some text is held twice: path_ repeats the query behind the
 * origin path, and authority_ repeats the domain. Comparison therefore reads path_, while FullUri
 * builds from origin_path_ and query_ so that the query appears once.
 */
#include "transport/network/uri.h"

#include <algorithm>
#include <utility>

#include "transport/base/string_utils.h"

namespace quaro::network {
namespace {

// Adds the parameters of |query| ("a=1&b;c") to |parameters|; the first value of a name stays.
void ParseParameters(const std::string& query, std::map<std::string, std::string>* parameters) {
  // For "a=1&b;c" this stores "1" for a and empty strings for b and c. Only the first "=" splits,
  // so "a=b=c" gives a the value "b=c"; nothing is percent-decoded.
  size_t begin = 0;
  while (begin < query.size()) {
    const size_t name_end = query.find_first_of("=;&", begin);
    const std::string name =
        query.substr(begin, name_end == std::string::npos ? std::string::npos : name_end - begin);
    std::string value;
    size_t next = name_end == std::string::npos ? query.size() : name_end + 1;
    if (name_end != std::string::npos && query[name_end] == '=') {
      const size_t value_end = query.find_first_of(";&", name_end + 1);
      value = query.substr(name_end + 1, value_end == std::string::npos
                                             ? std::string::npos
                                             : value_end - name_end - 1);
      next = value_end == std::string::npos ? query.size() : value_end + 1;
    }
    parameters->emplace(name, value);
    begin = next;
  }
}

}  // namespace

Uri::Uri(const std::string& text) { Parse(text); }

bool Uri::Parse(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || text.compare(colon + 1, 2, "//") != 0 ||
      text.size() <= colon + 3) {
    return false;
  }
  // The result is built aside and moved in at the end, so the failures below leave this Uri as it
  // was. The present port is carried over for schemes without a default.
  Uri parsed;
  parsed.port_ = port_;
  parsed.scheme_ = text.substr(0, colon);

  const size_t host_begin = colon + 3;
  const size_t query_mark = text.find('?', host_begin);
  const size_t q = query_mark == std::string::npos ? text.size() : query_mark;
  size_t slash = text.find('/', host_begin);
  // A "/" inside the query is not the start of the path.
  if (slash != std::string::npos && slash > q) slash = std::string::npos;
  const size_t host_end = slash != std::string::npos ? slash : q;
  const std::string host = text.substr(host_begin, host_end - host_begin);

  size_t domain_end;
  // A bracketed host keeps its brackets, and the colons inside are not taken for a port:
  // "[a:b]:81" gives domain "[a:b]" and port 81.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    domain_end = close + 1;
  } else {
    // Without a ":" find returns npos, which min turns into the length of the host.
    domain_end = std::min(host.find(':'), host.size());
  }
  parsed.domain_ = host.substr(0, domain_end);
  // Only a ":" right after the domain starts a port; anything else after a "]" is not read.
  if (domain_end < host.size() && host[domain_end] == ':') {
    const std::string port_text = host.substr(domain_end + 1);
    unsigned long port = 0;
    if (!base::StringToULong(port_text, &port)) return false;
    parsed.authority_ = parsed.domain_ + ":" + port_text;
    parsed.port_ = static_cast<uint16_t>(port);
  } else {
    parsed.authority_ = parsed.domain_;
    if (parsed.scheme_ == "http") parsed.port_ = 80;
    if (parsed.scheme_ == "https") parsed.port_ = 443;
    if (parsed.scheme_ == "rtmp") parsed.port_ = 1935;
  }

  if (slash != std::string::npos) {
    parsed.origin_path_ = text.substr(slash + 1, q - slash - 1);
    parsed.path_ = parsed.origin_path_;
  }
  // A "#" is looked for only behind a "?"; without a query it stays in the path or host text.
  const size_t hash = q == text.size() ? std::string::npos : text.find('#', q);
  const size_t h = hash == std::string::npos ? text.size() : hash;
  // The cut starts at the "?" itself: "/a?x=1#f" gives path_ "a?x=1", query_ "x=1" and fragment_
  // "f".
  parsed.path_ += text.substr(q, h - q);
  if (q < text.size()) {
    parsed.query_ = text.substr(q + 1, h - q - 1);
    ParseParameters(parsed.query_, &parsed.parameters_);
  }
  if (hash != std::string::npos) parsed.fragment_ = text.substr(hash + 1);
  *this = std::move(parsed);
  return true;
}

bool Uri::Query(const std::string& name, std::string* out) const {
  const auto found = parameters_.find(name);
  if (found == parameters_.end()) return false;
  if (out != nullptr) *out = found->second;
  return true;
}

std::string Uri::FullUri() const {
  std::string text = scheme_ + "://" + authority_;
  if (!origin_path_.empty()) {
    text += "/" + origin_path_;
  } else if (!query_.empty() || !fragment_.empty()) {
    text += "/";
  }
  if (!query_.empty()) text += "?" + query_;
  if (!fragment_.empty()) text += "#" + fragment_;
  return text;
}

void Uri::Reset() {
  scheme_.clear();
  authority_.clear();
  path_.clear();
  query_.clear();
  fragment_.clear();
  parameters_.clear();
}

bool Uri::operator==(const Uri& other) const {
  // Ports count only through authority_, so an http host with ":80" written out differs from the
  // same host without it, though both have port 80.
  return scheme_ == other.scheme_ && authority_ == other.authority_ && path_ == other.path_;
}

bool Uri::operator==(const std::string& text) const {
  Uri other;
  return other.Parse(text) && *this == other;
}

bool Uri::IsStrictEqual(const Uri& other) const {
  // Parse already puts the query into path_, so the extra check matters only once SetPath has
  // replaced path_.
  return *this == other && query_ == other.query_;
}

bool Uri::IsStrictEqual(const std::string& text) const {
  Uri other;
  return other.Parse(text) && IsStrictEqual(other);
}

std::string Uri::EncodeUri(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that bytes from 0x80 up still shift to an index of 0 to 15: "/" is 0x2F and
    // becomes "%2F".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_') {
      encoded += c;
    } else if (byte == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0f];
    }
  }
  return encoded;
}

std::string Uri::DecodeUri(const std::string& text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      // "%41" gives (4 << 4) | 1 = 0x41, the letter "A"; adding 2 to i lets the loop's own step
      // land behind both digits.
      decoded += static_cast<char>((FromHex(text[i + 1]) << 4) | FromHex(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 0;
}

}  // namespace quaro::network
