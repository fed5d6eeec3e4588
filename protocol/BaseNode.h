#pragma once
// The base of every protocol wrapper: a text buffer and the writers with which a wrapper's
// toString renders itself as a one-line, JSON-like debug text for the logs (nothing parses it).
#include <string>

namespace tenvik::protocol {

class BaseNode {
 public:
  BaseNode() = default;
  // A copy or a move starts with its own empty buffer: the text is never part of the value.
  BaseNode(const BaseNode&) {}
  BaseNode& operator=(const BaseNode&) { return *this; }
  virtual ~BaseNode() = default;

  // Returns the text written so far without its trailing separator, and empties the buffer.
  virtual std::string toString();

 protected:
  void startObj() { text_ += "{ "; }
  void endObj();
  void startArray() { text_ += "[ "; }
  void endArray();
  // Writes the property `name` followed by " : ".
  void setProperty(const std::string& name);
  // Each setValue writes `value` as it is (no quotes, no escaping), then the separator ", ".
  void setValue(const std::string& value);
  void setValue(const char* value);
  void setValue(bool value);
  void setValue(int value);
  void setValue(long long value);
  void setValue(unsigned long long value);
  // Six significant digits, as a stream's default floating-point form.
  void setValue(double value);
  // Writes an enum value by its |name|, or by its |number| when the value has no name (null).
  void setEnumValue(const char* name, int number);
  // Removes the separator ", " after the last value written, when there is one.
  void removeLastComma();

 private:
  std::string text_;
};

}  // namespace tenvik::protocol
