/*
 * Numbers and JSON from clients are turned into values here, and bad text is reported through the
 * return value, not by an exception.
 */
#include "tests/support/LoopbackInput.h"

#include <charconv>

namespace tenvik::test {

std::optional<uint64_t> loopbackCount(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12a" stops at the 'a', and 18446744073709551616 is out of
  // range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> loopbackInteger(std::string_view text) {
  const size_t digitsAt = !text.empty() && text.front() == '-' ? 1 : 0;
  // A lone "-" has size 1 and digitsAt 1, so it is refused before any index is read.
  if (text.size() <= digitsAt || text[digitsAt] < '0' || text[digitsAt] > '9') return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool loopbackParseJson(rapidjson::Document& document, const std::string& text) {
  document.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
  if (!document.HasParseError()) return true;
  document.SetObject();
  return false;
}

}  // namespace tenvik::test
