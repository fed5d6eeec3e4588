#include "api/platform/QuaroChatImageUtil.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>

#include "foundation/XQAtomicFile.h"

namespace quaro {

namespace {

constexpr double kMaxCompressedPixels = 14745600.0;  // 3840 x 3840

bool isJpeg(const std::string& bytes) {
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xff &&
         static_cast<unsigned char>(bytes[1]) == 0xd8 && static_cast<unsigned char>(bytes[2]) == 0xff;
}

// Decodes the PNG file in |bytes| when its header states at most |maxPixels| pixels; nothing
// is decoded otherwise.
std::optional<QuaroChatImage> decodePng(const std::string& bytes, int64_t maxPixels) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
  if (png.width == 0 || png.height == 0 || static_cast<int64_t>(png.width) * png.height > maxPixels) {
    png_image_free(&png);
    return std::nullopt;
  }
  png.format = PNG_FORMAT_RGBA;
  QuaroChatImage image;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  return image;
}

// libjpeg reports fatal errors by calling error_exit, which must not return: it jumps back to
// the setjmp of the call that started the work. The frames in between are libjpeg's own.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpegSilence(j_common_ptr, int) {}
void jpegNoOutput(j_common_ptr) {}

JpegError* setUpErrors(JpegError* error) {
  jpeg_std_error(&error->manager);
  error->manager.error_exit = jpegErrorExit;
  error->manager.emit_message = jpegSilence;
  error->manager.output_message = jpegNoOutput;
  return error;
}

// The processor time the calling thread has used so far. A decode is timed by it, not by the
// clock on the wall, so that a busy machine does not make a good image look slow.
std::chrono::nanoseconds threadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Watches a JPEG decode from libjpeg's progress hook, which it calls at every start of a scan
// and every row of blocks read or written: a file with more scans than kMaxJpegScans (each scan
// runs over every coefficient of the image again, so a few bytes repeated make minutes of work)
// and a decode that used up its processor time end as errors.
struct JpegWatch {
  jpeg_progress_mgr manager;  // first: libjpeg hands the hook a pointer to it
  int maxScans;
  bool timed;
  std::chrono::nanoseconds cpuDeadline;  // of threadCpuTime()
};

void jpegWatchProgress(j_common_ptr common) {
  const auto* watch = reinterpret_cast<const JpegWatch*>(common->progress);
  const auto* info = reinterpret_cast<j_decompress_ptr>(common);
  if (info->input_scan_number > watch->maxScans || (watch->timed && threadCpuTime() >= watch->cpuDeadline)) {
    common->err->error_exit(common);
  }
}

// The smallest of the decoder's scales 1, 1/2, 1/4 and 1/8 (as its denominator) at which a JPEG
// of |width| x |height| holds at most |maxPixels| pixels; 0 when none does.
unsigned jpegScaleDenominator(int64_t width, int64_t height, int64_t maxPixels) {
  for (unsigned denominator : {1u, 2u, 4u, 8u}) {
    const int64_t w = (width + denominator - 1) / denominator;
    const int64_t h = (height + denominator - 1) / denominator;
    if (w * h <= maxPixels) return denominator;
  }
  return 0;
}

// Decodes into |pixels| (RGBA) at most |maxPixels| pixels, judged from the header read first:
// an image beyond the budget is not decoded, or with |fromPeer| decoded scaled down (not at all
// when even an eighth is too large), and then the decoder's own whole-image buffers (progressive
// files) may take no more memory than the decoded budget would. A file of more than
// kMaxJpegScans scans is refused, and with |fromPeer| so is a decode that took more than
// |maxTime| of processor time. Returns false on any libjpeg error. Without |pixels| only the
// header is read: |width| and |height| are the file's own, and the budget plays no part. Only
// trivially destructible locals live between setjmp and longjmp.
bool decodeJpegInto(const std::string& bytes, int64_t maxPixels, bool fromPeer, std::chrono::milliseconds maxTime,
                    int* width, int* height, std::vector<uint8_t>* pixels) {
  jpeg_decompress_struct info;
  JpegError error;
  JpegWatch watch{};
  watch.manager.progress_monitor = jpegWatchProgress;
  watch.maxScans = QuaroChatImageUtil::kMaxJpegScans;
  watch.timed = fromPeer;
  watch.cpuDeadline = threadCpuTime() + maxTime;
  info.err = &setUpErrors(&error)->manager;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  info.progress = &watch.manager;
  if (fromPeer) info.mem->max_memory_to_use = static_cast<long>(std::min<int64_t>(maxPixels * 4, LONG_MAX));
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  if (pixels == nullptr) {
    *width = static_cast<int>(info.image_width);
    *height = static_cast<int>(info.image_height);
    jpeg_destroy_decompress(&info);
    return true;
  }
  unsigned denominator = jpegScaleDenominator(info.image_width, info.image_height, maxPixels);
  if (!fromPeer && denominator != 1) denominator = 0;
  if (info.image_width == 0 || info.image_height == 0 || denominator == 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.scale_num = 1;
  info.scale_denom = denominator;
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_calc_output_dimensions(&info);
  if (static_cast<int64_t>(info.output_width) * info.output_height > maxPixels) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_start_decompress(&info);
  *width = static_cast<int>(info.output_width);
  *height = static_cast<int>(info.output_height);
  pixels->resize(static_cast<size_t>(info.output_width) * info.output_height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels->data() + static_cast<size_t>(info.output_scanline) * info.output_width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

std::optional<QuaroChatImage> decodeJpeg(const std::string& bytes, int64_t maxPixels, bool fromPeer,
                                        std::chrono::milliseconds maxTime) {
  QuaroChatImage image;
  if (!decodeJpegInto(bytes, maxPixels, fromPeer, maxTime, &image.width, &image.height, &image.rgba)) {
    return std::nullopt;
  }
  return image;
}

bool encodeJpegInto(const std::vector<uint8_t>& rgb, int width, int height, int quality, unsigned char** out,
                    unsigned long* outSize) {
  jpeg_compress_struct info;
  JpegError error;
  info.err = &setUpErrors(&error)->manager;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, outSize);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb.data()) + static_cast<size_t>(info.next_scanline) * width * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// The smallest whole-pixel rectangle holding (x, y, w, h).
struct Rect {
  int64_t x, y, w, h;
};

Rect integral(double x, double y, double w, double h) {
  const double minX = std::floor(x), minY = std::floor(y);
  return {static_cast<int64_t>(minX), static_cast<int64_t>(minY), static_cast<int64_t>(std::ceil(x + w) - minX),
          static_cast<int64_t>(std::ceil(y + h) - minY)};
}

// Draws |image| scaled into |rect| of a canvas |width| x |height| (bilinear; outside the image
// the canvas stays transparent).
QuaroChatImage draw(const QuaroChatImage& image, Rect rect, int64_t width, int64_t height) {
  QuaroChatImage canvas;
  canvas.width = static_cast<int>(width);
  canvas.height = static_cast<int>(height);
  canvas.rgba.assign(static_cast<size_t>(width) * height * 4, 0);
  const double scaleX = static_cast<double>(image.width) / static_cast<double>(rect.w);
  const double scaleY = static_cast<double>(image.height) / static_cast<double>(rect.h);
  const auto at = [&](int x, int y, int c) {
    return static_cast<double>(image.rgba[(static_cast<size_t>(y) * image.width + x) * 4 + c]);
  };
  for (int64_t cy = std::max<int64_t>(0, rect.y); cy < std::min(height, rect.y + rect.h); ++cy) {
    const double sy = std::clamp((static_cast<double>(cy - rect.y) + 0.5) * scaleY - 0.5, 0.0, image.height - 1.0);
    const int y0 = static_cast<int>(sy);
    const int y1 = std::min(y0 + 1, image.height - 1);
    const double fy = sy - y0;
    for (int64_t cx = std::max<int64_t>(0, rect.x); cx < std::min(width, rect.x + rect.w); ++cx) {
      const double sx = std::clamp((static_cast<double>(cx - rect.x) + 0.5) * scaleX - 0.5, 0.0, image.width - 1.0);
      const int x0 = static_cast<int>(sx);
      const int x1 = std::min(x0 + 1, image.width - 1);
      const double fx = sx - x0;
      for (int c = 0; c < 4; ++c) {
        const double top = at(x0, y0, c) * (1 - fx) + at(x1, y0, c) * fx;
        const double bottom = at(x0, y1, c) * (1 - fx) + at(x1, y1, c) * fx;
        canvas.rgba[(static_cast<size_t>(cy) * width + cx) * 4 + c] =
            static_cast<uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
      }
    }
  }
  return canvas;
}

}  // namespace

std::optional<QuaroChatImage> QuaroChatImageUtil::imageWithData(const std::string& bytes) {
  if (isPNGImageWithData(bytes)) return decodePng(bytes, kMaxDecodedPixels);
  if (isJpeg(bytes)) return decodeJpeg(bytes, kMaxDecodedPixels, false, {});
  return std::nullopt;
}

std::optional<QuaroChatImage> QuaroChatImageUtil::imageWithData(const std::string& bytes, int64_t maxPixels,
                                                                std::chrono::milliseconds maxTime) {
  maxPixels = std::min(maxPixels, kMaxDecodedPixels);
  if (isPNGImageWithData(bytes)) return decodePng(bytes, maxPixels);
  if (isJpeg(bytes)) return decodeJpeg(bytes, maxPixels, true, maxTime);
  return std::nullopt;
}

bool QuaroChatImageUtil::imageSizeWithData(const std::string& bytes, int& width, int& height) {
  if (isPNGImageWithData(bytes)) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return false;
    const bool fits = png.width <= INT_MAX && png.height <= INT_MAX;
    width = static_cast<int>(png.width);
    height = static_cast<int>(png.height);
    png_image_free(&png);
    return fits;
  }
  return isJpeg(bytes) && decodeJpegInto(bytes, 0, false, {}, &width, &height, nullptr);
}

std::optional<QuaroChatImage> QuaroChatImageUtil::imageWithContentsOfFile(const std::string& path) {
  std::string bytes;
  if (path.empty() || !tenvik::XQAtomicFile::read(path, bytes)) return std::nullopt;
  return imageWithData(bytes);
}

std::optional<QuaroChatImage> QuaroChatImageUtil::resizeImage(const QuaroChatImage& image, QuaroChatSize size,
                                                              bool preserveAspectRatio, bool trimToFit) {
  const double w = image.width, h = image.height, W = size.width, H = size.height;
  if (!(w >= 1 && h >= 1 && W >= 1 && H >= 1)) return std::nullopt;
  if (static_cast<size_t>(image.width) * image.height * 4 != image.rgba.size()) return std::nullopt;
  const double ratio = w / h;
  double x = 0, y = 0, rw = W, rh = H, cw = W, ch = H;
  if (preserveAspectRatio && trimToFit) {
    if (ratio > W / H) {
      rw = ratio * H;
      x = (W - rw) / 2;
    } else {
      rh = W / ratio;
      y = (H - rh) / 2;
    }
  } else if (preserveAspectRatio) {
    if (ratio > W / H) {
      rh = W / ratio;
    } else {
      rw = ratio * H;
    }
    cw = rw;
    ch = rh;
  }
  const Rect rect = integral(x, y, rw, rh);
  const Rect canvas = integral(0, 0, cw, ch);
  if (rect.w < 1 || rect.h < 1 || canvas.w < 1 || canvas.h < 1 ||
      canvas.w * canvas.h > kMaxDecodedPixels) {
    return std::nullopt;
  }
  return draw(image, rect, canvas.w, canvas.h);
}

std::optional<std::string> QuaroChatImageUtil::pngData(const QuaroChatImage& image) {
  if (image.width < 1 || image.height < 1) return std::nullopt;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) return std::nullopt;
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.rgba.data(), 0, nullptr)) return std::nullopt;
  bytes.resize(size);
  return bytes;
}

