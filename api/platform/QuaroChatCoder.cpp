// The keyed archive and its JSON text form.
#include "api/platform/QuaroChatCoder.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/XQJsonReader.h"
#include "foundation/XQJsonWriter.h"

namespace quaro {
namespace {

// Reads the object |object| of an archive text into |coder|; false when it is not one.
bool readCoder(const rapidjson::Value& object, QuaroChatCoder& coder) {
  if (!object.IsObject()) return false;
  // A key that appears twice in the text is put twice, so its later value wins but keeps the
  // position of the first.
  for (const auto& member : object.GetObject()) {
    const std::string key = tenvik::XQJsonReader::text(member.name);
    const rapidjson::Value& tagged = member.value;
    // Each value is wrapped in an object whose single member names its kind, as in {"n":{"i":5}}.
    // A bare value, or a wrapper with no member or two, refuses the whole text.
    if (!tagged.IsObject() || tagged.MemberCount() != 1) return false;
    const auto& entry = *tagged.MemberBegin();
    const std::string kind = tenvik::XQJsonReader::text(entry.name);
    const rapidjson::Value& value = entry.value;
    // The number must fit 32 bits: {"i":3000000000} fails IsInt, matches no later branch and is
    // refused rather than cut down.
    if (kind == "i" && value.IsInt()) {
      coder.encodeInt32(value.GetInt(), key);
    } else if (kind == "d" && value.IsNumber()) {
      // IsNumber also accepts whole numbers, so {"d":2} reads as the double 2.0.
      coder.encodeDouble(value.GetDouble(), key);
    } else if (kind == "b" && value.IsBool()) {
      coder.encodeBool(value.GetBool(), key);
    } else if (kind == "s" && value.IsString()) {
      coder.encodeString(tenvik::XQJsonReader::text(value), key);
    } else if (kind == "o") {
      auto nested = std::make_shared<QuaroChatCoder>();
      // One bad entry at any depth fails every level above it. The entries already read stay in
      // the coder, which fromArchivedText then drops.
      if (!readCoder(value, *nested)) return false;
      coder.encodeObject(nested, key);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

void QuaroChatCoder::put(const std::string& key, Value value) {
  // A linear search keeps the encoding order that keys() and archivedText() give. Encoding a, b,
  // then a again leaves the order a, b with the new value under a, even when its kind differs.
  for (auto& [name, held] : mValues) {
    if (name == key) {
      held = std::move(value);
      return;
    }
  }
  mValues.emplace_back(key, std::move(value));
}

const QuaroChatCoder::Value* QuaroChatCoder::find(const std::string& key) const {
  for (const auto& [name, held] : mValues) {
    // The pointer leads into mValues, so it holds only until the next put, which may move the
    // entries.
    if (name == key) return &held;
  }
  return nullptr;
}

void QuaroChatCoder::encodeString(const std::optional<std::string>& value, const std::string& key) {
  // With none, a value encoded earlier under the key stays as it was.
  if (value) put(key, *value);
}

void QuaroChatCoder::encodeObject(const std::shared_ptr<QuaroChatCoder>& value, const std::string& key) {
  // The nested archive is shared, not copied: what is encoded into it later shows up here too.
  if (value) put(key, value);
}

int32_t QuaroChatCoder::decodeInt32(const std::string& key) const {
  const Value* value = find(key);
  // Kinds are not converted: an integer 5 read through decodeDouble gives 0.0, and a double read
  // here gives 0.
  return value && std::holds_alternative<int32_t>(*value) ? std::get<int32_t>(*value) : 0;
}

double QuaroChatCoder::decodeDouble(const std::string& key) const {
  const Value* value = find(key);
  return value && std::holds_alternative<double>(*value) ? std::get<double>(*value) : 0.0;
}

bool QuaroChatCoder::decodeBool(const std::string& key) const {
  const Value* value = find(key);
  return value && std::holds_alternative<bool>(*value) && std::get<bool>(*value);
}

std::optional<std::string> QuaroChatCoder::decodeString(const std::string& key) const {
  const Value* value = find(key);
  if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
  return std::get<std::string>(*value);
}

std::shared_ptr<QuaroChatCoder> QuaroChatCoder::decodeObject(const std::string& key) const {
  const Value* value = find(key);
  if (!value || !std::holds_alternative<std::shared_ptr<QuaroChatCoder>>(*value)) return nullptr;
  return std::get<std::shared_ptr<QuaroChatCoder>>(*value);
}

std::vector<std::string> QuaroChatCoder::keys() const {
  std::vector<std::string> names;
  for (const auto& entry : mValues) names.push_back(entry.first);
  return names;
}

// Writes an archive as its JSON text.
struct QuaroChatCoderWriter {
  static void write(const QuaroChatCoder& coder, tenvik::XQJsonWriter& writer) {
    writer.StartObject();
    for (const auto& [key, value] : coder.mValues) {
      writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
      writer.StartObject();
      // The type held in the variant selects the writeValue overload, and each overload writes
      // exactly one tag and value. The tags must match those readCoder tests.
      std::visit([&](const auto& held) { writeValue(held, writer); }, value);
      writer.EndObject();
    }
    writer.EndObject();
  }
  static void writeValue(int32_t value, tenvik::XQJsonWriter& writer) {
    writer.Key("i");
    writer.Int(value);
  }
  static void writeValue(double value, tenvik::XQJsonWriter& writer) {
    writer.Key("d");
    tenvik::writeJsonDouble(writer, value);
  }
  static void writeValue(bool value, tenvik::XQJsonWriter& writer) {
    writer.Key("b");
    writer.Bool(value);
  }
  static void writeValue(const std::string& value, tenvik::XQJsonWriter& writer) {
    writer.Key("s");
    tenvik::writeJsonString(writer, value);
  }
  static void writeValue(const std::shared_ptr<QuaroChatCoder>& value, tenvik::XQJsonWriter& writer) {
    writer.Key("o");
    // The pointer is never null, since encodeObject is the only way in and drops null. Nested
    // archives recurse through write.
    write(*value, writer);
  }
};

std::string QuaroChatCoder::archivedText() const {
  rapidjson::StringBuffer buffer;
  tenvik::XQJsonWriter writer(buffer);
  QuaroChatCoderWriter::write(*this, writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::shared_ptr<QuaroChatCoder> QuaroChatCoder::fromArchivedText(const std::string& text) {
  tenvik::XQJsonReader::Document document;
  if (!tenvik::XQJsonReader::parse(text, document)) return nullptr;
  auto coder = std::make_shared<QuaroChatCoder>();
  // A text whose root is not an object, such as [], gives null, while {} gives an empty archive.
  if (!readCoder(document.root(), *coder)) return nullptr;
  return coder;
}

}  // namespace quaro
