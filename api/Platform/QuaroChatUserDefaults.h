#pragma once
// The user defaults of the public API: named text values kept in one JSON file in the work
// folder (an object of key to string). The client sets the standard instance at start-up; the
// API's classes write through it. A file that is missing or not such an object reads as empty.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quaro {

class QuaroChatUserDefaults {
 public:
  // Defaults kept in the file at |filePath|, loaded now.
  explicit QuaroChatUserDefaults(const std::string& filePath);
  QuaroChatUserDefaults(const QuaroChatUserDefaults&) = delete;
  QuaroChatUserDefaults& operator=(const QuaroChatUserDefaults&) = delete;

  // The standard instance; null until setStandardUserDefaults gives one.
  static std::shared_ptr<QuaroChatUserDefaults> standardUserDefaults();
  // Makes |defaults| (may be null) the standard instance.
  static void setStandardUserDefaults(std::shared_ptr<QuaroChatUserDefaults> defaults);

  // The text stored under |key|, or none.
  std::optional<std::string> stringForKey(const std::string& key) const;
  // Stores |value| under |key| in memory; synchronize() writes it.
  void setString(const std::string& value, const std::string& key);
  // Drops |key| in memory; synchronize() writes it.
  void removeObjectForKey(const std::string& key);
  // Writes every value to the file in one step (never a half-written file); false on failure.
  bool synchronize();

  // Parses the file text |text| into |values|; false (|values| left empty) when it is not a
  // JSON object; members that are not strings are skipped.
  static bool parse(const std::string& text, std::map<std::string, std::string>& values);

 private:
  const std::string mFilePath;
  mutable std::mutex mMutex;
  std::map<std::string, std::string> mValues;
};

}  // namespace quaro
