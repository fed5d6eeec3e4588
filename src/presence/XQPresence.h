#pragma once
// The presence of one publisher as the service reports it: a status number per device, a free
// text, the time of the last change and the expiry of the subscription. Built once by the
// presence manager's reader, then only read; shared by std::shared_ptr.
#include <cstdint>
#include <map>
#include <string>

namespace tenvik {

class XQPresence {
 public:
  // The presence of |publisher| with no device status, an empty text and zero times.
  explicit XQPresence(const std::string& publisher) : mPublisher(publisher) {}
  virtual ~XQPresence() = default;

  const std::string& publisher() const { return mPublisher; }
  // A copy of the device-name to status-number map, ordered by device name.
  std::map<std::string, int> getStatusList() const { return mStatusList; }
  void setStatusList(const std::map<std::string, int>& statusList) { mStatusList = statusList; }
  const std::string& ext() const { return mExt; }
  void setExt(const std::string& ext) { mExt = ext; }
  int64_t lastTime() const { return mLastTime; }
  void setLastTime(int64_t lastTime) { mLastTime = lastTime; }
  int64_t expiry() const { return mExpiry; }
  void setExpiry(int64_t expiry) { mExpiry = expiry; }

 private:
  std::string mPublisher;
  std::map<std::string, int> mStatusList;
  std::string mExt;
  int64_t mLastTime = 0;
  int64_t mExpiry = 0;
};

}  // namespace tenvik