std::optional<std::string> QuaroChatImageUtil::jpegData(const QuaroChatImage& image, double quality) {
  if (image.width < 1 || image.height < 1) return std::nullopt;
  std::vector<uint8_t> rgb(static_cast<size_t>(image.width) * image.height * 3);
  for (size_t i = 0, n = static_cast<size_t>(image.width) * image.height; i < n; ++i) {
    rgb[i * 3] = image.rgba[i * 4];
    rgb[i * 3 + 1] = image.rgba[i * 4 + 1];
    rgb[i * 3 + 2] = image.rgba[i * 4 + 2];
  }
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  const int q = std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
  const bool ok = encodeJpegInto(rgb, image.width, image.height, q, &out, &outSize);
  std::optional<std::string> bytes;
  if (ok && out != nullptr) bytes = std::string(reinterpret_cast<const char*>(out), outSize);
  std::free(out);
  return bytes;
}

double QuaroChatImageUtil::cappedCompressionRatio(double ratio, int width, int height) {
  const double area = static_cast<double>(width) * height;
  return ratio * ratio * area > kMaxCompressedPixels ? std::sqrt(kMaxCompressedPixels / area) : ratio;
}

bool QuaroChatImageUtil::compressWithLocalPath(const std::string& sourcePath, const std::string& targetPath,
                                               double compressionRatio, QuaroChatSize* newSize) {
  std::string source;
  if (sourcePath.empty() || !tenvik::XQAtomicFile::read(sourcePath, source)) return false;
  const std::optional<QuaroChatImage> image = imageWithData(source);
  if (!image || targetPath.empty() || !(compressionRatio > 0 && compressionRatio < 1)) return false;
  const double ratio = cappedCompressionRatio(compressionRatio, image->width, image->height);
  const std::optional<QuaroChatImage> scaled =
      resizeImage(*image, {image->width * ratio, image->height * ratio}, true, true);
  if (!scaled) return false;
  if (newSize != nullptr) *newSize = {static_cast<double>(scaled->width), static_cast<double>(scaled->height)};
  std::optional<std::string> encoded;
  if (isPNGImageWithData(source)) encoded = pngData(*scaled);
  if (!encoded) encoded = jpegData(*scaled, ratio);
  return encoded && tenvik::XQAtomicFile::write(targetPath, *encoded, 0600);
}

}  // namespace quaro
