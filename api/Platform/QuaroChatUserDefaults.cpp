// The user defaults file: read once when made, written whole on every synchronize.
#include "api/Platform/QuaroChatUserDefaults.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/utils/XQAtomicFile.h"
#include "src/utils/XQJsonReader.h"

namespace quaro {
namespace {

std::mutex gStandardMutex;
std::shared_ptr<QuaroChatUserDefaults> gStandard;

}  // namespace

QuaroChatUserDefaults::QuaroChatUserDefaults(const std::string& filePath) : mFilePath(filePath) {
  std::string text;
  if (tenvik::XQAtomicFile::read(mFilePath, text)) parse(text, mValues);
}

std::shared_ptr<QuaroChatUserDefaults> QuaroChatUserDefaults::standardUserDefaults() {
  std::lock_guard<std::mutex> guard(gStandardMutex);
  return gStandard;
}

void QuaroChatUserDefaults::setStandardUserDefaults(std::shared_ptr<QuaroChatUserDefaults> defaults) {
  std::lock_guard<std::mutex> guard(gStandardMutex);
  gStandard = std::move(defaults);
}

bool QuaroChatUserDefaults::parse(const std::string& text, std::map<std::string, std::string>& values) {
  values.clear();
  tenvik::XQJsonReader::Document document;
  if (!tenvik::XQJsonReader::parse(text, document) || !document.root().IsObject()) return false;
  for (const auto& member : document.root().GetObject()) {
    if (member.value.IsString()) {
      values[tenvik::XQJsonReader::text(member.name)] = tenvik::XQJsonReader::text(member.value);
    }
  }
  return true;
}

std::optional<std::string> QuaroChatUserDefaults::stringForKey(const std::string& key) const {
  std::lock_guard<std::mutex> guard(mMutex);
  const auto found = mValues.find(key);
  if (found == mValues.end()) return std::nullopt;
  return found->second;
}

void QuaroChatUserDefaults::setString(const std::string& value, const std::string& key) {
  std::lock_guard<std::mutex> guard(mMutex);
  mValues[key] = value;
}

void QuaroChatUserDefaults::removeObjectForKey(const std::string& key) {
  std::lock_guard<std::mutex> guard(mMutex);
  mValues.erase(key);
}

bool QuaroChatUserDefaults::synchronize() {
  // The lock covers the write too, so two synchronizes never land out of order.
  std::lock_guard<std::mutex> guard(mMutex);
  std::string text;
  {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& [key, value] : mValues) {
      writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
      writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    writer.EndObject();
    text.assign(buffer.GetString(), buffer.GetSize());
  }
  return tenvik::XQAtomicFile::write(mFilePath, text, 0600);
}

}  // namespace quaro
