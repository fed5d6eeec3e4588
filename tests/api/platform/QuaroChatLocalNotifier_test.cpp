// The icon of a local notification comes from a peer: a few compressed bytes may describe a
// gigabyte of pixels. Its decode keeps to the pixel budget of a peer's image, judged from the
// file's header before any pixel is decoded (a PNG beyond it is refused, a JPEG scaled down
// while it is decoded), and icons are decoded one at a time. The peak resident memory of
// turning such files into icons (VmHWM, reset before it starts) is measured in a fresh child
// process of this test program, so that nothing else of the test run counts.
#include "api/platform/QuaroChatLocalNotifier.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "api/platform/QuaroChatImageUtil.h"
#include "foundation/XQAtomicFile.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace quaro {
namespace {

constexpr char kIconChildVariable[] = "XQ_ICON_MEMORY_REPORT";
constexpr char kIconFileVariable[] = "XQ_ICON_MEMORY_FILE";
constexpr char kIconThreadsVariable[] = "XQ_ICON_MEMORY_THREADS";

// A PNG of |width| x |height| RGBA pixels, all transparent black, written row by row (the
// whole image is never held): it compresses to a few kilobytes.
bool writeBlankPng(const std::string& path, int width, int height) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<png_byte> row(static_cast<size_t>(width) * 4, 0);
  bool written = false;
  if (png && info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    written = true;
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  return written;
}

// libjpeg's fatal errors jump back to the call that started the work.
struct IconJpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void iconJpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<IconJpegError*>(info->err)->jump, 1); }

// A JPEG of |width| x |height| (a soft colour gradient), written row by row; |progressive|
// makes a progressive file, whose decoder holds the whole image's coefficients.
bool writeGradientJpeg(const std::string& path, int width, int height, bool progressive) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  jpeg_compress_struct info;
  IconJpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = iconJpegErrorExit;
  std::vector<JSAMPLE> row(static_cast<size_t>(width) * 3);
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    std::fclose(file);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 50, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    const int y = static_cast<int>(info.next_scanline);
    for (int x = 0; x < width; ++x) {
      row[static_cast<size_t>(x) * 3] = static_cast<JSAMPLE>(x * 255 / width);
      row[static_cast<size_t>(x) * 3 + 1] = static_cast<JSAMPLE>(y * 255 / height);
      row[static_cast<size_t>(x) * 3 + 2] = 128;
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
  return true;
}

