// The user defaults file: read once when made, written whole on every synchronize.
#include "api/platform/QuaroChatUserDefaults.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/XQAtomicFile.h"
#include "foundation/XQJsonReader.h"

namespace quaro {
namespace {

// Guards only the gStandard pointer; the values inside an instance are guarded by that instance's
// own mMutex.
std::mutex gStandardMutex;
// Never destroyed: a worker thread may still read or write a setting while the process exits.
std::shared_ptr<QuaroChatUserDefaults>& gStandard = *new std::shared_ptr<QuaroChatUserDefaults>;

}  // namespace

// Takes no lock, since no other thread can hold the object yet. A failed read or parse leaves
// mValues empty and is not reported to the caller.
QuaroChatUserDefaults::QuaroChatUserDefaults(const std::string& filePath) : mFilePath(filePath) {
  std::string text;
  if (tenvik::XQAtomicFile::read(mFilePath, text)) parse(text, mValues);
}

std::shared_ptr<QuaroChatUserDefaults> QuaroChatUserDefaults::standardUserDefaults() {
  std::lock_guard<std::mutex> guard(gStandardMutex);
  // Returns a copy of the pointer made under the lock, so the caller's instance stays alive even
  // if another thread replaces the standard one.
  return gStandard;
}

void QuaroChatUserDefaults::setStandardUserDefaults(std::shared_ptr<QuaroChatUserDefaults> defaults) {
  std::lock_guard<std::mutex> guard(gStandardMutex);
  // Replacing the instance does not synchronize the old one; changes it holds only in memory are
  // not written by this call.
  gStandard = std::move(defaults);
}

bool QuaroChatUserDefaults::parse(const std::string& text, std::map<std::string, Value>& values) {
  // Cleared before the checks, so a false return always leaves the map empty.
  values.clear();
  tenvik::XQJsonReader::Document document;
  if (!tenvik::XQJsonReader::parse(text, document) || !document.root().IsObject()) return false;
  for (const auto& member : document.root().GetObject()) {
    const std::string key = tenvik::XQJsonReader::text(member.name);
    if (member.value.IsString()) {
      // Assignment by key means a repeated member overwrites the value stored before it.
      values[key] = tenvik::XQJsonReader::text(member.value);
    } else if (member.value.IsBool()) {
      values[key] = member.value.GetBool();
    } else if (member.value.IsInt64()) {
      // Only whole numbers that fit 64 bits get here; 1.5, null, arrays and objects match no
      // branch. A skipped member also vanishes from the file at the next synchronize, which writes
      // only mValues.
      values[key] = static_cast<int64_t>(member.value.GetInt64());
    }
  }
  return true;
}

std::optional<std::string> QuaroChatUserDefaults::stringForKey(const std::string& key) const {
  std::lock_guard<std::mutex> guard(mMutex);
  const auto found = mValues.find(key);
  // The kind is tested before std::get, which would throw on a mismatch.
  if (found == mValues.end() || !std::holds_alternative<std::string>(found->second)) return std::nullopt;
  return std::get<std::string>(found->second);
}

bool QuaroChatUserDefaults::boolForKey(const std::string& key) const {
  std::lock_guard<std::mutex> guard(mMutex);
  const auto found = mValues.find(key);
  return found != mValues.end() && std::holds_alternative<bool>(found->second) && std::get<bool>(found->second);
}

int64_t QuaroChatUserDefaults::integerForKey(const std::string& key) const {
  std::lock_guard<std::mutex> guard(mMutex);
  const auto found = mValues.find(key);
  if (found == mValues.end() || !std::holds_alternative<int64_t>(found->second)) return 0;
  return std::get<int64_t>(found->second);
}

void QuaroChatUserDefaults::setBool(bool value, const std::string& key) {
  std::lock_guard<std::mutex> guard(mMutex);
  // Replaces a value of any kind: after setString("5") and then setBool(true) on one key,
  // stringForKey gives none and boolForKey gives true.
  mValues[key] = value;
}

void QuaroChatUserDefaults::setInteger(int64_t value, const std::string& key) {
  std::lock_guard<std::mutex> guard(mMutex);
  mValues[key] = value;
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
      // This text is the stored value and hides the outer text, which receives the finished JSON
      // after the loop.
      if (const auto* text = std::get_if<std::string>(&value)) {
        writer.String(text->data(), static_cast<rapidjson::SizeType>(text->size()));
      } else if (const auto* flag = std::get_if<bool>(&value)) {
        writer.Bool(*flag);
      } else {
        // Relies on Value having exactly three kinds; a fourth would land here and make std::get
        // throw, so it needs its own branch here and in parse.
        writer.Int64(std::get<int64_t>(value));
      }
    }
    writer.EndObject();
    text.assign(buffer.GetString(), buffer.GetSize());
  }
  // Mode 0600 limits the file to its owner. On failure mValues is unchanged, so a later call can
  // try again.
  return tenvik::XQAtomicFile::write(mFilePath, text, 0600);
}

}  // namespace quaro
