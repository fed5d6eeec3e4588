/*
 * Checks the image helper's decoding, resizing, recompression and ratio cap on pictures built in
 * memory, so no sample files are needed. Plain one-colour pixels are encoded by the helper itself,
 * while a PNG too large to decode is assembled by hand with zlib. Tests of the path-based calls
 * write their input into a temporary folder first, then read the result back through the decoder
 * to compare sizes and pixels.
 */
#include "api/platform/QuaroChatImageUtil.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>

#include "tests/support/TempDir.h"

namespace quaro {
namespace {

// Only red varies between callers, so a test can recognise its picture by the first byte. Alpha is
// 255 throughout, which makes the last byte of the buffer a check for opacity.
QuaroChatImage solid(int width, int height, uint8_t red) {
  QuaroChatImage image;
  image.width = width;
  image.height = height;
  // Widening the first factor makes the whole product size_t arithmetic instead of int.
  image.rgba.resize(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = red;
    image.rgba[i + 1] = 10;
    image.rgba[i + 2] = 20;
    image.rgba[i + 3] = 255;
  }
  return image;
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// caller opens it. A failed write is not reported here.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A valid PNG file of |side| x |side| black pixels, one bit each: a few kilobytes that decode
// to side x side x 4 bytes.
std::string blackPng(uint32_t side) {
  // PNG stores its integers with the high byte first: 8193 becomes 0, 0, 32, 1.
  const auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The length field counts the data alone, but the checksum covers type and data together, hence
  // the joined body.
  const auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
  };
  // Width, height, bit depth 1, grey, deflate, no filter kind, no interlacing.
  const std::string header = be32(side) + be32(side) + std::string{1, 0, 0, 0, 0};
  // Each row is one filter byte plus its pixels rounded up to whole bytes: 9 bytes for side 64, 1
  // + 1025 for side 8193.
  const std::string rows(static_cast<size_t>(side) * (1 + (side + 7) / 8), '\0');  // filter 0, black
  // Holds the worst-case size going in; compress2 replaces it with the real length, to which the
  // buffer is then cut.
  uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packedSize, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(rows.data()),
            static_cast<uLong>(rows.size()), 9);
  packed.resize(packedSize);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}

TEST(QuaroChatImageUtilTest, ImagesAndCanvasesBeyondTheDecodeBoundAreNothing) {
  // A file of a few kilobytes whose header asks for more than the bound is no image.
  const std::string small = blackPng(64);
  const auto decoded = QuaroChatImageUtil::imageWithData(small);
  ASSERT_TRUE(decoded);  // the file form itself decodes
  EXPECT_EQ(decoded->width, 64);
  const std::string huge = blackPng(8193);  // 8193 x 8193 is just over 64 Mi pixels
  int width = 0;
  int height = 0;
  // Reading the size still works, so the refusal below comes from the dimensions and not from an
  // unreadable header.
  ASSERT_TRUE(QuaroChatImageUtil::imageSizeWithData(huge, width, height));
  EXPECT_EQ(width, 8193);
  EXPECT_FALSE(QuaroChatImageUtil::imageWithData(huge));
  // Nor is a canvas of that size drawn.
  EXPECT_FALSE(QuaroChatImageUtil::resizeImage(solid(2, 2, 1), {8193, 8193}, false, false));
}

TEST(QuaroChatImageUtilTest, ResizesByFitFillOrStretch) {
  const QuaroChatImage wide = solid(200, 100, 200);
  struct Case {
    bool keep, trim;
    int width, height;
  };
  // From 200x100 into 50x50: stretching ignores the proportions, filling scales by 0.5 to 100x50
  // and trims the width, fitting scales by 0.25 to 50x25.
  for (const Case c : {Case{false, false, 50, 50}, Case{true, true, 50, 50}, Case{true, false, 50, 25}}) {
    const auto resized = QuaroChatImageUtil::resizeImage(wide, {50, 50}, c.keep, c.trim);
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->width, c.width);
    EXPECT_EQ(resized->height, c.height);
    EXPECT_EQ(resized->rgba[0], 200);  // every canvas pixel is covered by the picture
    EXPECT_EQ(resized->rgba.back(), 255);
  }
  EXPECT_FALSE(QuaroChatImageUtil::resizeImage(wide, {0, 10}, true, true));
  EXPECT_FALSE(QuaroChatImageUtil::resizeImage(QuaroChatImage{}, {10, 10}, true, true));
}