std::string iconFileBytes(const std::string& path) {
  std::string bytes;
  EXPECT_TRUE(tenvik::XQAtomicFile::read(path, bytes)) << path;
  return bytes;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when absent.
long iconMemoryStatusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// A peer's image is judged from its header: within the budget it is decoded whole; beyond it a
// JPEG is decoded scaled down, unless it is progressive and its decoder would need more than
// the budget's memory, and a PNG is refused.
TEST(QuaroChatPeerImageTest, DecodesWithinThePixelBudgetJudgedFromTheHeader) {
  xqtest::TempDir folder;
  const std::string png = folder.file("big.png");
  const std::string baseline = folder.file("big.jpg");
  const std::string progressive = folder.file("progressive.jpg");
  ASSERT_TRUE(writeBlankPng(png, 1000, 600));
  ASSERT_TRUE(writeGradientJpeg(baseline, 1000, 600, false));
  ASSERT_TRUE(writeGradientJpeg(progressive, 1000, 600, true));
  struct Case {
    const char* name;
    std::string path;
    int64_t budget;
    bool decoded;
    int width;  // of the decoded image
    int height;
  };
  const std::vector<Case> cases = {
      {"PNG within the budget", png, 1000 * 600, true, 1000, 600},
      {"PNG beyond the budget", png, 1000 * 600 - 1, false, 0, 0},
      {"JPEG within the budget", baseline, 1000 * 600, true, 1000, 600},
      {"JPEG halved into the budget", baseline, 500 * 300, true, 500, 300},
      {"JPEG at an eighth", baseline, 125 * 75, true, 125, 75},
      {"JPEG beyond an eighth", baseline, 125 * 75 - 1, false, 0, 0},
      {"progressive JPEG within the budget", progressive, 1000 * 600, true, 1000, 600},
      {"progressive JPEG whose coefficients outgrow the budget", progressive, 125 * 75, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = iconFileBytes(c.path);
    int width = 0;
    int height = 0;
    ASSERT_TRUE(QuaroChatImageUtil::imageSizeWithData(bytes, width, height));
    EXPECT_EQ(width, 1000);
    EXPECT_EQ(height, 600);
    const auto image = QuaroChatImageUtil::imageWithData(bytes, c.budget);
    ASSERT_EQ(image.has_value(), c.decoded);
    if (!image) continue;
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->rgba.size(), static_cast<size_t>(c.width) * c.height * 4);
  }
  int width = 0;
  int height = 0;
  EXPECT_FALSE(QuaroChatImageUtil::imageSizeWithData("not an image", width, height));
}

// |jpeg| with its last scan repeated until it holds |scans| scans: every repeat is a few dozen
// bytes that make the decoder run over the whole image once more. Scans start with an SOS
// marker (FF DA), which the entropy-coded data never holds (an FF there is followed by 00).
std::string withLastScanRepeated(const std::string& jpeg, int scans) {
  std::vector<size_t> starts;
  for (size_t at = jpeg.find("\xFF\xDA"); at != std::string::npos; at = jpeg.find("\xFF\xDA", at + 2)) {
    starts.push_back(at);
  }
  EXPECT_FALSE(starts.empty());
  EXPECT_LE(starts.size(), static_cast<size_t>(scans));
  const size_t end = jpeg.size() - 2;  // the closing EOI marker
  const std::string last = jpeg.substr(starts.back(), end - starts.back());
  std::string out = jpeg.substr(0, end);
  for (size_t count = starts.size(); count < static_cast<size_t>(scans); ++count) out += last;
  return out + jpeg.substr(end);
}

// A JPEG file of more scans than a progressive image needs is refused as no image, whoever's it
// is, before its scans are worked through; one at the limit decodes. A peer's image is also
// refused when its decode outlasts the time it may take.
TEST(QuaroChatPeerImageTest, RefusesAJpegOfTooManyScansAndADecodeThatOutlastsItsTime) {
  xqtest::TempDir folder;
  const std::string path = folder.file("progressive.jpg");
  ASSERT_TRUE(writeGradientJpeg(path, 64, 48, true));
  const std::string progressive = iconFileBytes(path);
  constexpr int kLimit = QuaroChatImageUtil::kMaxJpegScans;
  struct Case {
    const char* name;
    std::string bytes;
    bool decoded;
  };
  const std::vector<Case> cases = {
      {"a plain progressive file", progressive, true},
      {"the last scan repeated up to the limit", withLastScanRepeated(progressive, kLimit), true},
      {"one scan past the limit", withLastScanRepeated(progressive, kLimit + 1), false},
      {"the last scan repeated 60,000 times", withLastScanRepeated(progressive, 60000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto own = QuaroChatImageUtil::imageWithData(c.bytes);
    const auto peers = QuaroChatImageUtil::imageWithData(c.bytes, QuaroChatImageUtil::kMaxPeerImagePixels);
    EXPECT_EQ(own.has_value(), c.decoded);
    ASSERT_EQ(peers.has_value(), c.decoded);
    if (peers) {
      EXPECT_EQ(peers->width, 64);
    }
    EXPECT_EQ(QuaroChatLocalNotifier::iconFileFromBytes(c.bytes, folder.path().string()).has_value(), c.decoded);
  }
  // No time left: a peer's file, baseline or progressive, is refused; the host's own decodes.
  const std::string baselinePath = folder.file("baseline.jpg");
  ASSERT_TRUE(writeGradientJpeg(baselinePath, 64, 48, false));
  for (const std::string& bytes : {progressive, iconFileBytes(baselinePath)}) {
    EXPECT_FALSE(QuaroChatImageUtil::imageWithData(bytes, QuaroChatImageUtil::kMaxPeerImagePixels,
                                                   std::chrono::milliseconds(0)));
    EXPECT_TRUE(QuaroChatImageUtil::imageWithData(bytes));
  }
}

// Runs only in the child that the test below starts: turns the file named in the environment
// into icons on as many threads as it says, and reports the peak growth in kB and the number
// of icons made.
TEST(QuaroChatIconMemoryTest, MeasuredInAChild) {
  const char* report = std::getenv(kIconChildVariable);
  if (!report) GTEST_SKIP() << "runs in the child of PeerIconsStayWithinTheirMemoryBudget";
  // Large blocks come from and go back to the system, so freed blocks do not count.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const std::string bytes = iconFileBytes(std::getenv(kIconFileVariable));
  const int threads = std::atoi(std::getenv(kIconThreadsVariable));
  xqtest::TempDir folder;
  std::atomic<int> made{0};
  malloc_trim(0);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak restarts from the current resident size
  }
  const long before = iconMemoryStatusKb("VmRSS");
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      if (QuaroChatLocalNotifier::iconFileFromBytes(bytes, folder.path().string())) ++made;
    });
  }
  for (auto& worker : workers) worker.join();
  const long peak = iconMemoryStatusKb("VmHWM");
  std::ofstream(report) << (peak - before) << " " << made.load();
}

