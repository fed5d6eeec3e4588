/*
 * Answers file-store requests from memory: whole uploads, uploads in parts and downloads, with
 * faults and holds a test can queue up. A request comes in through the store's own server or
 * straight through answer(), which checks the path and the bearer header and passes it on to
 * uploadWhole(), partUpload() or download(). Both kinds of upload end in storeLocked(), which
 * gives the file a uuid and a share secret, and download() asks for both. One mutex guards the
 * files, open uploads, queued faults and counters; the methods whose names end in Locked expect
 * their caller to hold it.
 */
#include "tests/support/LoopbackFileStore.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tenvik::test {

namespace {

// Puts a backslash before quotes and backslashes and leaves every other character as it is. That
// is enough for the fixed descriptions this code passes in.
std::string fileStoreJsonEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Only the description is escaped; the error word goes into the JSON as it stands, so it must be
// free of quotes and backslashes.
TestHttpReply fileStoreError(int status, const std::string& error, const std::string& description) {
  return reply(status,
               R"({"error":")" + error + R"(","error_description":")" + fileStoreJsonEscape(description) + R"("})",
               {{"Content-Type", "application/json"}});
}

TestHttpReply fileStoreJson(const std::string& body) {
  return reply(200, body, {{"Content-Type", "application/json"}});
}

// The prefix with its space is 7 characters, so a header with nothing after it is refused. The
// token's value is not looked at.
bool fileStoreAuthorized(const TestHttpRequest& request) {
  const std::string value = request.header("Authorization").value_or("");
  return value.size() > 7 && value.compare(0, 7, "Bearer ") == 0;
}

// A missing header, text that does not start with a number and a value too large for int all give
// 0, which download() takes as "no thumbnail size asked for".
int fileStoreIntHeader(const TestHttpRequest& request, const std::string& name) {
  const auto value = request.header(name);
  if (!value) return 0;
  try {
    return std::stoi(*value);
  } catch (...) {
    return 0;
  }
}

// A PNG of |bytes| scaled down (nearest pixel) to fit |width| x |height|; none when |bytes| is
// not a PNG.
std::optional<std::string> fileStoreScaledPng(const std::string& bytes, int width, int height) {
  // libpng's simplified API wants the struct zeroed and its version set before the first call.
  png_image source{};
  source.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&source, bytes.data(), bytes.size())) return std::nullopt;
  // A header may claim any size: a picture larger than a photo's is not decoded.
  constexpr uint64_t kMostPixels = 64ull * 1024 * 1024;
  // One factor is widened to 64 bits so the product of two 32-bit sizes cannot wrap. The limit is
  // 67108864 pixels, so 8192 x 8192 still passes and the RGBA buffer stays within 256 MiB.
  if (uint64_t{source.width} * source.height > kMostPixels) {
    // The read has begun but will not be finished, so libpng's state has to be released here.
    png_image_free(&source);
    return std::nullopt;
  }
  // The format must be set before PNG_IMAGE_SIZE, which works out the buffer size from it. libpng
  // converts whatever the picture holds to 4 bytes a pixel.
  source.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(source));
  if (!png_image_finish_read(&source, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&source);
    return std::nullopt;
  }
  // The smaller ratio keeps the proportions, and the 1.0 keeps small pictures from being enlarged.
  // A 400 x 200 picture asked to fit 100 x 100 gets min(1, 0.25, 0.5) = 0.25 and becomes 100 x 50.
  const double scale = std::min({1.0, static_cast<double>(width) / source.width,
                                 static_cast<double>(height) / source.height});
  // A long thin picture could round down to nothing: 1000 x 2 at scale 0.1 has a height of 0.2,
  // which becomes 1 here.
  const int outWidth = std::max(1, static_cast<int>(source.width * scale));
  const int outHeight = std::max(1, static_cast<int>(source.height * scale));
  std::vector<unsigned char> scaled(static_cast<size_t>(outWidth) * outHeight * 4);
  for (int y = 0; y < outHeight; ++y) {
    // Maps an output row back to its source row; at scale 0.25 row 49 reads row 196. The cap keeps
    // rounding in the division from reaching past the last row.
    const int sy = std::min<int>(static_cast<int>(source.height) - 1, static_cast<int>(y / scale));
    for (int x = 0; x < outWidth; ++x) {
      const int sx = std::min<int>(static_cast<int>(source.width) - 1, static_cast<int>(x / scale));
      std::memcpy(&scaled[(static_cast<size_t>(y) * outWidth + x) * 4],
                  &pixels[(static_cast<size_t>(sy) * source.width + sx) * 4], 4);
    }
  }
  png_image target{};
  target.version = PNG_IMAGE_VERSION;
  target.width = static_cast<png_uint_32>(outWidth);
  target.height = static_cast<png_uint_32>(outHeight);
  target.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer the call only reports the size needed. The second call writes the PNG and sets
  // size to the bytes really written, which the string is then cut to.
  if (!png_image_write_to_memory(&target, nullptr, &size, 0, scaled.data(), 0, nullptr)) return std::nullopt;
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&target, out.data(), &size, 0, scaled.data(), 0, nullptr)) return std::nullopt;
  out.resize(size);
  return out;
}

