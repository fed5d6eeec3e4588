#pragma once
// The user defaults of the public API: named values (text, booleans, integers) kept in one JSON
// file in the work folder, an object of key to value. The client sets the standard instance at
// start-up; the API's classes write through it. A file that is missing or not such an object
// reads as empty. No secret is ever stored here.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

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

  using Value = std::variant<std::string, bool, int64_t>;

  // The text stored under |key|, or none (also when the key holds another kind).
  std::optional<std::string> stringForKey(const std::string& key) const;
  // The boolean under |key|; false when missing or of another kind.
  bool boolForKey(const std::string& key) const;
  // The integer under |key|; 0 when missing or of another kind.
  int64_t integerForKey(const std::string& key) const;
  // Stores |value| under |key| in memory; synchronize() writes it.
  void setString(const std::string& value, const std::string& key);
  void setBool(bool value, const std::string& key);
  void setInteger(int64_t value, const std::string& key);
  // Drops |key| in memory; synchronize() writes it.
  void removeObjectForKey(const std::string& key);
  // Writes every value to the file in one step (never a half-written file); false on failure.
  bool synchronize();

  // Parses the file text |text| into |values|; false (|values| left empty) when it is not a
  // JSON object; members that are not strings, booleans or integers are skipped.
  static bool parse(const std::string& text, std::map<std::string, Value>& values);

 private:
  const std::string mFilePath;
  mutable std::mutex mMutex;
  std::map<std::string, Value> mValues;
};

}  // namespace quaro
