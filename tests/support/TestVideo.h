#pragma once
// Small video files made at test time with FFmpeg's own MPEG-4 part 2 encoder in an MP4 file, so
// the frame grabber and the video messages are tested on real, known footage.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace xqtest {

// An RGB colour of a test frame.
using TestRgb = std::array<uint8_t, 3>;

struct TestVideoSpec {
  int width = 64;   // even
  int height = 48;  // even
  int framesPerSecond = 10;
  int frames = 20;
  // The display rotation written into the track, as av_display_rotation_set takes it: 90 gives
  // the matrix a phone writes for a portrait recording (shown turned a quarter clockwise).
  int rotationDegrees = 0;
  // The colour of pixel |x|, |y| of frame |index|.
  std::function<TestRgb(int index, int x, int y)> colour;
};

// Writes the video |spec| describes to |path| (an .mp4 name); false when it could not be made.
bool writeTestVideo(const std::string& path, const TestVideoSpec& spec);

}  // namespace xqtest
