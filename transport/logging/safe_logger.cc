/*
 * Collects a line's text and logs it from the destructor, passed as an argument so that percent
 * signs in it stay plain text.
 */
#include "transport/logging/safe_logger.h"

namespace quaro::logging {

SafeLogger::SafeLogger(const char* /*file*/, int /*line*/, Severity severity)
    : severity_(severity) {}

SafeLogger::SafeLogger(Severity severity) : severity_(severity) {}

SafeLogger::~SafeLogger() { Log(severity_, "%s", stream_.str().c_str()); }

}  // namespace quaro::logging
