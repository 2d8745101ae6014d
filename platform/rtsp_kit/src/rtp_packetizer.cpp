/*
 * Turns encoded video and audio into RTP packets, and builds the SDP parameters and RTCP reports
 * that go with them. An access unit is first cut into NAL units that point into the caller's
 * buffer, and the same cutting feeds the parameter-set cache, the key-frame test and the video
 * packetizers. The packetizers then build one packet at a time in a shared buffer: begin writes
 * the 12-byte header, the payload is appended, and finish counts and emits it. Sequence number and
 * counters run on across calls.
 */
#include "rtp_packetizer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace rtsp_kit {

// Returns views, not copies, so the input must outlive the result. Input without a start code
// comes back as one unit; units left empty are dropped, so callers may read the first byte of
// units cut at start codes.
std::vector<Nal> split_annexb(const uint8_t* data, size_t len) {
  std::vector<Nal> out;
  if (!data || len == 0) return out;
  // Start codes are found through memchr on their 0x01 byte, which keeps the
  // scan of a large picture cheap.
  size_t prev = SIZE_MAX;  // payload start of the unit being collected
  // The 0x01 of a start code can sit at index 2 at the earliest.
  size_t i = 2;
  auto close_unit = [&](size_t end) {
    if (prev == SIZE_MAX) return;
    while (end > prev && data[end - 1] == 0) --end;  // zero byte of a 4-byte start code, trailing zeros
    if (end > prev) out.push_back({data + prev, end - prev});
  };
  while (i < len) {
    const void* hit = std::memchr(data + i, 1, len - i);
    if (!hit) break;
    size_t k = static_cast<const uint8_t*>(hit) - data;
    if (k >= 2 && data[k - 1] == 0 && data[k - 2] == 0) {
      // The unit ends before the two zeros. For 00 00 01 65 AA 00 00 00 01, k is 8 and the end is
      // 6; trimming the extra zero at index 5 leaves 65 AA.
      close_unit(k - 2);
      prev = k + 1;
    }
    i = k + 1;
  }
  if (prev == SIZE_MAX) {
    out.push_back({data, len});
    return out;
  }
  close_unit(len);
  return out;
}

bool update_param_sets(const uint8_t* au, size_t len, bool h265, ParamSets* ps) {
  bool changed = false;
  // Rewrites a set only when its bytes differ, so repeated identical sets do not report a change.
  // Types absent from this access unit keep their earlier value.
  auto take = [&](std::vector<uint8_t>& dst, const Nal& n) {
    if (dst.size() != n.size || !std::equal(dst.begin(), dst.end(), n.data)) {
      dst.assign(n.data, n.data + n.size);
      changed = true;
    }
  };
  for (const Nal& n : split_annexb(au, len)) {
    if (h265) {
      int t = h265_nal_type(n);
      if (t == 32) take(ps->vps, n);
      else if (t == 33) take(ps->sps, n);
      else if (t == 34) take(ps->pps, n);
    } else {
      int t = h264_nal_type(n);
      if (t == 7) take(ps->sps, n);
      else if (t == 8) take(ps->pps, n);
    }
  }
  return changed;
}

bool is_key_access_unit(const uint8_t* au, size_t len, bool h265) {
  for (const Nal& n : split_annexb(au, len)) {
    if (h265) {
      int t = h265_nal_type(n);
      // Types 16 to 23 are the H.265 random access range, which takes in CRA and BLA pictures as
      // well as IDR.
      if (t >= 16 && t <= 23) return true;
    } else if (h264_nal_type(n) == 5) {
      return true;
    }
  }
  return false;
}

