// Numbers that cross the boundary between the board program and the media
// library (and between the media library's own elements), named once. The
// records that carry them are in vexa_records.h; each mapping to another
// numbering (encoder engine formats, FFmpeg codec ids, streaming-server
// codecs) is one table next to the element that needs it.
#pragma once

#include <cstdint>

// Record 7 codec word (video_encoder_params_t.codec, ff_stream_info_t.codec
// of video, vpu_encode_setup_t.codec): any other value means H.264.
enum vexa_video_codec : int32_t {
  VEXA_VCODEC_H264 = 1,
  VEXA_VCODEC_JPEG = 3,
  VEXA_VCODEC_H265 = 4,
};

// Record 1 protocol word (stream_params_t.protocol): any value not named
// here is an MPEG-TS stream over UDP.
enum vexa_stream_protocol : int32_t {
  VEXA_STREAM_RTP = 2,
  VEXA_STREAM_SERVER = 3,       // RTSP/RTMP server channel
  VEXA_STREAM_SERVER_ALT = 4,   // RTSP/RTMP server channel as well
  VEXA_STREAM_DEF_STAN = 6,
  VEXA_STREAM_GIGE_SIM = 8,
  VEXA_STREAM_AI_ENCODE = 9,
};

// Record 0 protocol word (record_params_t.protocol).
enum vexa_record_protocol : int32_t {
  VEXA_RECORD_TS = 0,       // MPEG-TS file with its index
  VEXA_RECORD_RAW = 1,      // raw frame ring
  VEXA_RECORD_AI_EVENT = 2, // AI event recording
};

// FFmpeg codec ids as they travel in a block's codec_id between elements
// that do not include FFmpeg (the stream output checks them against
// libavcodec's AV_CODEC_ID_* at compile time).
enum vexa_ffmpeg_codec_id : int32_t {
  VEXA_FFID_MJPEG = 7,
  VEXA_FFID_H264 = 27,
  VEXA_FFID_HEVC = 173,
};