// The answer to a "Range: bytes=a-b" (or "a-") request for |bytes|; none without a range.
std::optional<TestHttpReply> fileStoreRange(const TestHttpRequest& request, const std::string& bytes) {
  const auto range = request.header("Range");
  if (!range) return std::nullopt;
  const std::string prefix = "bytes=";
  const size_t dash = range->find('-');
  // The start must be given: "bytes=-500" has its dash right after the prefix and is answered 416,
  // as is any other unit or a value without a dash.
  if (range->compare(0, prefix.size(), prefix) != 0 || dash == std::string::npos || dash == prefix.size()) {
    return reply(416, "", {{"Content-Range", "bytes */" + std::to_string(bytes.size())}});
  }
  const int64_t total = static_cast<int64_t>(bytes.size());
  int64_t first = 0;
  int64_t last = total - 1;
  try {
    first = std::stoll(range->substr(prefix.size(), dash - prefix.size()));
    // The end is inclusive and cut to the last byte. For 1000 bytes, "bytes=900-1999" gives 900 to
    // 999, a body of 100 bytes; "bytes=900-" leaves the end at 999.
    if (dash + 1 < range->size()) last = std::min<int64_t>(last, std::stoll(range->substr(dash + 1)));
  } catch (...) {
    // A bound that is no number, or is too large, is turned into a start past the end, so the
    // check below answers 416.
    first = total;
  }
  // An empty file has no valid start, so each range of it ends here too.
  if (first < 0 || first >= total || last < first) {
    return reply(416, "", {{"Content-Range", "bytes */" + std::to_string(total)}});
  }
  return reply(206, bytes.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)),
               {{"Content-Type", "application/octet-stream"},
                {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                      std::to_string(total)}});
}

}  // namespace

LoopbackFileStore::LoopbackFileStore() : LoopbackFileStore(Options{}) {}

LoopbackFileStore::LoopbackFileStore(Options options) : options_(std::move(options)) {}

// The server has to go first: its responder uses the mutex and the maps, which are declared after
// server_ and would otherwise be destroyed before it.
LoopbackFileStore::~LoopbackFileStore() { stop(); }

// Calling it again while the server runs changes nothing. An exception from the server's
// constructor becomes false.
bool LoopbackFileStore::start() {
  if (server_) return true;
  try {
    server_ = std::make_unique<TestHttpServer>();
  } catch (...) {
    return false;
  }
  server_->setRecordBodies(false);
  // The responder keeps a pointer to this store. What answer() does not know becomes a 404 here,
  // while another server calling answer() gets none and can go on looking.
  server_->setResponder([this](const TestHttpRequest& request) {
    return answer(request).value_or(fileStoreError(404, "not_found", "no such resource"));
  });
  return true;
}

void LoopbackFileStore::stop() { server_.reset(); }

uint16_t LoopbackFileStore::port() const { return server_ ? server_->port() : 0; }

std::string LoopbackFileStore::baseUrl() const { return server_ ? server_->url("") : std::string(); }

std::string LoopbackFileStore::appUrl() const {
  return server_ ? baseUrl() + "/" + options_.org + "/" + options_.app : std::string();
}

std::optional<TestHttpReply> LoopbackFileStore::answer(const TestHttpRequest& request) {
  const std::string app = "/" + options_.org + "/" + options_.app;
  // Without a "?" find() gives npos and the whole uri is kept.
  std::string path = request.uri.substr(0, request.uri.find('?'));
  // This is a plain prefix test. With the default options "/org/application" passes it too, but
  // the leftover "lication" matches no endpoint below and ends as none.
  if (path.compare(0, app.size(), app) != 0) return std::nullopt;
  path = path.substr(app.size());
  const std::string files = "/chatfiles";
  const std::string parts = "/sdk/chatfiles/part-upload";
  if (path.compare(0, parts.size(), parts) == 0) {
    if (!fileStoreAuthorized(request)) return fileStoreError(401, "unauthorized", "token missing");
    return partUpload(request, path.substr(parts.size()));
  }
  if (path == files && request.method == "POST") {
    if (!fileStoreAuthorized(request)) return fileStoreError(401, "unauthorized", "token missing");
    return uploadWhole(request);
  }
  if (path.compare(0, files.size() + 1, files + "/") == 0 && request.method == "GET") {
    if (!fileStoreAuthorized(request)) return fileStoreError(401, "unauthorized", "token missing");
    return download(request, path.substr(files.size() + 1));
  }
  return std::nullopt;
}