TEST(QuaroChatImageUtilTest, CompressKeepsPngAsPngAndWritesOthersAsJpeg) {
  xqtest::TempDir dir;
  const auto png = QuaroChatImageUtil::pngData(solid(300, 200, 90));
  const auto jpeg = QuaroChatImageUtil::jpegData(solid(300, 200, 90), 0.9);
  ASSERT_TRUE(png && jpeg);
  writeBytes(dir.file("a.png"), *png);
  writeBytes(dir.file("a.jpg"), *jpeg);

  QuaroChatSize size;
  // The ratio applies to each side, not to the area: 300x200 at 0.5 gives 150x100.
  ASSERT_TRUE(QuaroChatImageUtil::compressWithLocalPath(dir.file("a.png"), dir.file("out.png"), 0.5, &size));
  EXPECT_EQ(size.width, 150);
  EXPECT_EQ(size.height, 100);
  std::ifstream in(dir.file("out.png"), std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(QuaroChatImageUtil::isPNGImageWithData(written));
  const auto decoded = QuaroChatImageUtil::imageWithData(written);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 150);
  EXPECT_EQ(decoded->rgba[0], 90);

  // The size output is optional. JPEG is lossy, so only the dimensions are compared here, not the
  // colour.
  ASSERT_TRUE(QuaroChatImageUtil::compressWithLocalPath(dir.file("a.jpg"), dir.file("out.jpg"), 0.25, nullptr));
  const auto fromJpeg = QuaroChatImageUtil::imageWithContentsOfFile(dir.file("out.jpg"));
  ASSERT_TRUE(fromJpeg);
  EXPECT_EQ(fromJpeg->width, 75);
  EXPECT_EQ(fromJpeg->height, 50);
}

TEST(QuaroChatImageUtilTest, CompressRefusesBadArguments) {
  xqtest::TempDir dir;
  writeBytes(dir.file("a.png"), *QuaroChatImageUtil::pngData(solid(4, 4, 1)));
  writeBytes(dir.file("text.png"), "not an image at all");
  // Sixty bytes keep the signature and the 25-byte header chunk whole but lose the end of the
  // file, unlike the text file, which fails from its first byte.
  writeBytes(dir.file("cut.png"), QuaroChatImageUtil::pngData(solid(40, 40, 1))->substr(0, 60));
  // Both ends of the ratio's range, 0 and 1, are refused.
  const std::vector<std::tuple<std::string, std::string, double>> cases = {
      {dir.file("a.png"), dir.file("o"), 0},     {dir.file("a.png"), dir.file("o"), 1},
      {dir.file("a.png"), dir.file("o"), -0.5},  {dir.file("a.png"), "", 0.5},
      {dir.file("text.png"), dir.file("o"), 0.5}, {dir.file("cut.png"), dir.file("o"), 0.5},
      {dir.file("missing"), dir.file("o"), 0.5},
  };
  for (const auto& [source, target, ratio] : cases) {
    EXPECT_FALSE(QuaroChatImageUtil::compressWithLocalPath(source, target, ratio, nullptr)) << source << " " << ratio;
  }
  EXPECT_FALSE(QuaroChatImageUtil::isPNGImageWithData(""));
}

TEST(QuaroChatImageUtilTest, RatioIsCappedAtAbout3840By3840) {
  // The cap depends on the pixel count, not the longer side: 4000x4000 and 16000x1000 both hold 16
  // million pixels, so both stop at 3840 / 4000 = 0.96. Ratios already below the cap pass
  // unchanged.
  for (const auto& [ratio, width, height, capped] : std::vector<std::tuple<double, int, int, double>>{
           {0.99, 4000, 4000, 0.96}, {0.5, 4000, 4000, 0.5}, {0.99, 3840, 3840, 0.99}, {0.99, 16000, 1000, 0.96}, {0.9, 16000, 1000, 0.9}}) {
    const double result = QuaroChatImageUtil::cappedCompressionRatio(ratio, width, height);
    EXPECT_NEAR(result, capped, 1e-9) << width << "x" << height;
    EXPECT_LE(result * width * result * height, 3840.0 * 3840.0 + 1);
  }
}

}  // namespace
}  // namespace quaro
