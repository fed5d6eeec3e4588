#include "foundation/XQUtil.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQTimeUtil.h"

namespace tenvik {

std::atomic<int> mUUIDIndex{0};

namespace {

// The text libzip gives for an error code from zip_open.
std::string zipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// An empty archive: the end-of-central-directory record alone. libzip writes no file for an
// archive without entries.
bool writeEmptyZip(const std::string& path) {
  static constexpr unsigned char kEmpty[22] = {'P', 'K', 5, 6};
  // Made private before it is written, where the file system lets the mode change.
  XQPathUtil::preparePrivateFileForWriter(path);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(kEmpty, 1, sizeof kEmpty, file) == sizeof kEmpty;
  return std::fclose(file) == 0 && written;
}

}  // namespace

int XQUtil::getRandom(int n) {
  if (n <= 0) return 0;
  std::srand(static_cast<unsigned>(XQTimeUtil::microTimestamp() & 0xffffffff));
  return std::rand() % n;
}

std::string XQUtil::getCallUUID() {
  const int index = mUUIDIndex.fetch_add(1);
  return XQTimeUtil::strTimestamp() + "-" + std::to_string(index);
}

std::vector<std::string> XQUtil::parseDns(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* results = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &results);
  if (rc != 0) {
    XQLog::error() << "Failed to get address info: " << gai_strerror(rc);
    return {};
  }
  std::vector<std::string> addresses;
  for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    if (ai->ai_family == AF_INET) {
      address = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      address = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    }
    if (address != nullptr && inet_ntop(ai->ai_family, address, text, sizeof text) != nullptr) {
      addresses.emplace_back(text);
    }
  }
  freeaddrinfo(results);
  return addresses;
}

bool XQUtil::isIP(const std::string& text) {
  // Four numbers of one to three digits, each at most 255, joined by dots: exactly what the
  // pattern ((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)
  // accepts as a whole text.
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    int value = 0;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
  }
  return pos == text.size();
}

namespace {

// Ends an archive whose filling stopped at a failure: the entries added so far are written; the
// failure itself is reported by the caller.
void closeWithEntriesSoFar(zip_t* archive, const std::string& zipPath) {
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return;
  }
  if (std::filesystem::exists(zipPath)) XQPathUtil::makePrivate(zipPath);
}

}  // namespace

bool XQUtil::createZip(const std::string& zipPath, const std::vector<std::string>& files) {
  int openError = 0;
  zip_t* archive = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &openError);
  if (archive == nullptr) {
    XQLog::error() << "Failed to create zip file: " << zipErrorText(openError);
    return false;
  }
  for (const std::string& path : files) {
    const size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    zip_source_t* source = zip_source_file(archive, path.c_str(), 0, -1);
    if (source == nullptr) {
      XQLog::error() << "Failed to create zip source:" << zip_strerror(archive);
      closeWithEntriesSoFar(archive, zipPath);
      return false;
    }
    if (zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      XQLog::error() << "Failed to add file to zip:" << zip_strerror(archive);
      zip_source_free(source);
      closeWithEntriesSoFar(archive, zipPath);
      return false;
    }
  }
  if (files.empty()) {
    zip_discard(archive);
    return writeEmptyZip(zipPath);
  }
  // The entries are read and the archive written only here: a failure means no usable archive.
  if (zip_close(archive) != 0) {
    XQLog::error() << "Failed to write zip file:" << zip_strerror(archive);
    zip_discard(archive);
    return false;
  }
  // libzip gives a new archive the umask's mode. The archive is whole whatever the narrowing
  // gives: a file system that keeps modes of its own does not make it a failure.
  if (!XQPathUtil::makePrivate(zipPath)) XQLog::warning() << "zip file could not be made private: " << zipPath;
  return true;
}

int XQUtil::getCPUArch() { return 6; }

}  // namespace tenvik