TestHttpReply LoopbackFileStore::uploadWhole(const TestHttpRequest& request) {
  // The whole body is measured, multipart framing included, so a file just under the limit can
  // still be refused. A body of exactly the limit passes.
  if (static_cast<int64_t>(request.body.size()) > options_.wholeUploadLimit) {
    return fileStoreError(413, "too_large", "file too large");
  }
  for (TestHttpPart& part : request.parts()) {
    // The first part named "file" is stored and the rest are ignored.
    if (part.name != "file") continue;
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.wholeUploads;
    const std::string uuid = storeLocked(std::move(part.data), request);
    // Reading files_[uuid] after storing is sound: trimming takes the oldest uploads first and
    // keeps at least one, so the new file is still there. It is fetched from <uri>/<uuid> with the
    // share secret in a header.
    return fileStoreJson(R"({"uri":")" + fileUriLocked(request) + R"(","entities":[{"uuid":")" + uuid +
                         R"(","type":"chatfile","share-secret":")" + files_[uuid].secret + R"("}]})");
  }
  return fileStoreError(400, "bad_request", "no file part");
}

// State is read and used up under the lock, and the reply is built after it is released. The
// shared pointer keeps the bytes alive even if the file is dropped meanwhile.
TestHttpReply LoopbackFileStore::download(const TestHttpRequest& request, const std::string& uuid) {
  std::shared_ptr<const std::string> bytes;
  bool thumbnail = request.header("thumbnail").value_or("") == "true";
  std::optional<DownloadFault> fault;
  std::string holdUntil;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A hold is used up by the first request that matches it, also one refused below; only an
    // ordinary answer at the end carries it.
    if (auto held = heldDownloads_.find({uuid, thumbnail}); held != heldDownloads_.end()) {
      holdUntil = held->second;
      heldDownloads_.erase(held);
    }
    auto found = files_.find(uuid);
    if (found == files_.end()) return fileStoreError(404, "not_found", "file may not exists");
    if (request.header("share-secret").value_or("") != found->second.secret) {
      return fileStoreError(403, "forbidden", "share secret does not match");
    }
    // Faults queued for this very file come before those for any file, and one request uses up one
    // fault at most. A drained queue stays in the map, hence the test for empty.
    for (const std::string& key : {uuid, std::string()}) {
      auto hit = downloadFaults_.find(key);
      if (hit != downloadFaults_.end() && !hit->second.empty()) {
        fault = hit->second.front();
        hit->second.pop_front();
        break;
      }
    }
    StoredFile& stored = found->second;
    if (thumbnail) {
      // The thumbnail is scaled on first demand and kept. One given by setThumbnail() is already
      // there and wins; a file that is not a PNG gets none, and its full bytes are served.
      if (!stored.thumbnail && stored.thumbnailWidth > 0 && stored.thumbnailHeight > 0) {
        if (auto scaled = fileStoreScaledPng(*stored.bytes, stored.thumbnailWidth, stored.thumbnailHeight)) {
          stored.thumbnail = std::make_shared<const std::string>(std::move(*scaled));
        }
      }
      bytes = stored.thumbnail ? stored.thumbnail : stored.bytes;
      ++stats_.thumbnailDownloads;
    } else {
      bytes = stored.bytes;
    }
    // A cut-off download counts because file bytes were sent; the 404 and the HTML page do not.
    if (!fault || *fault == DownloadFault::kCutOff) ++stats_.downloads;
  }
  if (fault == DownloadFault::kNotFound) return fileStoreError(404, "not_found", "file may not exists");
  if (fault == DownloadFault::kHtmlPage) {
    return reply(200, "<!DOCTYPE html><html><body><h1>Service unavailable</h1></body></html>",
                 {{"Content-Type", "text/html"}});
  }
  if (fault == DownloadFault::kCutOff) {
    // Half is rounded down: of 1001 bytes 500 are sent before the connection drops.
    TestHttpReply cut = reply(200, bytes->substr(0, bytes->size() / 2), {{"Content-Type", "application/octet-stream"}});
    cut.drop = true;
    return cut;
  }
  TestHttpReply whole = reply(200, *bytes, {{"Content-Type", "application/octet-stream"}});
  if (auto ranged = fileStoreRange(request, *bytes)) whole = *ranged;
  // This must follow the range step, which replaces the whole reply and would lose the name.
  whole.holdUntil = holdUntil;
  return whole;
}

