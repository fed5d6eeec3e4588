#include "api/platform/QuaroChatVideoFrameGrabber.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <memory>

#include "foundation/XQAtomicFile.h"

namespace quaro {

namespace {

// Clockwise quarter turns of a still that the grabber applies.
constexpr int kQuarterTurnDegrees = 90;
constexpr int kFullTurnDegrees = 360;
constexpr int kRgbaBytes = 4;
// The demuxers a video file is read with (FFmpeg's names; "mov" reads MP4 and 3GP too,
// "matroska" WebM).
constexpr const char* kVideoContainers = "mov,matroska,avi,flv,mpegts,mpeg,ogg,asf,m4v,h264,hevc";

struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScalerFreer {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFreer>;

// The clockwise turn, 0, 90, 180 or 270 degrees, that shows |stream| upright.
int clockwiseTurnOf(const AVStream* stream) {
  const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (matrix == nullptr) return 0;
  // The display matrix holds a counter-clockwise angle.
  const double counterClockwise = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (std::isnan(counterClockwise)) return 0;
  const long quarters = std::lround(-counterClockwise / kQuarterTurnDegrees);
  return static_cast<int>(((quarters * kQuarterTurnDegrees) % kFullTurnDegrees + kFullTurnDegrees) % kFullTurnDegrees);
}

// |image| turned clockwise by |degrees| (a multiple of 90).
QuaroChatImage turnedClockwise(QuaroChatImage image, int degrees) {
  if (degrees == 0) return image;
  QuaroChatImage turned;
  const bool sideways = degrees != 2 * kQuarterTurnDegrees;
  turned.width = sideways ? image.height : image.width;
  turned.height = sideways ? image.width : image.height;
  turned.rgba.resize(image.rgba.size());
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      int toX = x;
      int toY = y;
      if (degrees == kQuarterTurnDegrees) {
        toX = image.height - 1 - y;
        toY = x;
      } else if (degrees == 2 * kQuarterTurnDegrees) {
        toX = image.width - 1 - x;
        toY = image.height - 1 - y;
      } else {
        toX = y;
        toY = image.width - 1 - x;
      }
      const size_t from = (static_cast<size_t>(y) * image.width + x) * kRgbaBytes;
      const size_t to = (static_cast<size_t>(toY) * turned.width + toX) * kRgbaBytes;
      std::copy_n(image.rgba.begin() + from, kRgbaBytes, turned.rgba.begin() + to);
    }
  }
  return turned;
}

// |frame| as RGBA pixels; nothing when it cannot be converted or is too large.
std::optional<QuaroChatImage> rgbaOf(const AVFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0 ||
      static_cast<int64_t>(frame.width) * frame.height > QuaroChatImageUtil::kMaxDecodedPixels) {
    return std::nullopt;
  }
  ScalerPtr scaler(sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width,
                                  frame.height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!scaler) return std::nullopt;
  QuaroChatImage image;
  image.width = frame.width;
  image.height = frame.height;
  image.rgba.resize(static_cast<size_t>(frame.width) * frame.height * kRgbaBytes);
  uint8_t* planes[4] = {image.rgba.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {frame.width * kRgbaBytes, 0, 0, 0};
  if (sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) != frame.height) {
    return std::nullopt;
  }
  return image;
}

