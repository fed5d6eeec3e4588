// Server configurations ("server.json" from the access point, an HTTP(S) configuration server or
// the cache file), read here through the cache file: no input may crash the parser, and whatever
// configuration it leaves behind, choosing hosts of every kind, building the base and download
// URLs and shuffling the lists stay safe.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/XQConstants.h"
#include "foundation/XQLog.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQDNSManager.h"

namespace {

struct Setup {
  std::string work;
  tenvik::XQConfigManager* manager = nullptr;
};

// One manager for the whole run over a work folder of its own, its cached configuration in date
// so that no host choice below downloads.
Setup& setup() {
  static Setup made = [] {
    Setup s;
    char folder[] = "/tmp/xq_server_config_fuzz_XXXXXX";
    s.work = mkdtemp(folder) ? folder : ".";
    static std::string removed = s.work;
    std::atexit([] {
      std::error_code ignored;
      if (removed != ".") std::filesystem::remove_all(removed, ignored);
    });
    tenvik::XQLog::getInstance(tenvik::XQLog::kSdkLog)->setLogPath(s.work);
    tenvik::XQLog::getInstance(tenvik::XQLog::kMessageLog)->setLogPath(s.work);
    auto options = std::make_shared<tenvik::XQChatConfigs>("", s.work, "org#app", "", 0);
    s.manager = new tenvik::XQConfigManager(nullptr, std::make_shared<tenvik::XQPathUtil>(s.work, "", ""), nullptr);
    s.manager->init(options);
    s.manager->setConfig("dns_time", std::string("9000000000000"), tenvik::CONFIG_FILE);
    std::ofstream(s.work + "/server.json") << R"({"plexo-im": {}})";
    s.manager->getDnsManager()->checkDNS();
    return s;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& s = setup();
  std::ofstream(s.work + "/server.json", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  tenvik::XQDNSManager& dns = *s.manager->getDnsManager();
  dns.getDnsListFromLocal();
  for (int type = 0; type < tenvik::XQDNSManager::kHostTypeCount; ++type) {
    tenvik::XQDNSManager::Host host;
    for (int position = -1; position < 4; ++position) dns.getHost(type, host, position);
    dns.getCurrentHost(type, host, false);
    dns.getHostWithPriority(1, type, host, false);
    dns.getUrlChannel(host.address() + ":" + std::to_string(host.port));
  }
  tenvik::XQDNSManager::Host rest;
  dns.getHttpsRestHost(rest, true, false);
  dns.getHttpsHostWithPriority(rest, 1, false);
  s.manager->restBaseUrl(true, false);
  s.manager->monitorBaseUrl();
  dns.buildUrl(false);
  dns.buildUrl(true);
  dns.randomOffer();
  return 0;
}
