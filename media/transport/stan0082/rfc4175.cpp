// DEF STAN 00-82 wire formats (see rfc4175.h).
#include "stan0082/rfc4175.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "systemlog.h"

namespace stan {

namespace {

// Packs frames into RTP packets and unpacks them again, and builds and parses the SAP/SDP text
// that announces a stream. Going out, send_frame cuts a frame into packets for the caller's sink,
// and the text from build_sdp goes into build_sap. Coming in, parse_sap pulls the fields from an
// announcement, sampling_from_text and sampling_layout turn the sampling name into a layout, and
// fill_rfc4175_video_frame uses that layout to place pixels. Nothing is kept between calls: the
// sequence number lives in the caller's packetiser_t and the partly filled frame in the caller's
// buffer.
struct sampling_row_t {
  const char* text;
  int code;
  layout_t layout;
};

const sampling_row_t kSamplings[] = {
    {"YCbCr-4:2:2", SAMPLING_422, {4, 2, 2, FCC_YUYV}},
    {"YCbCr-4:4:4", SAMPLING_444, {6, 2, 3, FCC_Y444}},
    {"YCbCr-4:2:0", SAMPLING_420, {0, 0, 0, 0}},
    {"RGB", SAMPLING_RGB, {6, 2, 3, FCC_RGB3}},
};

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Copies n bytes swapping the bytes of each pair (YUYV <-> UYVY).
void copy_swapped(uint8_t* dst, const uint8_t* src, int n) {
  // Eight bytes go at a time, through memcpy because the pointers may be unaligned. Bytes 1 2 3 4
  // become 2 1 4 3 on either host byte order.
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    w = ((w & 0x00FF00FF00FF00FFull) << 8) | ((w >> 8) & 0x00FF00FF00FF00FFull);
    std::memcpy(dst + i, &w, 8);
  }
  for (; i + 2 <= n; i += 2) {
    dst[i] = src[i + 1];
    dst[i + 1] = src[i];
  }
  if (i < n) dst[i] = src[i];
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// Reads an optional sign and the leading digits, then stops: 720p gives 720. Text without digits
// gives 0, which the receiver takes as no value.
int to_int(const std::string& s) {
  if (s.empty()) return 0;
  long v = 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    v = v * 10 + (s[i] - '0');
    if (v > 0x7FFFFFFF) return 0;
  }
  return static_cast<int>(neg ? -v : v);
}

struct segment_t {
  int len;
  int line;  // 0 = first line
  int off;   // pixels
  bool cont;
};

}  // namespace

// Unknown codes and 4:2:0 both give zeros, so pgroup_bytes must be tested before the layout is
// used.
layout_t sampling_layout(int code) {
  for (const sampling_row_t& r : kSamplings)
    if (r.code == code) return r.layout;
  return layout_t{0, 0, 0, 0};
}

int sampling_from_text(const std::string& text) {
  for (const sampling_row_t& r : kSamplings)
    if (text == r.text) return r.code;
  return SAMPLING_UNKNOWN;
}

// The result still has to hold the extended sequence number and line headers. Below MIN_MTU it is
// 4, which send_frame refuses with -1.
unsigned payload_budget(int mtu) {
  if (mtu < MIN_MTU) return 4;
  return static_cast<unsigned>(mtu - MTU_OVERHEAD) & ~3u;
}

