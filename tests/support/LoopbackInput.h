#pragma once
// How the loopback chat service reads what a client sends it: numbers of paths, queries and
// bodies, and JSON bodies. Every reader answers "none" (or false) for input it cannot take, so
// a route answers 400 instead of throwing or asserting: the service never dies on its input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

namespace tenvik::test {

// |text| as a count: decimal digits only (no sign, no blank), at most 64 bits; none otherwise.
std::optional<uint64_t> loopbackCount(std::string_view text);

// |text| as a signed decimal number (an optional '-', then digits only) within 64 bits; none
// otherwise.
std::optional<int64_t> loopbackInteger(std::string_view text);

// Parses |text| into |document| without recursion (so that deep nesting cannot exhaust the
// stack); false when |text| is no JSON text, and then |document| holds an empty object.
bool loopbackParseJson(rapidjson::Document& document, const std::string& text);

}  // namespace tenvik::test