// The figures measure the C library's allocator; AddressSanitizer replaces it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kIconAllocatorReplaced = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kIconAllocatorReplaced = true;
#else
constexpr bool kIconAllocatorReplaced = false;
#endif
#else
constexpr bool kIconAllocatorReplaced = false;
#endif

// Runs the child on |file| with |threads| threads; its peak growth in MiB (-1 when the child
// failed) and the icons it made.
std::pair<double, int> iconPeakMiB(const std::string& file, int threads) {
  xqtest::TempDir dir;
  const std::string report = dir.file("peak");
  std::vector<std::string> environment{std::string(kIconChildVariable) + "=" + report,
                                       std::string(kIconFileVariable) + "=" + file,
                                       std::string(kIconThreadsVariable) + "=" + std::to_string(threads)};
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=QuaroChatIconMemoryTest.MeasuredInAChild";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return {-1, 0};
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, 0};
  std::ifstream in(report);
  long kb = -1;
  int made = 0;
  if (!(in >> kb >> made)) return {-1, 0};
  return {kb / 1024.0, made};
}

// An 8192 x 8192 PNG of a few kilobytes is refused from its header; an 8192 x 4096 JPEG, sent
// as two icons at once, is decoded at half size one icon at a time. Decoding the PNG whole
// would take 256 MiB of pixels, the JPEG 224 MiB (its rows and its pixels) per icon, and two
// half-size icons at once would pass the bound.
TEST(QuaroChatIconMemoryTest, PeerIconsStayWithinTheirMemoryBudget) {
  if (kIconAllocatorReplaced) GTEST_SKIP() << "peak memory is not measured under AddressSanitizer";
  xqtest::TempDir folder;
  const std::string png = folder.file("huge.png");
  const std::string jpeg = folder.file("huge.jpg");
  ASSERT_TRUE(writeBlankPng(png, 8192, 8192));
  ASSERT_TRUE(writeGradientJpeg(jpeg, 8192, 4096, false));
  ASSERT_LE(iconFileBytes(png).size(), QuaroChatLocalNotifier::kMaxIconBytes);
  ASSERT_LE(iconFileBytes(jpeg).size(), QuaroChatLocalNotifier::kMaxIconBytes);
  struct Case {
    const char* name;
    std::string file;
    int threads;
    int icons;          // made
    double boundMiB;    // of the peak growth
  };
  const std::vector<Case> cases = {
      {"8192 x 8192 PNG", png, 1, 0, 16},
      // One icon at half size: 32 MiB of pixels and its PNG.
      {"8192 x 4096 JPEG, two at once", jpeg, 2, 2, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [peak, made] = iconPeakMiB(c.file, c.threads);
    ASSERT_GE(peak, 0) << "the child failed or wrote no figure";
    std::cout << "[ memory   ] " << c.name << ": peak growth " << peak << " MiB\n";
    EXPECT_EQ(made, c.icons);
    EXPECT_LT(peak, c.boundMiB);
  }
}

}  // namespace
}  // namespace quaro
