#pragma once
// What the reporter (XQDataReport) reads of the configuration manager: the options of this
// start, the work folder, the monitor host and the server configuration's access channels. The
// network runtime's configuration manager implements it.
#include <optional>
#include <string>

namespace tenvik {

class XQReportConfigInterface {
 public:
  // The option values the reporter stamps on its records.
  struct ChatConfigs {
    std::string appKey;
    int osType = 2;  // XQChatConfigs::OSType
    std::string osVersion;
    std::string installId;
    std::string deviceId;
    std::string serviceId;  // random id made at each start
  };

  virtual ~XQReportConfigInterface() = default;

  // A copy of the option values the reporter reads.
  virtual ChatConfigs reportChatConfigs() const = 0;
  // The work folder of the options.
  virtual std::string workPath() const = 0;
  // The SDK version text of the options, or the protocol version when they hold none.
  virtual std::string sdkVersion() const = 0;
  // The URL of the current monitor host, empty when the server configuration has none.
  virtual std::string monitorBaseUrl() const = 0;
  // The channel name the server configuration records for |host| (empty when none); no value
  // when there is no server configuration (DNS manager) yet.
  virtual std::optional<std::string> getUrlChannel(const std::string& host) const = 0;
};

}  // namespace tenvik
