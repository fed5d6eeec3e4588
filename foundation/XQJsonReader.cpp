#include "foundation/XQJsonReader.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>

#include "foundation/XQJsonWriter.h"

namespace tenvik {
namespace {

// Iterative, so the parser's own stack never grows with the nesting. Numbers come to the
// handler as their text, which it converts itself: that conversion rounds exactly, so every
// double reads back as the value its shortest text was written from, and a number of any
// length is read without the parser's own decimal arithmetic.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// Hands the parser's events on to |Target| (a RapidJSON document) and ends the parse as soon
// as objects and arrays nest deeper than XQJsonReader::kMaxDepth.
template <typename Target>
class DepthLimitedHandler {
 public:
  explicit DepthLimitedHandler(Target& document) : mDocument(document) {}

  bool Null() { return mDocument.Null(); }
  bool Bool(bool value) { return mDocument.Bool(value); }
  bool Int(int value) { return mDocument.Int(value); }
  bool Uint(unsigned value) { return mDocument.Uint(value); }
  bool Int64(int64_t value) { return mDocument.Int64(value); }
  bool Uint64(uint64_t value) { return mDocument.Uint64(value); }
  bool Double(double value) { return mDocument.Double(value); }
  // The parser has checked |text| against the JSON number grammar.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    return number(std::string_view(text, length));
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    return mDocument.String(text, length, copy);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    return mDocument.Key(text, length, copy);
  }
  bool StartObject() { return enter() && mDocument.StartObject(); }
  bool EndObject(rapidjson::SizeType members) {
    --mDepth;
    return mDocument.EndObject(members);
  }
  bool StartArray() { return enter() && mDocument.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) {
    --mDepth;
    return mDocument.EndArray(elements);
  }

 private:
  bool enter() { return ++mDepth <= XQJsonReader::kMaxDepth; }

  // Stores |text| with the type the number's form gives it: an integer without fraction or
  // exponent as the narrowest of int, unsigned, int64 and uint64 that holds it (int and int64
  // for a negative one), anything else, and an integer beyond 64 bits, as a double. A double
  // too large to hold ends the parse; one too small to hold reads as zero.
  bool number(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    const bool negative = text.front() == '-';
    if (text.find_first_of(".eE") == std::string_view::npos) {
      if (negative) {
        int64_t value = 0;
        if (std::from_chars(begin, end, value).ec == std::errc()) {
          return value >= std::numeric_limits<int32_t>::min() ? mDocument.Int(static_cast<int32_t>(value))
                                                               : mDocument.Int64(value);
        }
      } else {
        uint64_t value = 0;
        if (std::from_chars(begin, end, value).ec == std::errc()) {
          return value <= std::numeric_limits<uint32_t>::max() ? mDocument.Uint(static_cast<uint32_t>(value))
                                                                : mDocument.Uint64(value);
        }
      }
    }
    double value = 0;
    const std::from_chars_result result = std::from_chars(begin, end, value);
    if (result.ec == std::errc::result_out_of_range && !tooLarge(text)) {
      return mDocument.Double(negative ? -0.0 : 0.0);
    }
    return result.ec == std::errc() && result.ptr == end && mDocument.Double(value);
  }

  // Whether the number |text|, which lies outside the range of a double, lies above it rather
  // than below: whether its first significant digit stands at a power of ten of zero or more.
  static bool tooLarge(std::string_view text) {
    size_t i = text.front() == '-' ? 1 : 0;
    long power = 0;  // of the first significant digit
    bool found = false;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      if (found) {
        ++power;
      } else if (text[i] != '0') {
        found = true;
      }
    }
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && isDigit(text[i]); ++i) {
        if (!found) {
          --power;
          found = text[i] != '0';
        }
      }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      const bool negativeExponent = i < text.size() && text[i] == '-';
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      // Any exponent beyond this puts every number of a sane text far outside a double's range.
      constexpr long kFarOutside = 1'000'000'000;
      long exponent = 0;
      for (; i < text.size() && isDigit(text[i]); ++i) {
        exponent = std::min(exponent * 10 + (text[i] - '0'), kFarOutside);
      }
      power += negativeExponent ? -exponent : exponent;
    }
    return power >= 0;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  Target& mDocument;
  unsigned mDepth = 0;
};

