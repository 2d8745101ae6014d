// RTMP as a raw client speaks and reads it, for the cases a real client
// cannot show (a hostile opening, several plays on one connection): the
// bytes of its commands, and the server's chunk stream cut into messages.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace live_test {

// A TCP connection to the RTMP server on 127.0.0.1:556; -1 when refused.
inline int rtmp_connect() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(556);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// C0 and C1 of a plain handshake (version 3, C1 all zeros).
inline std::string rtmp_c0c1() {
  std::string c(1537, '\0');
  c[0] = 3;
  return c;
}

inline std::string amf_str(const std::string& v) { return std::string("\x02\x00", 2) + char(v.size()) + v; }
inline std::string amf_num(double d) {
  std::string out("\x00", 1);
  uint64_t u;
  std::memcpy(&u, &d, 8);
  for (int i = 7; i >= 0; --i) out += char((u >> (8 * i)) & 0xff);
  return out;
}
inline std::string amf_null() { return std::string("\x05", 1); }

// A type-0 chunk header on chunk stream `cs`: a message of `size` bytes of
// `type` on message stream `stream`.
inline std::string chunk_header0(int cs, uint32_t size, uint8_t type, uint32_t stream = 0) {
  std::string h;
  h += char(cs);
  h += std::string(3, '\0');
  h += char(size >> 16);
  h += char(size >> 8);
  h += char(size);
  h += char(type);
  for (int i = 0; i < 4; ++i) h += char((stream >> (8 * i)) & 0xff);  // little-endian
  return h;
}

// A command (AMF0, type 20) in one chunk of chunk stream 3, or of 8 for
// the play's message stream 1 as players send their stream commands.
inline std::string invoke(const std::string& body, uint32_t stream = 0) {
  return chunk_header0(stream == 0 ? 3 : 8, body.size(), 0x14, stream) + body;
}

inline std::string connect_invoke() {
  return invoke(amf_str("connect") + amf_num(1) + "\x03" + std::string("\x00\x03", 2) + "app" + amf_str("live") +
                std::string("\x00\x00\x09", 3));
}
inline std::string create_stream_invoke() { return invoke(amf_str("createStream") + amf_num(2) + amf_null()); }
inline std::string play_invoke(const std::string& name) {
  return invoke(amf_str("play") + amf_num(0) + amf_null() + amf_str(name), 1);
}
inline std::string delete_stream_invoke() {
  return invoke(amf_str("deleteStream") + amf_num(0) + amf_null() + amf_num(1));
}
inline std::string close_stream_invoke() { return invoke(amf_str("closeStream") + amf_num(0) + amf_null(), 1); }

// One message of the server as a reader gets it: the header form of its
// first chunk (0: a whole time stamp; 1, 2: a delta; 3: the last delta
// again), its chunk stream, type and body, and its time stamp once the
// deltas are added.
struct RtmpMessage {
  int fmt = 0;
  int csid = 0;
  int type = 0;
  uint32_t ts = 0;
  std::string body;
};

// Cuts the bytes a server sends after its handshake into messages, as the
// chunk stream protocol says: the four header forms, extended time stamps
// (also in the continuation chunks of such a message) and the server's own
// chunk-size messages.
class RtmpChunkReader {
 public:
  // Takes more bytes; every message they complete is appended to *out.
  // False on a chunk the reader cannot place (a new header inside a message).
  bool feed(const char* data, size_t n, std::vector<RtmpMessage>* out) {
    buf_.append(data, n);
    for (;;) {
      if (buf_.empty()) return true;
      auto u8 = [this](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(buf_[i])); };
      auto u24 = [&](size_t i) { return u8(i) << 16 | u8(i + 1) << 8 | u8(i + 2); };
      const int fmt = static_cast<int>(u8(0) >> 6);
      int csid = static_cast<int>(u8(0) & 0x3f);
      size_t pos = 1;
      if (csid <= 1) {
        pos = csid == 0 ? 2 : 3;
        if (buf_.size() < pos) return true;
        csid = 64 + static_cast<int>(u8(1) + (csid == 1 ? 256 * u8(2) : 0));
      }
      static constexpr size_t kHeader[] = {11, 7, 3, 0};
      if (buf_.size() < pos + kHeader[fmt]) return true;
      Stream next = streams_[csid];
      const bool begins = !next.open;
      if (!begins && fmt != 3) return false;
      const bool extended = fmt <= 2 ? u24(pos) == 0xffffff : next.extended;
      const size_t head = pos + kHeader[fmt] + (extended ? 4 : 0);
      if (buf_.size() < head) return true;
      const uint32_t stamp = extended ? (u8(head - 4) << 24 | u24(head - 3)) : fmt <= 2 ? u24(pos) : next.delta;
      if (fmt <= 1) {
        next.length = u24(pos + 3);
        next.type = static_cast<int>(u8(pos + 6));
      }
      if (fmt <= 2) next.delta = stamp;
      next.extended = extended;
      if (begins) {
        next.ts = fmt == 0 ? stamp : next.ts + next.delta;
        next.fmt = fmt;
        next.open = true;
        next.body.clear();
      }
      const size_t take = std::min<size_t>(chunk_, next.length - next.body.size());
      if (buf_.size() < head + take) return true;
      next.body.append(buf_, head, take);
      buf_.erase(0, head + take);
      if (next.body.size() == next.length) {
        next.open = false;
        out->push_back({next.fmt, csid, next.type, next.ts, next.body});
        if (next.type == 1 && next.length >= 4) {
          const auto* b = reinterpret_cast<const uint8_t*>(next.body.data());
          const uint32_t size = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
          chunk_ = std::max<size_t>(1, size & 0x7fffffff);
        }
      }
      streams_[csid] = next;
    }
  }

 private:
  struct Stream {
    uint32_t ts = 0, delta = 0, length = 0;
    int type = 0, fmt = 0;
    bool extended = false;
    bool open = false;  // a message is under way
    std::string body;
  };
  std::string buf_;
  size_t chunk_ = 128;
  std::map<int, Stream> streams_;
};

}  // namespace live_test
