// RTP payload formats of the kit: H.264 (single NAL unit and FU-A),
// H.265 (single NAL unit and FU), AAC (AAC-hbr), and one-frame-per-packet
// formats for G.711, G.722, G.726, Opus and the metadata track.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rtsp_kit {

struct Nal {
  const uint8_t* data;
  size_t size;
};

// NAL units of an Annex B byte stream (start codes removed, trailing zero
// bytes of a unit trimmed). Data without any start code is one unit.
std::vector<Nal> split_annexb(const uint8_t* data, size_t len);

inline int h264_nal_type(const Nal& n) { return n.size ? (n.data[0] & 0x1f) : -1; }
inline int h265_nal_type(const Nal& n) { return n.size ? ((n.data[0] >> 1) & 0x3f) : -1; }

// The parameter sets of a channel: H.264 SPS and PPS; H.265 VPS, SPS, PPS.
struct ParamSets {
  std::vector<uint8_t> vps, sps, pps;
  bool complete(bool h265) const { return !sps.empty() && !pps.empty() && (!h265 || !vps.empty()); }
};
// Takes the parameter sets found in an access unit; true when one changed.
bool update_param_sets(const uint8_t* au, size_t len, bool h265, ParamSets* ps);
// Whether an access unit holds a key picture (IDR / IRAP).
bool is_key_access_unit(const uint8_t* au, size_t len, bool h265);

std::string base64(const uint8_t* data, size_t len);

// "a=fmtp" parameters after the payload type for the video track.
std::string h264_fmtp(const ParamSets* ps);
std::string h265_fmtp(const ParamSets* ps);

// Called with each finished RTP packet (12-byte header included).
using EmitFn = std::function<void(const uint8_t* packet, size_t size)>;

class RtpPacketizer {
 public:
  RtpPacketizer(uint8_t payload_type, uint32_t ssrc, uint16_t first_seq, size_t max_packet)
      : pt_(payload_type), ssrc_(ssrc), seq_(first_seq), max_packet_(max_packet < 64 ? 64 : max_packet) {}

  void h264(const uint8_t* au, size_t len, uint32_t ts, const EmitFn& emit);
  void h265(const uint8_t* au, size_t len, uint32_t ts, const EmitFn& emit);
  // One AAC frame (raw, or with an ADTS header that is removed).
  void aac(const uint8_t* frame, size_t len, uint32_t ts, const EmitFn& emit);
  // Payload split into packets of at most max size; marker on the last one.
  void plain(const uint8_t* data, size_t len, uint32_t ts, bool marker, const EmitFn& emit);

  // Writes the 12-byte header of the next packet for a payload made
  // elsewhere, and counts the packet.
  void header(uint32_t ts, bool marker, size_t payload_len, uint8_t out[12]);

  uint16_t next_seq() const { return seq_; }
  uint32_t packets() const { return packets_; }
  uint32_t octets() const { return octets_; }
  uint32_t last_ts() const { return last_ts_; }
  uint32_t ssrc() const { return ssrc_; }

 private:
  void begin(uint32_t ts, bool marker);
  void finish(const EmitFn& emit);

  uint8_t pt_;
  uint32_t ssrc_;
  uint16_t seq_;
  size_t max_packet_;
  uint32_t packets_ = 0, octets_ = 0, last_ts_ = 0;
  std::vector<uint8_t> buf_;
};

// RTCP sender report (with an empty SDES-free body), as one compound-ready
// packet: NTP time of `ntp_us` (microseconds since 1970) and `rtp_ts`.
std::vector<uint8_t> rtcp_sender_report(uint32_t ssrc, uint64_t ntp_us, uint32_t rtp_ts, uint32_t packets,
                                        uint32_t octets);

}  // namespace rtsp_kit