// Plans the segments of a packet, then writes line headers, pixels and RTP header. pkt must hold
// RTP_HEADER plus p.budget bytes and is reused for the next packet, so the sink must be done with
// it on return. Gives the packet count, or -1 with nothing sent.
int send_frame(packetiser_t& p, const uint8_t* frame, int frame_size, uint8_t* pkt, const packet_sink& sink) {
  // Room for the extended sequence number, one line header and one pgroup.
  if (p.budget < 2 + LINE_HEADER + 4 || p.width <= 0 || p.height <= 0) return -1;
  // A segment costs at least its line header, which bounds their number; budgets up to 1535 fit
  // the stack array.
  const int max_segments = p.budget / LINE_HEADER + 1;
  segment_t segs_stack[256];
  segment_t* segs = segs_stack;
  std::unique_ptr<segment_t[]> heap;
  if (max_segments > 256) {
    heap.reset(new segment_t[static_cast<size_t>(max_segments)]);
    segs = heap.get();
  }
  int line = 0, offset = 0, packets = 0;
  while (line < p.height) {
    uint8_t* h = pkt + RTP_HEADER;
    put16(h, p.seq >> 16);
    int room = p.budget - 2;
    int n = 0;
    bool frame_done = false;
    for (;;) {
      room -= LINE_HEADER;
      const int rest = 2 * (p.width - offset);
      segment_t& s = segs[n++];
      s.line = line;
      s.off = offset;
      // The line does not fit, so fill up with whole 4-byte pgroups and resume at offset in the
      // next packet. Width 720 and budget 1400 leave 1400 - 2 - 6 = 1392 for 1440 bytes: 1392 go
      // out and offset becomes 696.
      if (rest > room) {
        s.len = room & ~3;
        s.cont = false;
        offset += s.len / 2;
        room -= s.len;
        break;
      }
      s.len = rest;
      room -= rest;
      line++;
      offset = 0;
      s.cont = room > 10 && line < p.height;
      if (line == p.height) frame_done = true;
      if (!s.cont) break;
    }
    uint8_t* hp = h + 2;
    for (int i = 0; i < n; i++, hp += LINE_HEADER) {
      put16(hp, static_cast<uint32_t>(segs[i].len));
      put16(hp + 2, static_cast<uint32_t>(segs[i].line) & 0x7FFF);
      put16(hp + 4, (segs[i].cont ? 0x8000u : 0u) | (static_cast<uint32_t>(segs[i].off) & 0x7FFF));
    }
    uint8_t* data = hp;
    for (int i = 0; i < n; i++) {
      const long copy_off = (static_cast<long>(p.width) * segs[i].line + segs[i].off) * 2;
      // Ends the copying at the end of a short source; the packet still goes out at its planned
      // length, so numbering and marker carry on.
      if (copy_off + segs[i].len > frame_size) {
        systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d bounds error: copy_offset(%d)+length(%d) > size(%d), skip\n",
                        __FUNCTION__, __LINE__, static_cast<int>(copy_off), segs[i].len, frame_size);
        std::printf("%s.%d ERROR line(%d)\n\r", __FUNCTION__, __LINE__, segs[i].line);
        break;
      }
      if (p.swap_422)
        copy_swapped(data, frame + copy_off, segs[i].len);
      else
        std::memcpy(data, frame + copy_off, static_cast<size_t>(segs[i].len));
      data += segs[i].len;
    }
    pkt[0] = 0x80;
    pkt[1] = static_cast<uint8_t>((frame_done ? 0x80 : 0) | (PAYLOAD_TYPE & 0x7F));
    put16(pkt + 2, p.seq & 0xFFFF);
    put32(pkt + 4, p.timestamp);
    put32(pkt + 8, p.ssrc);
    sink(pkt, RTP_HEADER + p.budget - room);
    p.seq++;
    packets++;
  }
  return packets;
}

// parse_sap looks for the literal keys and terminators used here, so both must change together.
// Channel 0 is named with the suffix -mux1, and the receiver compares the whole name.
std::string build_sdp(const sdp_fields_t& f) {
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "v=0\r\no=- %u %u IN IP4 %s\r\ns=%s-mux%d\r\nc=IN IP4 %s/%d\r\nt=0 0\r\nm=video %d RTP/AVP %d\r\n"
                "a=rtpmap:%d raw/90000\r\na=fmtp:%d sampling=YCbCr-4:2:2; width=%d; height=%d; depth=8; "
                "colorimetry=BT601-5; progressive;\r\na=framerate:%d\r\n",
                f.ssrc, f.ssrc, f.dst_ip.c_str(), f.own_ip.c_str(), f.channel + 1, f.dst_ip.c_str(), SDP_TTL,
                f.dst_port, f.payload_type, f.payload_type, f.payload_type, f.width, f.height, SDP_FRAME_RATE);
  return buf;
}

std::string build_sap(uint32_t ssrc, uint32_t own_ip_host, const std::string& sdp) {
  std::string out(SAP_HEADER, '\0');
  auto* h = reinterpret_cast<uint8_t*>(&out[0]);
  h[0] = 0x20;
  h[1] = 0;
  put16(h + 2, ssrc & 0xFFFF);
  put32(h + 4, own_ip_host);
  std::memcpy(h + SAP_TYPE_OFFSET, "application/sdp", 16);  // with its zero byte
  out += sdp;
  return out;
}

// Takes the first match anywhere in the text, not just at a line start. A missing key gives an
// empty string; a missing terminator takes the rest of the text.
std::string sdp_field(const std::string& sdp, const char* key, const char* term) {
  size_t k = sdp.find(key);
  if (k == std::string::npos) return std::string();
  size_t b = k + std::strlen(key);
  size_t e = sdp.find(term, b);
  if (e == std::string::npos) e = sdp.size();
  return trim(sdp.substr(b, e - b));
}

