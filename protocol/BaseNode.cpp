/*
 * Collects the pieces a wrapper writes into text_ and hands out the finished line. A value or a
 * closing bracket is written with a trailing ", ", and the next closing bracket or toString takes
 * the last one off again, so separators stand between items.
 */
#include "protocol/BaseNode.h"

#include <cstdio>

namespace tenvik::protocol {

std::string BaseNode::toString() {
  removeLastComma();
  std::string out;
  out.swap(text_);
  return out;
}

void BaseNode::endObj() {
  removeLastComma();
  text_ += " }, ";
}

void BaseNode::endArray() {
  removeLastComma();
  text_ += " ], ";
}

void BaseNode::setProperty(const std::string& name) {
  text_ += name;
  text_ += " : ";
}

void BaseNode::setValue(const std::string& value) {
  text_ += value;
  text_ += ", ";
}

void BaseNode::setValue(const char* value) { setValue(std::string(value ? value : "")); }

void BaseNode::setValue(bool value) { setValue(value ? "true" : "false"); }

void BaseNode::setValue(int value) { setValue(std::to_string(value)); }

void BaseNode::setEnumValue(const char* name, int number) {
  if (name) {
    setValue(name);
  } else {
    setValue(number);
  }
}

void BaseNode::setValue(long long value) { setValue(std::to_string(value)); }

void BaseNode::setValue(unsigned long long value) { setValue(std::to_string(value)); }

void BaseNode::setValue(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  setValue(std::string(buffer));
}

void BaseNode::removeLastComma() {
  // The comma of a trailing ", " is second from the end, so two characters go: "{ a : 1, " becomes
  // "{ a : 1".
  if (text_.size() >= 3 && text_[text_.size() - 2] == ',') text_.resize(text_.size() - 2);
}

}  // namespace tenvik::protocol
