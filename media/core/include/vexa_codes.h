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

// --- special Set/Get codes, pixel formats, audio codec words ---

// Set and Get codes that are not stored records: they go to the stream's
// own set or get operation (a live channel answers them with 0). The player
// gives 21 and 24 their meaning; 22, 23 and 26 only have their own calling
// form at the entry points.
enum vexa_stream_code : int32_t {
  VEXA_CODE_PLAYER_SEEK = 21,    // Set: the second to seek to; the result is 0
  VEXA_CODE_PLAYER_22 = 22,      // Set without argument, Get with two; result 0
  VEXA_CODE_PLAYER_23 = 23,      // Get; result 0
  VEXA_CODE_PLAYER_STATUS = 24,  // Get: seven-word status of a player; result 0
  VEXA_CODE_PLAYER_26 = 26,      // Get; result 0
  VEXA_CODE_AI_CLASSES = 35,     // Set: (byte length, class_data_t array) after record 34
};

// Pixel-format word: a V4L2 FourCC, as in video_capture_params_t.fourcc,
// video_encoder_params_t.word96, block_t.fourcc and the frame-queue messages.
enum vexa_pixel_format : uint32_t {
  VEXA_PIXFMT_YUYV = 0x56595559u,  // 'Y' 'U' 'Y' 'V'
  VEXA_PIXFMT_UYVY = 0x59565955u,  // 'U' 'Y' 'V' 'Y'
  VEXA_PIXFMT_NV12 = 0x3231564Eu,  // 'N' 'V' '1' '2'
};

// Audio codec words. Each boundary numbers audio codecs in its own way; the
// numbers agree on 1 G.711 A-law, 3 Opus and 7 AAC only, so every boundary
// has its own names and its own table to FFmpeg ids next to its element.

// Record 3 codec word (audio_encoder_params_t.codec): the live audio
// encoder. Any other value has no encoder.
enum vexa_audio_enc_codec : int32_t {
  VEXA_AENC_G711A = 1,
  VEXA_AENC_AAC = 2,
  VEXA_AENC_OPUS = 3,
  VEXA_AENC_MP2 = 4,
  VEXA_AENC_MP3 = 5,
  VEXA_AENC_G711U = 6,
  VEXA_AENC_AAC_7 = 7,  // AAC as well
  VEXA_AENC_G722 = 8,
};

// Network audio codec word: record 32 (audio_from_network_t in and out
// codec) and mux_config_s.audio_codec of the streaming server, which number
// alike. Any other value is none.
enum vexa_net_audio_codec : int32_t {
  VEXA_NACODEC_G711A = 1,
  VEXA_NACODEC_G726 = 2,
  VEXA_NACODEC_OPUS = 3,
  VEXA_NACODEC_MP2 = 4,
  VEXA_NACODEC_NONE = 5,
  VEXA_NACODEC_G711U = 6,
  VEXA_NACODEC_AAC = 7,
  VEXA_NACODEC_G722 = 8,
};

// Audio codec word of the stream output (ff_stream_info_t.codec of an audio
// stream): 1 and below G.711 A-law, above 5 AAC.
enum vexa_out_audio_codec : int32_t {
  VEXA_OACODEC_G711A = 1,
  VEXA_OACODEC_G726 = 2,
  VEXA_OACODEC_OPUS = 3,
  VEXA_OACODEC_MP2 = 4,
  VEXA_OACODEC_MP3 = 5,
  VEXA_OACODEC_AAC = 6,  // and every higher word
};
// Data codec word (data_params_t.codec, ff_stream_info_t.codec of a data
// stream, the codec word of data blocks): KLV metadata; any other word is
// FFmpeg's metadata pseudo-codec at the stream output.
enum vexa_data_codec : int32_t {
  VEXA_DCODEC_KLV = 20,
};
// --- end special Set/Get codes, pixel formats, audio codec words ---

// --- converter block codec word, stream-record default ---
// Codec word (block_t.user_w[4]) that the network-audio converter gives every
// block it makes, whatever its output codec. It is neither an FFmpeg audio id
// (which the audio encoder writes there) nor a word of the audio tables above;
// no element reads it from converter blocks.
enum vexa_block_codec_word : int32_t {
  VEXA_BLOCK_CODEC_CONVERTER = 4,
};
// Record 1 protocol word the board core gives an MPEG-TS stream over UDP
// (every protocol it does not map to a named one).
constexpr int32_t VEXA_STREAM_TS_UDP = 1;
// Streaming-server protocol word (mux_config_s.protocol) that the server's
// session asks its channel description with.
enum vexa_server_protocol : int32_t {
  VEXA_SERVER_RTMP = 1,
  VEXA_SERVER_RTSP = 2,
};
// FFmpeg sample format of PCM as it travels between elements that do not
// include FFmpeg (the audio encoder checks it against AV_SAMPLE_FMT_S16).
enum vexa_ffmpeg_sample_format : int32_t {
  VEXA_SAMPLE_S16 = 1,
};
// --- end converter block codec word, stream-record default ---
