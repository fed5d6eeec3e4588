#pragma once
// A loopback REST file store for tests, benchmarks and the example programs: whole uploads of a
// multipart "file" to <org>/<app>/chatfiles, uploads in parts under
// <org>/<app>/sdk/chatfiles/part-upload (start, part, list, completion, abort), downloads of a
// stored file with its share secret, byte ranges and thumbnails. It answers from its own state,
// which a test fills or inspects, and can inject one-off faults (a failing part, a cut-off or
// HTML download). Either it runs its own HTTP server (start/port/stop) or another loopback REST
// server hands it the requests it does not answer itself (answer).
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TestHttpServer.h"

namespace tenvik::test {

class LoopbackFileStore {
 public:
  struct Options {
    // The first two path segments of every file-store URL.
    std::string org = "org";
    std::string app = "app";
    // The part size the start request announces ("part_lower_limit").
    int64_t partLowerLimit = 5242880;
    // The largest file accepted in parts ("file_upper_limit").
    int64_t fileUpperLimit = int64_t{2} * 1024 * 1024 * 1024;
    // The largest whole upload; a larger one is answered 413.
    int64_t wholeUploadLimit = int64_t{1} * 1024 * 1024 * 1024;
    // The most uploaded files kept (0: all); the oldest upload goes first, files a test put
    // there itself stay.
    size_t maxUploadedFiles = 0;
  };

  // Faults a test can ask for, each used up by the request it hits.
  enum class DownloadFault {
    kCutOff,     // the status line and half the file, then the connection closes
    kHtmlPage,   // 200 with an HTML error page instead of the file
    kNotFound,   // 404 "file may not exists"
  };

  // What the store has seen, for tests to check.
  struct Stats {
    int wholeUploads = 0;
    int startRequests = 0;
    std::vector<int> partsReceived;  // part numbers of accepted part uploads, in arrival order
    int completions = 0;
    int aborts = 0;
    int downloads = 0;  // answered with file bytes (whole or a range)
    int thumbnailDownloads = 0;
  };

  LoopbackFileStore();
  explicit LoopbackFileStore(Options options);
  ~LoopbackFileStore();
  LoopbackFileStore(const LoopbackFileStore&) = delete;
  LoopbackFileStore& operator=(const LoopbackFileStore&) = delete;

  // Starts an HTTP server of its own on an ephemeral port of 127.0.0.1; false when it cannot.
  bool start();
  // Stops that server (the stored files stay).
  void stop();
  // The port of the own server; 0 when not started.
  uint16_t port() const;
  // "http://127.0.0.1:<port>" of the own server; empty when not started.
  std::string baseUrl() const;
  // The REST base with the application path: baseUrl() + "/<org>/<app>".
  std::string appUrl() const;

  // The answer to |request| when it is a file-store request, else none (so a server that
  // answers other REST requests can hand these on). Runs on the calling server's thread.
  std::optional<TestHttpReply> answer(const TestHttpRequest& request);

  // ---- State a test sets up or reads ----

  // Stores |bytes| as a file with share secret |secret| and returns its uuid.
  std::string putFile(const std::string& bytes, const std::string& secret);
  // The bytes of the stored file |uuid|; none when there is no such file.
  std::optional<std::string> file(const std::string& uuid) const;
  // Serves |bytes| as the thumbnail of the file |uuid|.
  void setThumbnail(const std::string& uuid, const std::string& bytes);
  // The next upload of part |partNumber| (any upload) is answered 500.
  void failPartOnce(int partNumber);
  // The next download of |uuid| (empty: any file) not yet given a fault meets |fault|.
  void setDownloadFault(const std::string& uuid, DownloadFault fault);
  // The next download of |uuid| (of its thumbnail when |thumbnail|) is held until the server that
  // serves it is told TestHttpServer::release(|name|).
  void holdDownload(const std::string& uuid, bool thumbnail, const std::string& name);
  // Forgets the open upload |uuid| (as when it expired on the server); later requests get 400.
  void dropUpload(const std::string& uuid);
  // The uuids of the files stored so far, in creation order.
  std::vector<std::string> fileIds() const;
  Stats stats() const;

 private:
  struct StoredFile {
    std::shared_ptr<const std::string> bytes;
    std::string secret;
    int thumbnailWidth = 0;
    int thumbnailHeight = 0;
    std::shared_ptr<const std::string> thumbnail;
    bool uploaded = false;
  };
  struct OpenUpload {
    std::map<int, std::string> parts;
  };

  TestHttpReply uploadWhole(const TestHttpRequest& request);
  TestHttpReply download(const TestHttpRequest& request, const std::string& uuid);
  std::optional<TestHttpReply> partUpload(const TestHttpRequest& request, const std::string& rest);
  std::string newUuidLocked();
  std::string newSecretLocked();
  std::string fileUriLocked(const TestHttpRequest& request) const;
  std::string storeLocked(std::string bytes, const TestHttpRequest& request);

  Options options_;
  std::unique_ptr<TestHttpServer> server_;
  mutable std::mutex mutex_;
  uint64_t counter_ = 0;
  std::map<std::string, StoredFile> files_;
  std::vector<std::string> order_;
  std::map<std::string, OpenUpload> uploads_;
  std::multiset<int> failingParts_;
  std::map<std::string, std::deque<DownloadFault>> downloadFaults_;
  std::map<std::pair<std::string, bool>, std::string> heldDownloads_;  // (uuid, thumbnail) -> name
  Stats stats_;
};

}  // namespace tenvik::test