// Decodes the video stream |index| of |format| from where it stands and keeps in |kept| the first
// frame whose time is |target| or later, else the last frame decoded; false when none was decoded.
bool decodeUpTo(AVFormatContext* format, AVCodecContext* codec, int index, int64_t target, AVFrame* kept) {
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return false;
  bool haveFrame = false;
  int decoded = 0;
  bool draining = false;
  while (decoded < QuaroChatVideoFrameGrabber::kMaxDecodedFrames) {
    if (!draining) {
      const int read = av_read_frame(format, packet.get());
      if (read < 0) {
        draining = true;
        avcodec_send_packet(codec, nullptr);  // flush: the decoder hands out what it holds
      } else {
        const bool ours = packet->stream_index == index;
        const int sent = ours ? avcodec_send_packet(codec, packet.get()) : 0;
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) continue;  // a damaged packet: try the next
      }
    }
    while (true) {
      const int received = avcodec_receive_frame(codec, frame.get());
      if (received == AVERROR(EAGAIN)) {
        if (draining) return haveFrame;  // a decoder that holds nothing more
        break;
      }
      if (received < 0) return haveFrame;  // the end of the stream or a decoder failure
      ++decoded;
      av_frame_unref(kept);
      av_frame_move_ref(kept, frame.get());
      haveFrame = true;
      if (kept->best_effort_timestamp != AV_NOPTS_VALUE && kept->best_effort_timestamp >= target) return true;
    }
  }
  return haveFrame;
}

}  // namespace

std::optional<QuaroChatImage> QuaroChatVideoFrameGrabber::frameAtOneSecond(const std::string& videoPath) {
  if (videoPath.empty()) return std::nullopt;
  // Only the local file is read, and only as a video container: no other protocol (network,
  // concatenation, sub-file) is opened, and no playlist or list format whose entries would make
  // the grabber read files (or addresses) that the file names instead of the video itself.
  AVDictionary* openOptions = nullptr;
  av_dict_set(&openOptions, "protocol_whitelist", "file", 0);
  av_dict_set(&openOptions, "format_whitelist", kVideoContainers, 0);
  AVFormatContext* opened = nullptr;
  const int openResult = avformat_open_input(&opened, ("file:" + videoPath).c_str(), nullptr, &openOptions);
  av_dict_free(&openOptions);
  if (openResult < 0) return std::nullopt;
  FormatPtr format(opened);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) return std::nullopt;
  const AVCodec* decoder = nullptr;
  const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (index < 0 || decoder == nullptr) return std::nullopt;
  const AVStream* stream = format->streams[index];
  CodecPtr codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), stream->codecpar) < 0) return std::nullopt;
  codec->thread_count = 1;  // one still: no decoder threads to start and join
  if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return std::nullopt;

  const int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
  const int64_t target =
      start + av_rescale_q(std::llround(kFrameSeconds * AV_TIME_BASE), AV_TIME_BASE_Q, stream->time_base);
  FramePtr frame(av_frame_alloc());
  if (!frame) return std::nullopt;
  // From the key frame at or before the target; when that gives no frame (a file that cannot
  // seek, or a target past the last frame the container lets through), from the start.
  bool found = av_seek_frame(format.get(), index, target, AVSEEK_FLAG_BACKWARD) >= 0 &&
               (avcodec_flush_buffers(codec.get()), decodeUpTo(format.get(), codec.get(), index, target, frame.get()));
  if (!found && av_seek_frame(format.get(), index, start, AVSEEK_FLAG_BACKWARD) >= 0) {
    avcodec_flush_buffers(codec.get());
    found = decodeUpTo(format.get(), codec.get(), index, target, frame.get());
  }
  if (!found) return std::nullopt;
  auto image = rgbaOf(*frame);
  if (!image) return std::nullopt;
  return turnedClockwise(std::move(*image), clockwiseTurnOf(stream));
}

bool QuaroChatVideoFrameGrabber::grabFrame(const std::string& videoPath, const std::string& jpegPath,
                                          quarochat::QuaroChatSize& size) {
  if (jpegPath.empty()) return false;
  const auto image = frameAtOneSecond(videoPath);
  if (!image) return false;
  // The still was had: its size holds whether or not the JPEG file can be written (a full disk or
  // a folder that cannot be written leaves only the file missing).
  size = {static_cast<double>(image->width), static_cast<double>(image->height)};
  if (const auto jpeg = QuaroChatImageUtil::jpegData(*image, kJpegQuality))
    tenvik::XQAtomicFile::write(jpegPath, *jpeg, 0600);
  return true;
}

}  // namespace quaro
