#pragma once
// Where the reporter (XQDataReport) hands its records: the network runtime's report service
// implements it and sends them to the analytics server.
#include "foundation/XQDataReportInterface.h"
#include "foundation/XQRequestReport.h"

namespace tenvik {

class IXQReportService {
 public:
  // Takes the record |property| of this start of the library.
  virtual void sendReportItem(const XQDataReportInterface::XQSysProperty& property) = 0;
  // Takes one closed, stamped |operation|.
  virtual void sendReportItem(const XQRequestReport::Operation& operation) = 0;

 protected:
  // Never deleted through this interface; the runtime owns the service.
  ~IXQReportService() = default;
};

}  // namespace tenvik
