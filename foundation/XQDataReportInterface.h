#pragma once
// The record of one start of the library that the reporter (XQDataReport) keeps and hands to
// the report service once per start.
#include <cstdint>
#include <string>

namespace tenvik {

struct XQDataReportInterface {
  struct XQSysProperty {
    std::string appkey;
    std::string sdkServiceId;  // random id of this start
    std::string sdkVersion;
    int32_t sdkProduct = 0;
    int32_t os = 0;   // report OS code (XQDataReport::OsMapping)
    int32_t net = 0;  // network type code current now
    std::string did;
    std::string osVersion;
    std::string deviceId;  // the install id
    int64_t lts = 0;       // ms since the epoch when the reporter was wired
  };
};

}  // namespace tenvik
