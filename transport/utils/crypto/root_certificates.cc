#include "transport/utils/crypto/root_certificates.h"

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "transport/utils/crypto/certificate.h"

namespace quaro::utils::crypto::internal {
namespace {

// Where Debian's ca-certificates keeps the Mozilla roots, one PEM file each.
constexpr const char* kSystemRootFolders[] = {"/usr/share/ca-certificates/mozilla/", "/etc/ssl/certs/"};

// The first PEM certificate block of |text|, every line ended by a line feed.
std::string FirstPemBlock(const std::string& text) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  const size_t begin = text.find(kBegin);
  const size_t end = begin == std::string::npos ? begin : text.find(kEnd, begin);
  if (end == std::string::npos) return {};
  std::string block;
  std::istringstream lines(text.substr(begin, end + kEnd.size() - begin));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) block += line + "\n";
  }
  return block;
}

std::string LoadSystemRoot(const char* file_stem) {
  for (const char* folder : kSystemRootFolders) {
    for (const char* extension : {".crt", ".pem"}) {
      std::ifstream in(std::string(folder) + file_stem + extension, std::ios::binary);
      if (!in) continue;
      std::ostringstream content;
      content << in.rdbuf();
      std::string block = FirstPemBlock(content.str());
      if (!block.empty()) return block;
    }
  }
  return {};
}

// The on-premises root and the joined text depend on a setting; every text handed out is kept
// (never freed) so that pointers given to callers stay valid after a change.
struct MutableRoots {
  std::mutex mutex;
  std::deque<std::string> texts{std::string()};
  const std::string* on_premises = &texts.front();
  const std::string* all = nullptr;
};

MutableRoots& Mutable() {
  static MutableRoots roots;
  return roots;
}

}  // namespace

const char* GoDaddyRootG2() {
  static const std::string text = LoadSystemRoot("Go_Daddy_Class_2_CA");
  return text.c_str();
}

const char* DigiCertGlobalRootCA() {
  static const std::string text = LoadSystemRoot("DigiCert_Global_Root_CA");
  return text.c_str();
}

const char* DigiCertGlobalRootG2() {
  static const std::string text = LoadSystemRoot("DigiCert_Global_Root_G2");
  return text.c_str();
}

const char* AAACertificateServicesRootCA() {
  static const std::string text = LoadSystemRoot("Comodo_AAA_Services_root");
  return text.c_str();
}

const char* GlobalSignRootCAR3() {
  static const std::string text = LoadSystemRoot("GlobalSign_Root_CA_-_R3");
  return text.c_str();
}

const char* OnPremisesRootCA() {
  MutableRoots& roots = Mutable();
  std::lock_guard lock(roots.mutex);
  return roots.on_premises->c_str();
}

const char* AllRootCa() {
  MutableRoots& roots = Mutable();
  std::lock_guard lock(roots.mutex);
  if (roots.all == nullptr) {
    roots.all = &roots.texts.emplace_back(std::string(GoDaddyRootG2()) + DigiCertGlobalRootCA() +
                                          *roots.on_premises + AAACertificateServicesRootCA() +
                                          DigiCertGlobalRootG2() + GlobalSignRootCAR3());
  }
  return roots.all->c_str();
}

bool SetOnPremisesRootCA(const std::string& pem) {
  std::string block;
  if (!pem.empty()) {
    block = FirstPemBlock(pem);
    if (block.empty() || !Certificate::CreateFromPemContent(block)) return false;
  }
  MutableRoots& roots = Mutable();
  std::lock_guard lock(roots.mutex);
  if (*roots.on_premises == block) return true;
  roots.on_premises = &roots.texts.emplace_back(std::move(block));
  roots.all = nullptr;
  return true;
}

}  // namespace quaro::utils::crypto::internal
