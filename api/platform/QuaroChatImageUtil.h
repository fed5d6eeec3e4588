#pragma once
// Image helpers of the public API: decoding PNG and JPEG files, scaling (fit, or fill and
// crop), and re-encoding an image file smaller before it is sent. The chat manager compresses
// outgoing pictures with it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarochat/QuaroChatMessageBody.h"

namespace quaro {

// The public models this file uses.
using quarochat::QuaroChatSize;

// A decoded image: 8-bit RGBA pixels, row by row from the top.
struct QuaroChatImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

class QuaroChatImageUtil {
 public:
  QuaroChatImageUtil() = delete;

  // The largest image decoded, in pixels; bigger files count as no image.
  static constexpr int64_t kMaxDecodedPixels = 64LL * 1024 * 1024;

  // The pixel budget of an image that came from a peer (an icon, say).
  static constexpr int64_t kMaxPeerImagePixels = 4096LL * 4096;

  // The most scans a JPEG file may hold. A progressive file needs about ten; each scan makes the
  // decoder run over the whole image again, so a file with more is refused as no image.
  static constexpr int kMaxJpegScans = 100;

  // The most processor time a peer's image may take to decode (the decoding thread's own, so a
  // busy machine does not refuse a good image); a longer decode counts as no image. A good
  // progressive 4096 x 4096 file takes under one second.
  static constexpr std::chrono::milliseconds kMaxPeerDecodeTime{3000};

  // The PNG or JPEG image in |bytes|, or nothing when they are neither (or broken, or bigger
  // than kMaxDecodedPixels, or a JPEG of more than kMaxJpegScans scans).
  static std::optional<QuaroChatImage> imageWithData(const std::string& bytes);
  // The PNG or JPEG image in |bytes| within |maxPixels|, judged from the file's header before
  // any pixel is decoded: a JPEG beyond it is decoded scaled down by 2, 4 or 8 until it fits, a
  // PNG beyond it (or a JPEG that does not fit even at an eighth) is nothing, and so is a JPEG
  // whose decoder would need a whole-image buffer (progressive files) beyond the budget's size,
  // one of more than kMaxJpegScans scans, and one whose decode takes more than |maxTime| of
  // processor time.
  static std::optional<QuaroChatImage> imageWithData(const std::string& bytes, int64_t maxPixels,
                                                     std::chrono::milliseconds maxTime = kMaxPeerDecodeTime);
  // The width and height a PNG or JPEG file's header in |bytes| states, read without decoding
  // any pixel; false when |bytes| hold no readable header of either.
  static bool imageSizeWithData(const std::string& bytes, int& width, int& height);
  // The image in the file at |path|, or nothing as above.
  static std::optional<QuaroChatImage> imageWithContentsOfFile(const std::string& path);
  // Whether |bytes| start with 0x89, the first byte of a PNG file.
  static bool isPNGImageWithData(const std::string& bytes) {
    return !bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x89;
  }

  // |image| drawn on a canvas of |size| (both sides at least 1, else nothing): stretched when
  // not |preserveAspectRatio|; kept in proportion and cropped to fill the canvas when
  // |trimToFit|; kept in proportion on a canvas shrunk to fit it otherwise.
  static std::optional<QuaroChatImage> resizeImage(const QuaroChatImage& image, QuaroChatSize size,
                                                   bool preserveAspectRatio, bool trimToFit);
  // Writes the image file |sourcePath| scaled by |compressionRatio| (strictly between 0 and 1;
  // lowered so the result stays within 3840 x 3840 pixels' worth) to |targetPath|: as PNG when
  // the source is PNG (JPEG when PNG encoding fails), else as JPEG with the ratio as quality.
  // Puts the new size into |newSize| when given. False when the source is no image, the target
  // is empty, the ratio is out of range or nothing could be written.
  static bool compressWithLocalPath(const std::string& sourcePath, const std::string& targetPath,
                                    double compressionRatio, QuaroChatSize* newSize);

  // |ratio| lowered, when needed, so that an image of |width| x |height| scaled by it holds at
  // most 3840 x 3840 pixels' worth.
  static double cappedCompressionRatio(double ratio, int width, int height);

  // The PNG file of |image|, or nothing when encoding fails.
  static std::optional<std::string> pngData(const QuaroChatImage& image);
  // The JPEG file of |image| at |quality| (0 to 1), or nothing when encoding fails.
  static std::optional<std::string> jpegData(const QuaroChatImage& image, double quality);
};

}  // namespace quaro
