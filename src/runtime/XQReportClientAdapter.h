#pragma once
// The runtime's report client over the transport library's: packets, configuration and
// callbacks are carried across field by field.
#include <memory>

#include "src/runtime/XQReportClientInterface.h"

namespace tenvik {

// Makes the transport library's report client for |context|; null without a transport factory.
std::unique_ptr<XQReportClientInterface> makeTransportReportClient(const XQReportClientContext& context);

}  // namespace tenvik
