// Image decoding of arbitrary bytes: no input may crash the PNG or JPEG reader or the scaler.
// Besides the raw input, each run also decodes a small valid PNG and JPEG made from the input
// with one byte of each changed, so the readers see nearly valid files without a corpus.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/platform/QuaroChatImageUtil.h"

namespace {

void decodeAndScale(const std::string& bytes) {
  // A peer's image goes through the decoder's watched path (pixel budget, scans, time).
  if (const auto peers = quaro::QuaroChatImageUtil::imageWithData(bytes, 64 * 64)) {
    if (static_cast<size_t>(peers->width) * peers->height * 4 != peers->rgba.size()) std::abort();
  }
  const auto image = quaro::QuaroChatImageUtil::imageWithData(bytes);
  if (!image) return;
  if (static_cast<size_t>(image->width) * image->height * 4 != image->rgba.size()) std::abort();
  quaro::QuaroChatImageUtil::resizeImage(*image, {7, 5}, true, true);
  quaro::QuaroChatImageUtil::resizeImage(*image, {5, 7}, true, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  decodeAndScale(input);
  if (size < 4) return 0;

  quaro::QuaroChatImage image;
  image.width = 1 + data[0] % 16;
  image.height = 1 + data[1] % 16;
  image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
  for (size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = data[i % size];
  const size_t position = static_cast<size_t>(data[2]) << 2 | (data[3] & 3);
  for (const auto& encoded : {quaro::QuaroChatImageUtil::pngData(image),
                              quaro::QuaroChatImageUtil::jpegData(image, 0.8)}) {
    if (!encoded) std::abort();  // a valid image always encodes
    std::string changed = *encoded;
    changed[position % changed.size()] = static_cast<char>(data[size - 1]);
    decodeAndScale(changed);
  }
  return 0;
}