std::string base64(const uint8_t* data, size_t len) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // The tail is padded with zero bits, then with '=' to four characters: the single byte 0x4D
  // gives indexes 19 and 16, hence "TQ==".
  if (len - i == 1) {
    uint32_t v = data[i] << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (len - i == 2) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string h264_fmtp(const ParamSets* ps) {
  std::string s = "packetization-mode=1";
  // Without complete sets only the packetization mode is announced. The size check covers the
  // three bytes after the NAL header: an SPS starting 67 42 E0 1F gives 42E01F.
  if (ps && ps->complete(false) && ps->sps.size() >= 4) {
    char pli[16];
    std::snprintf(pli, sizeof pli, "%02X%02X%02X", ps->sps[1], ps->sps[2], ps->sps[3]);
    s += ";profile-level-id=";
    s += pli;
    s += ";sprop-parameter-sets=" + base64(ps->sps.data(), ps->sps.size()) + "," +
         base64(ps->pps.data(), ps->pps.size());
  }
  return s;
}

std::string h265_fmtp(const ParamSets* ps) {
  if (!ps || !ps->complete(true)) return {};
  return "sprop-vps=" + base64(ps->vps.data(), ps->vps.size()) + ";sprop-sps=" +
         base64(ps->sps.data(), ps->sps.size()) + ";sprop-pps=" + base64(ps->pps.data(), ps->pps.size());
}

// Starts a packet in buf_ and uses up a sequence number, so each call needs its matching finish to
// keep the counters in step.
void RtpPacketizer::begin(uint32_t ts, bool marker) {
  buf_.clear();
  buf_.reserve(max_packet_);
  buf_.push_back(0x80);
  buf_.push_back(static_cast<uint8_t>((marker ? 0x80 : 0) | (pt_ & 0x7f)));
  buf_.push_back(static_cast<uint8_t>(seq_ >> 8));
  buf_.push_back(static_cast<uint8_t>(seq_));
  for (int s = 24; s >= 0; s -= 8) buf_.push_back(static_cast<uint8_t>(ts >> s));
  for (int s = 24; s >= 0; s -= 8) buf_.push_back(static_cast<uint8_t>(ssrc_ >> s));
  ++seq_;
  last_ts_ = ts;
}

// Writes the header into the caller's array for a payload held elsewhere. It does the counting of
// finish itself, so finish must not follow for the same packet.
void RtpPacketizer::header(uint32_t ts, bool marker, size_t payload_len, uint8_t out[12]) {
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt_ & 0x7f));
  out[2] = static_cast<uint8_t>(seq_ >> 8);
  out[3] = static_cast<uint8_t>(seq_);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(ssrc_ >> (24 - 8 * i));
  ++seq_;
  last_ts_ = ts;
  ++packets_;
  octets_ += static_cast<uint32_t>(payload_len);
}

void RtpPacketizer::finish(const EmitFn& emit) {
  ++packets_;
  // Sender reports count payload octets only, so the 12 header bytes are left out.
  octets_ += static_cast<uint32_t>(buf_.size() - 12);
  // The pointer is good only until the next begin reuses buf_, so emit must send or copy the bytes
  // before returning.
  emit(buf_.data(), buf_.size());
}

// Delimiters are removed before the loop so that the marker bit lands on the last packet really
// sent.
void RtpPacketizer::h264(const uint8_t* au, size_t len, uint32_t ts, const EmitFn& emit) {
  std::vector<Nal> nals = split_annexb(au, len);
  // Access unit delimiters carry nothing a receiver needs.
  std::erase_if(nals, [](const Nal& n) { return h264_nal_type(n) == 9; });
  const size_t room = max_packet_ - 12;
  for (size_t k = 0; k < nals.size(); ++k) {
    const Nal& n = nals[k];
    bool last = k + 1 == nals.size();
    if (n.size <= room) {
      begin(ts, last);
      buf_.insert(buf_.end(), n.data, n.data + n.size);
      finish(emit);
      continue;
    }
    const uint8_t hdr = n.data[0];
    // FU-A keeps the top three bits of the NAL header here and moves its type to the next byte. A
    // header of 0x65 gives 0x7C, followed by 0x85, 0x05 and 0x45 for the first, middle and last
    // fragments.
    const uint8_t fu_ind = static_cast<uint8_t>((hdr & 0xe0) | 28);
    // The original header byte is skipped, since the receiver rebuilds it from the two FU bytes.
    size_t off = 1;
    // With max_packet_ at 1400, room is 1388 and chunk 1386, so a 3000-byte unit goes out as 1386,
    // 1386 and 227 bytes. A unit too big for room always needs two fragments or more, so start and
    // end are never set together.
    const size_t chunk = room - 2;
    while (off < n.size) {
      size_t take = n.size - off < chunk ? n.size - off : chunk;
      bool first = off == 1;
      bool end = off + take == n.size;
      begin(ts, last && end);
      buf_.push_back(fu_ind);
      buf_.push_back(static_cast<uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | (hdr & 0x1f)));
      buf_.insert(buf_.end(), n.data + off, n.data + off + take);
      finish(emit);
      off += take;
    }
  }
}

