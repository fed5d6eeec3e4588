#include "src/utils/XQJsonReader.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "src/utils/XQJsonWriter.h"

namespace tenvik {
namespace {

// Iterative, so the parser's own stack never grows with the nesting; full precision, so that
// every double reads back as exactly the value its shortest text was written from.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;

using ValueDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>,
                                                rapidjson::MemoryPoolAllocator<>>;

// Hands the parser's events on to the document and ends the parse as soon as objects and
// arrays nest deeper than XQJsonReader::kMaxDepth.
class DepthLimitedHandler {
 public:
  explicit DepthLimitedHandler(ValueDocument& document) : mDocument(document) {}

  bool Null() { return mDocument.Null(); }
  bool Bool(bool value) { return mDocument.Bool(value); }
  bool Int(int value) { return mDocument.Int(value); }
  bool Uint(unsigned value) { return mDocument.Uint(value); }
  bool Int64(int64_t value) { return mDocument.Int64(value); }
  bool Uint64(uint64_t value) { return mDocument.Uint64(value); }
  bool Double(double value) { return mDocument.Double(value); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
    return mDocument.RawNumber(text, length, copy);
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

  ValueDocument& mDocument;
  unsigned mDepth = 0;
};

constexpr size_t kLongestExponent = 9;  // significant digits

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a number in |text| has an exponent of more than nine significant digits. RapidJSON's
// number reader adds such an exponent to the count of fraction digits in a plain int, which
// overflows; no text of ours holds such a number, so the text is refused before it is parsed.
bool hasOversizedExponent(const std::string& text) {
  const size_t size = text.size();
  bool inString = false;
  for (size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != 'e' && c != 'E') {
      continue;
    }
    size_t next = i + 1;
    if (next < size && (text[next] == '+' || text[next] == '-')) ++next;
    while (next < size && text[next] == '0') ++next;
    size_t digits = 0;
    for (; next < size && isDigit(text[next]); ++next) ++digits;
    if (digits > kLongestExponent) {
      return true;
    }
  }
  return false;
}

// A quick test that lets almost every text skip the scan above: an oversized exponent needs a
// run of more than nine digits right after an "e" (and a sign). Such a run covers one of every
// ten positions, so only those are looked at first.
bool mayHaveOversizedExponent(const std::string& text) {
  constexpr size_t kRun = kLongestExponent + 1;
  const size_t size = text.size();
  for (size_t i = kRun - 1; i < size; i += kRun) {
    if (!isDigit(text[i])) {
      continue;
    }
    size_t begin = i;
    while (begin > 0 && isDigit(text[begin - 1])) --begin;
    size_t end = i + 1;
    while (end < size && isDigit(text[end])) ++end;
    size_t before = begin;
    if (before > 0 && (text[before - 1] == '+' || text[before - 1] == '-')) --before;
    if (end - begin >= kRun && before > 0 && (text[before - 1] == 'e' || text[before - 1] == 'E')) {
      return true;
    }
    i = end - 1;  // the next run to find starts after this one
  }
  return false;
}

}  // namespace

XQJsonReader::Document::Document()
    : mValues(mValueBuffer, sizeof(mValueBuffer)),
      mStack(mStackBuffer, sizeof(mStackBuffer)),
      mDocument(&mValues, 1024, &mStack) {}

bool XQJsonReader::parse(const std::string& text, Document& document) {
  if (mayHaveOversizedExponent(text) && hasOversizedExponent(text)) {
    return false;
  }
  bool parsed = false;
  auto generator = [&text, &parsed, &document](ValueDocument& target) {
    rapidjson::MemoryStream stream(text.data(), text.size());
    DepthLimitedHandler handler(target);
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, Document::Allocator> reader(
        &document.mStack);
    // The stream reads a zero byte like the end of the text; the parse must have reached the
    // real end, so that a zero byte after the value counts as trailing garbage.
    parsed = !reader.Parse<kParseFlags>(stream, handler).IsError() && stream.Tell() == text.size();
    return parsed;
  };
  document.mDocument.Populate(generator);
  return parsed;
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