int parse_sap(const uint8_t* data, size_t len, sap_info_t& out) {
  out = sap_info_t{};
  if (!data || len < 9) return -1;
  const size_t m = std::min<size_t>(len, 72);
  // Stands when no zero byte ends the type within 72 bytes: packets up to 73 bytes are then
  // rejected, longer ones read from byte 73.
  size_t start = m + 1;
  for (size_t i = SAP_TYPE_OFFSET; i < m; i++) {
    if (data[i] == 0) {
      start = i + 1;
      break;
    }
  }
  if (start >= len) return -1;
  const std::string sdp(reinterpret_cast<const char*>(data + start), len - start);
  out.name = sdp_field(sdp, "s=", "\r\n");
  // A connection address ends at its TTL or at the end of its line (a
  // unicast address carries no TTL).
  std::string c = sdp_field(sdp, "c=IN IP4 ", "\n");
  // An absent mark gives npos, the largest size_t, so min picks the nearer mark or keeps the whole
  // string.
  c = c.substr(0, std::min(c.find('/'), c.find('\r')));
  out.address = trim(c);
  out.port = to_int(sdp_field(sdp, "m=video ", " RTP"));
  out.width = to_int(sdp_field(sdp, "width=", ";"));
  out.height = to_int(sdp_field(sdp, "height=", ";"));
  out.has_sampling = sdp.find("sampling=") != std::string::npos;
  out.sampling = sdp_field(sdp, "sampling=", ";");
  return 0;
}

// Segments are checked as they are reached, so a packet rejected at its second header has already
// written its first. complete tells that the marker packet was accepted, not that the earlier
// packets arrived.
int fill_rfc4175_video_frame(const uint8_t* payload, int len, bool marker, const layout_t& layout, int width,
                             int height, uint8_t* frame, int frame_capacity, bool* complete) {
  if (complete) *complete = false;
  if (!payload || len < 8 || layout.pgroup_bytes <= 0 || width <= 0 || height <= 0) return -1;
  const long frame_size = static_cast<long>(width) * height * layout.out_bytes_per_pixel;
  if (frame_size <= 0 || frame_size > frame_capacity) return -1;
  int pos = 2;  // extended sequence number
  const int first = pos;
  // Pixels start after the last line header, so the headers are walked first; two of them put pos
  // at 2 + 6 + 6 = 14.
  for (;;) {
    if (pos + LINE_HEADER > len) return -1;
    const bool cont = (payload[pos + 4] & 0x80) != 0;
    pos += LINE_HEADER;
    if (!cont) break;
  }
  int data = pos;
  const bool swap = layout.out_fourcc == FCC_YUYV;
  for (int h = first; h < pos; h += LINE_HEADER) {
    const int length = (payload[h] << 8) | payload[h + 1];
    const int line = ((payload[h + 2] & 0x7F) << 8) | payload[h + 3];
    const int off = ((payload[h + 4] & 0x7F) << 8) | payload[h + 5];
    if (line >= height) {
      std::printf("%s.%d  line(%d) , height(%d)\n\r", __FUNCTION__, __LINE__, line, height);
      return -1;
    }
    if (off >= width) {
      std::printf("%s.%d  off_px(%d) , width(%d)\n\r", __FUNCTION__, __LINE__, off, width);
      return -1;
    }
    if (length == 0) {
      std::printf("%s.%d  lenght(%d)\n\r", __FUNCTION__, __LINE__, length);
      return -1;
    }
    if (length % layout.pgroup_bytes != 0) {
      std::printf("%s.%d  length(%d) ,pgroup(%d)\n\r", __FUNCTION__, __LINE__, length, layout.pgroup_bytes);
      return -1;
    }
    const long dst = (static_cast<long>(line) * width + off) * layout.out_bytes_per_pixel;
    // A truncated packet yields just the bytes that arrived; data stays within len, so n is not
    // negative.
    const int n = std::min(length, len - data);
    if (dst < 0 || dst + n > frame_size) {
      std::printf("%s.%d dst_off(%ld) , dst_off + length(%ld) , frame_size(%ld)\n\r", __FUNCTION__, __LINE__, dst,
                  dst + n, frame_size);
      return -1;
    }
    if (swap)
      copy_swapped(frame + dst, payload + data, n);
    else
      std::memcpy(frame + dst, payload + data, static_cast<size_t>(n));
    data += n;
    if (len - data < layout.pgroup_bytes) break;
  }
  if (marker && complete) *complete = true;
  return 0;
}

}  // namespace stan