void RtpPacketizer::h265(const uint8_t* au, size_t len, uint32_t ts, const EmitFn& emit) {
  std::vector<Nal> nals = split_annexb(au, len);
  // Units under two bytes lack a full H.265 header, and the fragment path reads both bytes.
  std::erase_if(nals, [](const Nal& n) { return n.size < 2 || h265_nal_type(n) == 35; });
  const size_t room = max_packet_ - 12;
  for (size_t k = 0; k < nals.size(); ++k) {
    const Nal& n = nals[k];
    bool last = k + 1 == nals.size();
    if (n.size <= room) {
      begin(ts, last);
      buf_.insert(buf_.end(), n.data, n.data + n.size);
      finish(emit);
      continue;
    }
    const int type = h265_nal_type(n);
    // Type 49 replaces the unit's own type while the layer and temporal bits stay. A first byte of
    // 0x26, type 19, becomes 0x62, and the type travels in the third byte, 0x93 on the first
    // fragment.
    const uint8_t ph0 = static_cast<uint8_t>((n.data[0] & 0x81) | (49 << 1));
    const uint8_t ph1 = n.data[1];
    size_t off = 2;
    const size_t chunk = room - 3;
    while (off < n.size) {
      size_t take = n.size - off < chunk ? n.size - off : chunk;
      bool first = off == 2;
      bool end = off + take == n.size;
      begin(ts, last && end);
      buf_.push_back(ph0);
      buf_.push_back(ph1);
      buf_.push_back(static_cast<uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | type));
      buf_.insert(buf_.end(), n.data + off, n.data + off + take);
      finish(emit);
      off += take;
    }
  }
}

void RtpPacketizer::aac(const uint8_t* frame, size_t len, uint32_t ts, const EmitFn& emit) {
  // ADTS header: sync word 0xFFF; 7 bytes, 9 with CRC.
  if (len >= 7 && frame[0] == 0xff && (frame[1] & 0xf0) == 0xf0) {
    // A set protection bit means there is no CRC.
    size_t hdr = (frame[1] & 0x01) ? 7 : 9;
    if (len <= hdr) return;
    frame += hdr;
    len -= hdr;
  }
  if (len == 0 || len >= (1u << 13)) return;  // the AU size field has 13 bits
  // One access unit per packet; a frame larger than the packet is sent whole
  // (fragmenting AAC across packets is allowed when the AU header says so).
  begin(ts, true);
  buf_.push_back(0x00);
  buf_.push_back(0x10);  // AU-headers-length: 16 bits
  // The 13-bit size is followed by a 3-bit index of zero: 300 bytes gives 09 60.
  buf_.push_back(static_cast<uint8_t>(len >> 5));
  buf_.push_back(static_cast<uint8_t>((len & 0x1f) << 3));
  buf_.insert(buf_.end(), frame, frame + len);
  finish(emit);
}

void RtpPacketizer::plain(const uint8_t* data, size_t len, uint32_t ts, bool marker, const EmitFn& emit) {
  const size_t room = max_packet_ - 12;
  size_t off = 0;
  // The body runs before the test, so empty input still sends one packet with no payload.
  do {
    size_t take = len - off < room ? len - off : room;
    bool end = off + take == len;
    begin(ts, marker && end);
    buf_.insert(buf_.end(), data + off, data + off + take);
    finish(emit);
    off += take;
  } while (off < len);
}

// Takes ntp_us as microseconds since 1970, and rtp_ts must describe the same instant for receivers
// to line up streams.
std::vector<uint8_t> rtcp_sender_report(uint32_t ssrc, uint64_t ntp_us, uint32_t rtp_ts, uint32_t packets,
                                        uint32_t octets) {
  std::vector<uint8_t> p;
  auto put32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(v >> s));
  };
  // NTP: seconds since 1900 and a 32-bit fraction.
  uint64_t secs = ntp_us / 1000000 + 2208988800ull;
  // Half a second, 500000, becomes 0x80000000.
  uint64_t frac = ((ntp_us % 1000000) << 32) / 1000000;
  p.push_back(0x80);
  p.push_back(200);
  p.push_back(0);
  p.push_back(6);  // length in 32-bit words minus one
  put32(ssrc);
  put32(static_cast<uint32_t>(secs));
  put32(static_cast<uint32_t>(frac));
  put32(rtp_ts);
  put32(packets);
  put32(octets);
  // SDES with a CNAME item, as a compound packet must carry.
  const char cname[] = "vexa-unit";
  size_t item = 2 + sizeof(cname) - 1;
  size_t chunk = 4 + item + 1;  // ssrc, item, end marker
  size_t padded = (chunk + 3) & ~size_t{3};
  p.push_back(0x81);
  p.push_back(202);
  p.push_back(0);
  // The 4-byte header is not in padded, which already makes this the word count minus one: 16 / 4
  // = 4.
  p.push_back(static_cast<uint8_t>(padded / 4));
  put32(ssrc);
  p.push_back(1);
  p.push_back(static_cast<uint8_t>(sizeof(cname) - 1));
  p.insert(p.end(), cname, cname + sizeof(cname) - 1);
  // Starts at chunk - 1 so that the end marker is written even when no padding is needed.
  for (size_t k = chunk - 1; k < padded; ++k) p.push_back(0);
  return p;
}

}  // namespace rtsp_kit
