// Writes a short test video (MPEG-4 in an MP4 container, made here by FFmpeg's encoder) to PATH,
// for hosts that send a video message: make_test_video PATH
#include <cstdint>
#include <cstdio>

#include "tests/support/TestVideo.h"

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: %s PATH\n", argv[0]), 2;
  xqtest::TestVideoSpec spec;
  spec.colour = [](int index, int, int) { return xqtest::TestRgb{static_cast<uint8_t>(20 + 10 * index), 120, 200}; };
  return xqtest::writeTestVideo(argv[1], spec) ? 0 : 1;
}
