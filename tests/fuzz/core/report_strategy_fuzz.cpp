// Sampling strategy texts from the monitor server and the local record: no input may crash the
// reporter when it applies a text or writes it as the local record (no work folder is set, so
// nothing reaches the disk).
#include <cstdint>
#include <string>

#include "foundation/XQDataReport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tenvik::XQDataReport* report = tenvik::XQDataReport::get_instance();
  report->setConfigContent(text);
  report->setLocalConfig({0, 0, text});
  report->setEnableServer(true);
  return 0;
}
