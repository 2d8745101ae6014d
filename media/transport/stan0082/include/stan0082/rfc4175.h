// DEF STAN 00-82 wire formats: RTP with RFC 4175 uncompressed-video payload,
// its SAP (RFC 2974) announcement with an SDP description, and the pieces
// that read them back. Pure functions, shared by the sender, the receiver,
// the tests and the fuzz targets.
//
// Line numbers on the wire count from 0, as RFC 4175 peers (ffmpeg,
// GStreamer) number them.
//
// Pixel order on the wire: RFC 4175's 8-bit YCbCr-4:2:2 pgroup is
// Cb-Y0-Cr-Y1 ("UYVY"); frames inside the unit are "YUYV". The packetiser
// reorders YUYV frames while it copies, the assembler reorders 4:2:2 back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace stan {

constexpr int SAP_PORT = 9875;
constexpr uint32_t SAP_GROUP = 0xE0027FFEu;  // 224.2.127.254
constexpr int SAP_INTERVAL_MS = 1000;
constexpr int PAYLOAD_TYPE = 96;
constexpr int RTP_HEADER = 12;
constexpr int LINE_HEADER = 6;
constexpr int MIN_MTU = 52;
constexpr int DEFAULT_MTU = 1500;
constexpr int MTU_OVERHEAD = 48;  // IP, UDP, RTP and the extended sequence number, rounded
constexpr int SDP_TTL = 15;
constexpr int SDP_FRAME_RATE = 25;
constexpr int SAP_TYPE_OFFSET = 8;                 // "application/sdp\0"
constexpr int SAP_HEADER = 24;                     // header and payload-type text
constexpr int ASSEMBLY_BYTES = 1920 * 1080 * 3;    // receiver's frame assembly buffer
constexpr int CONVERT_BYTES = 1920 * 1080 * 2;     // sender's conversion buffer
constexpr int PACKET_BLOCK = 8192;                 // one received datagram

constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 8) | (static_cast<uint32_t>(c) << 16) |
         (static_cast<uint32_t>(d) << 24);
}
constexpr uint32_t FCC_NV12 = fourcc('N', 'V', '1', '2');
constexpr uint32_t FCC_YUYV = fourcc('Y', 'U', 'Y', 'V');
constexpr uint32_t FCC_UYVY = fourcc('U', 'Y', 'V', 'Y');
constexpr uint32_t FCC_Y444 = fourcc('Y', '4', '4', '4');
constexpr uint32_t FCC_RGB3 = fourcc('R', 'G', 'B', '3');

// SDP "sampling=" codes.
enum sampling_code : int {
  SAMPLING_UNKNOWN = 0,
  SAMPLING_422 = 1,
  SAMPLING_444 = 2,
  SAMPLING_420 = 3,
  SAMPLING_RGB = 4,
};

// Frame layout of a sampling code; pgroup_bytes 0 when not supported.
struct layout_t {
  int pgroup_bytes;
  int pgroup_pixels;
  int out_bytes_per_pixel;
  uint32_t out_fourcc;
};
layout_t sampling_layout(int code);
// Code of an SDP sampling text (table above; anything else 0).
int sampling_from_text(const std::string& text);

// Payload budget of one packet for an MTU: (MTU - 48) down to a multiple of
// 4 for MTU >= 52, else 4.
unsigned payload_budget(int mtu);

// One RTP packet of a frame, ready to send (header and payload).
using packet_sink = std::function<void(const uint8_t* pkt, int len)>;

struct packetiser_t {
  int width = 0;
  int height = 0;
  int budget = 0;            // payload_budget of the MTU
  uint32_t ssrc = 0;
  uint32_t timestamp = 0;    // 90 kHz
  uint32_t seq = 0;          // 32-bit packet counter (low 16 in RTP, high 16 extended)
  bool swap_422 = false;     // frame is YUYV: reorder to the wire's UYVY
};

// Packetises one width x height frame of 2 bytes a pixel into `pkt`
// (budget + 12 bytes) and hands each packet to `sink`; advances p.seq.
// Returns the number of packets, or -1 when the budget cannot carry one
// line header and one pgroup (nothing sent).
int send_frame(packetiser_t& p, const uint8_t* frame, int frame_size, uint8_t* pkt, const packet_sink& sink);

// RTP timestamp of a presentation time in microseconds.
inline uint32_t rtp_timestamp(int64_t pts_us) { return static_cast<uint32_t>((pts_us / 100) * 9); }

struct sdp_fields_t {
  uint32_t ssrc;
  std::string dst_ip;    // dotted
  std::string own_ip;    // dotted
  int channel;           // mux number
  int dst_port;
  int payload_type;
  int width;
  int height;
};
std::string build_sdp(const sdp_fields_t& f);
// The SAP datagram: 24-byte header and type text, then the SDP text.
std::string build_sap(uint32_t ssrc, uint32_t own_ip_host, const std::string& sdp);

// What an announcement tells a receiver. Empty texts / zeros when absent.
struct sap_info_t {
  std::string name;       // "s="
  std::string address;    // "c=IN IP4 " up to "/" or the line end
  int port = 0;           // "m=video "
  int width = 0;
  int height = 0;
  bool has_sampling = false;
  std::string sampling;   // text
};
// Finds the SDP in a SAP datagram and reads it; -1 when the datagram is too
// short or carries no SDP text.
int parse_sap(const uint8_t* data, size_t len, sap_info_t& out);
// Text between `key` and `term` (to the end when `term` is missing), spaces
// trimmed; empty when `key` is missing.
std::string sdp_field(const std::string& sdp, const char* key, const char* term);

// Line assembler: one RTP payload (after the 12-byte header) into a frame
// of width x height x layout.out_bytes_per_pixel bytes. 0, or -1 when the
// payload is rejected; *complete is set on the marker packet.
int fill_rfc4175_video_frame(const uint8_t* payload, int len, bool marker, const layout_t& layout, int width,
                             int height, uint8_t* frame, int frame_capacity, bool* complete);

}  // namespace stan
