/*
 * Builds a clip by painting each frame in RGB from the spec's colour function, converting it to
 * YUV 4:2:0 and passing it through an encoder into an MP4 muxer. One Writer holds the FFmpeg
 * objects, so an early return at any step releases what exists so far. The order of calls matters:
 * the codec is opened before its parameters are copied to the stream, the header precedes the
 * packets, and the encoder is flushed before the trailer. A failure after the output is opened
 * leaves a partial file at the path.
 */
#include "tests/support/TestVideo.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <memory>
#include <vector>

namespace xqtest {
namespace {

// A key frame every four frames, so a still between key frames needs decoding past one.
constexpr int kGroupOfPictures = 4;
constexpr int64_t kBitRate = 400000;

// Members start null and FFmpeg's free functions accept null, so the destructor works whichever
// setup step failed.
struct Writer {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scaler = nullptr;
  bool opened = false;
  ~Writer() {
    sws_freeContext(scaler);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    if (format != nullptr) {
      // Freeing the format context does not close a file opened with avio_open, so that happens
      // first, while pb can still be reached.
      if (opened) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }
  // Hands |input| (null to flush) to the encoder and writes every packet it gives back.
  bool encode(AVFrame* input, AVStream* stream) {
    if (avcodec_send_frame(codec, input) < 0) return false;
    while (true) {
      const int received = avcodec_receive_packet(codec, packet);
      // EAGAIN means the encoder wants another frame, EOF that a flush has finished; both end the
      // draining normally.
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
      if (received < 0) return false;
      // Every frame lasts one tick: the container's edit list then covers the last frame too.
      if (packet->duration == 0) packet->duration = 1;
      // Timestamps leave the encoder in ticks of one frame, but writing the header may have
      // changed the stream's time base. At 10 fps and a stream base of 1/10240, pts 3 becomes
      // 3072. The duration is filled in above because it is rescaled here too.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      // This call takes over the packet's data and leaves the packet blank, ready for the next
      // round.
      if (av_interleaved_write_frame(format, packet) < 0) return false;
    }
  }
};

}  // namespace

bool writeTestVideo(const std::string& path, const TestVideoSpec& spec) {
  Writer writer;
  if (avformat_alloc_output_context2(&writer.format, nullptr, "mp4", path.c_str()) < 0) return false;
  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (encoder == nullptr) return false;
  AVStream* stream = avformat_new_stream(writer.format, nullptr);
  writer.codec = avcodec_alloc_context3(encoder);
  if (stream == nullptr || writer.codec == nullptr) return false;
  writer.codec->width = spec.width;
  writer.codec->height = spec.height;
  writer.codec->time_base = AVRational{1, spec.framesPerSecond};
  writer.codec->framerate = AVRational{spec.framesPerSecond, 1};
  writer.codec->pix_fmt = AV_PIX_FMT_YUV420P;
  writer.codec->gop_size = kGroupOfPictures;
  writer.codec->max_b_frames = 0;
  writer.codec->bit_rate = kBitRate;
  // Such containers keep the codec headers once, outside the packets. The encoder reads this flag
  // when it is opened, so it cannot be set later.
  if (writer.format->oformat->flags & AVFMT_GLOBALHEADER) writer.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(writer.codec, encoder, nullptr) < 0) return false;
  if (avcodec_parameters_from_context(stream->codecpar, writer.codec) < 0) return false;
  stream->time_base = writer.codec->time_base;
  if (spec.rotationDegrees != 0) {
    // The matrix is 3 by 3, hence nine 32-bit values. The stream owns the memory, and it must be
    // filled before the header is written.
    auto* matrix = reinterpret_cast<int32_t*>(
        av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9));
    if (matrix == nullptr) return false;
    av_display_rotation_set(matrix, spec.rotationDegrees);
  }
  if (avio_open(&writer.format->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return false;
  writer.opened = true;
  if (avformat_write_header(writer.format, nullptr) < 0) return false;

  writer.frame = av_frame_alloc();
  writer.packet = av_packet_alloc();
  writer.scaler = sws_getContext(spec.width, spec.height, AV_PIX_FMT_RGB24, spec.width, spec.height,
                                 AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (writer.frame == nullptr || writer.packet == nullptr || writer.scaler == nullptr) return false;
  writer.frame->format = AV_PIX_FMT_YUV420P;
  writer.frame->width = spec.width;
  writer.frame->height = spec.height;
  // The buffer size follows from the format, width and height set just above.
  if (av_frame_get_buffer(writer.frame, 0) < 0) return false;
  std::vector<uint8_t> rgb(static_cast<size_t>(spec.width) * spec.height * 3);
  for (int index = 0; index < spec.frames; ++index) {
    for (int y = 0; y < spec.height; ++y) {
      for (int x = 0; x < spec.width; ++x) {
        const TestRgb colour = spec.colour(index, x, y);
        // Rows are packed without padding: at width 64, pixel x 2, y 1 starts at byte (64 + 2) * 3
        // = 198.
        std::copy(colour.begin(), colour.end(), rgb.begin() + (static_cast<size_t>(y) * spec.width + x) * 3);
      }
    }
    // The encoder may still hold a reference to the previous picture; this gives the frame its own
    // buffer before sws_scale overwrites it.
    if (av_frame_make_writable(writer.frame) < 0) return false;
    const uint8_t* planes[1] = {rgb.data()};
    const int strides[1] = {spec.width * 3};
    sws_scale(writer.scaler, planes, strides, 0, spec.height, writer.frame->data, writer.frame->linesize);
    // Counted in codec ticks, so frame 5 at 10 fps is shown at 0.5 seconds.
    writer.frame->pts = index;
    if (!writer.encode(writer.frame, stream)) return false;
  }
  // Packets the encoder still holds must come out before the trailer, which completes the file's
  // index.
  if (!writer.encode(nullptr, stream)) return false;
  return av_write_trailer(writer.format) >= 0;
}

}  // namespace xqtest