// An upload lives in uploads_ from the start request until it is completed, aborted or dropped.
// The lock is held throughout, so the iterator to it stays valid.
std::optional<TestHttpReply> LoopbackFileStore::partUpload(const TestHttpRequest& request, const std::string& rest) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (rest.empty() || rest == "/") {
    if (request.method != "POST") return std::nullopt;
    ++stats_.startRequests;
    const std::string uuid = newUuidLocked();
    // Naming the key creates the empty entry; being in the map is what makes an upload open.
    uploads_[uuid];
    return fileStoreJson(R"({"entities":[{"uuid":")" + uuid + R"(","part_lower_limit":)" +
                         std::to_string(options_.partLowerLimit) + R"(,"file_upper_limit":)" +
                         std::to_string(options_.fileUpperLimit) + "}]}");
  }
  std::string uuid = rest.substr(1);
  // The suffix "/parts" is 6 characters, and the strict comparison demands at least one character
  // of uuid before it.
  const bool listing = uuid.size() > 6 && uuid.compare(uuid.size() - 6, 6, "/parts") == 0;
  if (listing) uuid.resize(uuid.size() - 6);
  auto open = uploads_.find(uuid);
  if (open == uploads_.end()) return fileStoreError(400, "bad_request", "upload not found");
  if (listing && request.method == "GET") {
    std::string list;
    for (const auto& [number, bytes] : open->second.parts) {
      if (!list.empty()) list += ",";
      list += R"({"part_number":)" + std::to_string(number) + R"(,"part_size":)" + std::to_string(bytes.size()) + "}";
    }
    // The parts come in rising order from the map, as an array inside the entities array:
    // [[{...},{...}]], or just [] while there are none.
    return fileStoreJson(R"({"entities":[)" + (list.empty() ? std::string() : "[" + list + "]") + "]}");
  }
  if (request.method == "DELETE") {
    ++stats_.aborts;
    uploads_.erase(open);
    return fileStoreJson("{}");
  }
  if (request.method == "PUT") {
    int number = 0;
    std::string bytes;
    bool haveFile = false;
    // The two fields may come in either order, so both are collected before they are checked. A
    // number that cannot be read becomes 0 and is refused.
    for (TestHttpPart& part : request.parts()) {
      if (part.name == "part_number") {
        try {
          number = std::stoi(part.data);
        } catch (...) {
          number = 0;
        }
      } else if (part.name == "part_file") {
        bytes = std::move(part.data);
        haveFile = true;
      }
    }
    if (number < 1 || !haveFile) return fileStoreError(400, "bad_request", "part_number and part_file needed");
    auto failing = failingParts_.find(number);
    if (failing != failingParts_.end()) {
      // Erasing by iterator takes away one entry, so a part set to fail twice fails twice. The
      // part is not stored and can be sent again.
      failingParts_.erase(failing);
      return fileStoreError(500, "internal", "part store failed");
    }
    const size_t size = bytes.size();
    // A part sent again replaces the earlier bytes, while partsReceived lists both arrivals.
    open->second.parts[number] = std::move(bytes);
    stats_.partsReceived.push_back(number);
    return fileStoreJson(R"({"entities":[{"part_number":)" + std::to_string(number) + R"(,"part_size":)" +
                         std::to_string(size) + "}]}");
  }
  if (request.method == "POST") {
    std::string joined;
    int expected = 1;
    for (const auto& [number, bytes] : open->second.parts) {
      // The numbers must run 1, 2, 3 without a gap: with parts 1 and 3 the second step expects 2
      // and refuses. The upload stays open, so the missing part can still be sent.
      if (number != expected++) return fileStoreError(400, "bad_request", "parts missing");
      joined += bytes;
    }
    if (joined.empty()) return fileStoreError(400, "bad_request", "no parts");
    if (static_cast<int64_t>(joined.size()) > options_.fileUpperLimit) {
      return fileStoreError(413, "too_large", "file too large");
    }
    ++stats_.completions;
    uploads_.erase(open);
    // The finished file gets a uuid of its own, different from the upload's, and its thumbnail
    // size comes from the headers of this completing request.
    const std::string stored = storeLocked(std::move(joined), request);
    return fileStoreJson(R"({"uri":")" + fileUriLocked(request) + "/part-upload/" + stored +
                         R"(","entities":[{"uuid":")" + stored + R"(","share-secret":")" + files_[stored].secret + R"("}]})");
  }
  return std::nullopt;
}

