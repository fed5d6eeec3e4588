#pragma once
// The frame grabber that video bodies use unless the host installs its own: FFmpeg decodes the
// video file, the frame at one second (the last frame of a shorter video) is turned by the
// track's display rotation and written as a JPEG file. QuaroChatVideoMessageBody calls it.
#include <optional>
#include <string>

#include "api/platform/QuaroChatImageUtil.h"

namespace quaro {

class QuaroChatVideoFrameGrabber {
 public:
  QuaroChatVideoFrameGrabber() = delete;

  // Where in the video the still is taken, in seconds from the start of the track.
  static constexpr double kFrameSeconds = 1.0;
  // JPEG quality (0 to 1) of the thumbnail file.
  static constexpr double kJpegQuality = 0.8;
  // Frames decoded at most while looking for the one at kFrameSeconds (a track without
  // timestamps is otherwise decoded to its end).
  static constexpr int kMaxDecodedFrames = 1000;

  // The frame of the local video file |videoPath| at kFrameSeconds (the first frame whose time is
  // not earlier, else the last frame), turned upright by the track's display rotation, as RGBA
  // pixels; nothing when the file is missing, no video, undecodable or its frame is larger than
  // QuaroChatImageUtil::kMaxDecodedPixels.
  static std::optional<QuaroChatImage> frameAtOneSecond(const std::string& videoPath);

  // Writes the frame of |videoPath| at kFrameSeconds as a JPEG file (mode 0600) at |jpegPath| and
  // puts its pixel size into |size|; false, with nothing written and |size| untouched, when no
  // frame could be had. A frame whose file cannot be written (full disk, missing or read-only
  // folder) still gives true and its size, with no file at |jpegPath|.
  static bool grabFrame(const std::string& videoPath, const std::string& jpegPath, quarochat::QuaroChatSize& size);
};

}  // namespace quaro