// Parses |text| into |document| with the parser's stack in |stack| (null: the parser's own);
// |errorCode|, when given, receives the parser's error code.
template <typename Target, typename StackAllocator>
bool parseInto(const std::string& text, Target& document, StackAllocator* stack, int* errorCode = nullptr) {
  bool parsed = false;
  auto generator = [&text, &parsed, stack, errorCode](Target& target) {
    rapidjson::MemoryStream stream(text.data(), text.size());
    DepthLimitedHandler<Target> handler(target);
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, StackAllocator> reader(stack);
    const rapidjson::ParseResult result = reader.template Parse<kParseFlags>(stream, handler);
    // The stream reads a zero byte like the end of the text; the parse must have reached the
    // real end, so that a zero byte after the value counts as trailing garbage.
    rapidjson::ParseErrorCode code = result.Code();
    if (code == rapidjson::kParseErrorNone && stream.Tell() != text.size()) {
      code = rapidjson::kParseErrorDocumentRootNotSingular;
    }
    if (errorCode != nullptr) *errorCode = static_cast<int>(code);
    parsed = code == rapidjson::kParseErrorNone;
    return parsed;
  };
  document.Populate(generator);
  return parsed;
}

}  // namespace

XQJsonReader::Document::Document()
    : mValues(mValueBuffer, sizeof(mValueBuffer)),
      mStack(mStackBuffer, sizeof(mStackBuffer)),
      mDocument(&mValues, 1024, &mStack) {}

bool XQJsonReader::parse(const std::string& text, Document& document) {
  return parseInto(text, document.mDocument, &document.mStack);
}

bool XQJsonReader::parse(const std::string& text, rapidjson::Document& document) {
  return parseInto(text, document, static_cast<rapidjson::CrtAllocator*>(nullptr));
}

bool XQJsonReader::parse(const std::string& text, rapidjson::Document& document, int& errorCode) {
  return parseInto(text, document, static_cast<rapidjson::CrtAllocator*>(nullptr), &errorCode);
}

std::string XQJsonReader::write(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  XQJsonWriter writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

const rapidjson::Value* XQJsonReader::member(const rapidjson::Value& object, const char* key) {
  if (!object.IsObject()) {
    return nullptr;
  }
  auto it = object.FindMember(key);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

const rapidjson::Value* XQJsonReader::objectMember(const rapidjson::Value& object, const char* key) {
  const rapidjson::Value* value = member(object, key);
  return value != nullptr && value->IsObject() ? value : nullptr;
}

const rapidjson::Value* XQJsonReader::arrayMember(const rapidjson::Value& object, const char* key) {
  const rapidjson::Value* value = member(object, key);
  return value != nullptr && value->IsArray() ? value : nullptr;
}

bool XQJsonReader::getString(const rapidjson::Value& object, const char* key, std::string& out) {
  const rapidjson::Value* value = member(object, key);
  if (value == nullptr || !value->IsString()) {
    return false;
  }
  out = text(*value);
  return true;
}

bool XQJsonReader::getInt(const rapidjson::Value& object, const char* key, int32_t& out) {
  const rapidjson::Value* value = member(object, key);
  if (value == nullptr || !value->IsInt()) {
    return false;
  }
  out = value->GetInt();
  return true;
}

bool XQJsonReader::getInt64(const rapidjson::Value& object, const char* key, int64_t& out) {
  const rapidjson::Value* value = member(object, key);
  if (value == nullptr || !value->IsInt64()) {
    return false;
  }
  out = value->GetInt64();
  return true;
}

bool XQJsonReader::getUint64(const rapidjson::Value& object, const char* key, uint64_t& out) {
  const rapidjson::Value* value = member(object, key);
  if (value == nullptr || !value->IsUint64()) {
    return false;
  }
  out = value->GetUint64();
  return true;
}

bool XQJsonReader::getDouble(const rapidjson::Value& object, const char* key, double& out) {
  const rapidjson::Value* value = member(object, key);
  if (value == nullptr || !value->IsDouble()) {
    return false;
  }
  out = value->GetDouble();
  return true;
}

}  // namespace tenvik