std::string LoopbackFileStore::newUuidLocked() {
  char text[40];
  ++counter_;
  // The counter alone makes each uuid unique, in the last group; the product only varies the
  // front. Counter 1 gives 9e3779b1-0000-4000-8000-000000000001, 36 characters that fit the buffer
  // with their end mark.
  const unsigned long long mixed = (counter_ * 2654435761u) & 0xffffffffu;
  std::snprintf(text, sizeof(text), "%08llx-0000-4000-8000-%012llx", mixed, static_cast<unsigned long long>(counter_));
  return text;
}

// It draws from the same counter as the uuids. The first upload to a new store takes 1 for its
// uuid and 2 here, giving "secret-15838".
std::string LoopbackFileStore::newSecretLocked() { return "secret-" + std::to_string(++counter_ * 7919); }

// The host is taken from the request, so the address leads back to the server the client spoke to,
// also when another server passed the request on.
std::string LoopbackFileStore::fileUriLocked(const TestHttpRequest& request) const {
  const std::string host = request.header("Host").value_or("127.0.0.1");
  return "http://" + host + "/" + options_.org + "/" + options_.app + "/chatfiles";
}

std::string LoopbackFileStore::storeLocked(std::string bytes, const TestHttpRequest& request) {
  const std::string uuid = newUuidLocked();
  StoredFile stored;
  stored.bytes = std::make_shared<const std::string>(std::move(bytes));
  stored.secret = newSecretLocked();
  stored.thumbnailWidth = fileStoreIntHeader(request, "thumbnail-width");
  stored.thumbnailHeight = fileStoreIntHeader(request, "thumbnail-height");
  stored.uploaded = true;
  files_[uuid] = std::move(stored);
  order_.push_back(uuid);
  if (options_.maxUploadedFiles > 0) {
    size_t uploaded = 0;
    for (const auto& [id, file] : files_) uploaded += file.uploaded ? 1 : 0;
    // Goes from the oldest file and steps over those a test put there. With a limit of 2 and the
    // order upload A, upload B, test file P, upload C, only A goes. The loop moves on by itself
    // because erase() already returns the next position.
    for (auto at = order_.begin(); uploaded > options_.maxUploadedFiles && at != order_.end();) {
      auto found = files_.find(*at);
      if (found != files_.end() && found->second.uploaded) {
        files_.erase(found);
        at = order_.erase(at);
        --uploaded;
      } else {
        ++at;
      }
    }
  }
  return uuid;
}

// The file is not marked as uploaded, so trimming passes it over, and it has no thumbnail size, so
// only setThumbnail() gives it a thumbnail.
std::string LoopbackFileStore::putFile(const std::string& bytes, const std::string& secret) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string uuid = newUuidLocked();
  StoredFile stored;
  stored.bytes = std::make_shared<const std::string>(bytes);
  stored.secret = secret;
  files_[uuid] = std::move(stored);
  order_.push_back(uuid);
  return uuid;
}

std::optional<std::string> LoopbackFileStore::file(const std::string& uuid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = files_.find(uuid);
  if (found == files_.end()) return std::nullopt;
  return *found->second.bytes;
}

void LoopbackFileStore::setThumbnail(const std::string& uuid, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = files_.find(uuid);
  if (found != files_.end()) found->second.thumbnail = std::make_shared<const std::string>(bytes);
}

void LoopbackFileStore::failPartOnce(int partNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  failingParts_.insert(partNumber);
}

void LoopbackFileStore::holdDownload(const std::string& uuid, bool thumbnail, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second hold on the same file and kind replaces the first one's name.
  heldDownloads_[{uuid, thumbnail}] = name;
}

void LoopbackFileStore::setDownloadFault(const std::string& uuid, DownloadFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Faults for one file queue up and are met one per download, in the order they were set.
  downloadFaults_[uuid].push_back(fault);
}

void LoopbackFileStore::dropUpload(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  uploads_.erase(uuid);
}

std::vector<std::string> LoopbackFileStore::fileIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return order_;
}

LoopbackFileStore::Stats LoopbackFileStore::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

}  // namespace tenvik::test
