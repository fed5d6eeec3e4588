#pragma once
// The pin state of a message as the core reports it: who pinned (or unpinned) it and when.
#include <cstdint>
#include <string>

namespace quarochat {

class QuaroChatMessagePinInfo {
 public:
  QuaroChatMessagePinInfo() = default;

  // The user who pinned or unpinned the message.
  const std::string& operatorId() const { return mOperatorId; }
  void setOperatorId(const std::string& operatorId) { mOperatorId = operatorId; }
  // The time of the pin operation as the core reports it.
  int64_t pinTime() const { return mPinTime; }
  void setPinTime(int64_t pinTime) { mPinTime = pinTime; }

 private:
  std::string mOperatorId;
  int64_t mPinTime = 0;
};

}  // namespace quarochat
