// Index repair (see index_repair.h).
#include "record/index_repair.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "record/sdx_file.h"
#include "systemlog.h"

namespace {

std::atomic<int> make_index_enable{0};

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

int finish(int rc) {
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  cmdr_run({"sync"}, q);
  return rc;
}

// The damaged file's new name: its path up to and including the first dot of
// the last component, then "BAD" (a dot in a folder name never counts).
std::string bad_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t comp = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find('.', comp);
  if (dot == std::string::npos) return path + ".BAD";
  return path.substr(0, dot + 1) + "BAD";
}

// What a part that FFmpeg cannot open holds.
enum class PartContent { kNothing, kTs, kOther };

// A part killed right after it was opened is empty, or holds whole units of
// transport packets none of which starts a frame (only tables, or zero fill
// of an unfinished unit): it held nothing to play. A part with a packet that
// starts a PES holds frames; anything that is not a transport stream at all
// is damaged.
PartContent part_content(const std::string& path) {
  constexpr size_t kTsPacket = 188;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return PartContent::kOther;
  std::vector<uint8_t> buf(kTsPacket * 348);
  PartContent what = PartContent::kNothing;
  bool zero_tail = false;
  size_t n;
  while (what == PartContent::kNothing && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
    for (size_t off = 0; off < n; off += kTsPacket) {
      const uint8_t* p = buf.data() + off;
      const size_t len = std::min(kTsPacket, n - off);
      if (zero_tail || p[0] == 0) {
        // Zero fill may end the file, nothing may follow it.
        zero_tail = true;
        if (std::any_of(p, p + len, [](uint8_t b) { return b != 0; })) what = PartContent::kOther;
        if (what != PartContent::kNothing) break;
        continue;
      }
      if (p[0] != 0x47 || len < kTsPacket) {
        what = PartContent::kOther;
        break;
      }
      const bool unit_start = (p[1] & 0x40) != 0;
      const int afc = (p[3] >> 4) & 3;
      size_t pay = 4;
      if (afc == 2 || afc == 3) pay += 1 + p[4];
      if (unit_start && (afc == 1 || afc == 3) && pay + 3 <= kTsPacket && p[pay] == 0 && p[pay + 1] == 0 &&
          p[pay + 2] == 1) {
        what = PartContent::kTs;
        break;
      }
    }
  }
  std::fclose(f);
  return what;
}

// Removes a part that held nothing, with its index and tags.
void remove_part(const std::string& path, const std::string& stem) {
  ::unlink((stem + ".sdx").c_str());
  ::unlink((stem + ".tag").c_str());
  ::unlink(path.c_str());
}

int repair(const std::string& path) {
  if (!make_index_enable) return -1;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  int64_t file_size = st.st_size;

  std::string stem = path;
  size_t d = path.find_last_of('.'), sl = path.find_last_of('/');
  if (d != std::string::npos && d > 0 && (sl == std::string::npos || d > sl)) stem = path.substr(0, d);
  const PartContent content = part_content(path);
  if (content == PartContent::kNothing) {
    // Nothing was recorded into it (killed right after the part was opened):
    // there is nothing to keep.
    remove_part(path, stem);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d part without frames removed: %s\n", __FUNCTION__, __LINE__, path.c_str());
    return 0;
  }

  AVFormatContext* fmt = nullptr;
  int ret = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
  // Too short for the format to be recognised, yet a transport stream with
  // frames: read it as one.
  if (ret < 0 && content == PartContent::kTs)
    ret = avformat_open_input(&fmt, path.c_str(), av_find_input_format("mpegts"), nullptr);
  if (ret < 0) {
    bool still = exists(path);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ret(%d) video file damage %s\n", __FUNCTION__, __LINE__, still ? 1 : 0,
                    path.c_str());
    if (!still) return 0;
    // The part's index and tags go first: a damaged part leaves no orphan
    // behind, also when this is cut short.
    ::unlink((stem + ".sdx").c_str());
    ::unlink((stem + ".tag").c_str());
    std::string bad = bad_name(path);
    if (::rename(path.c_str(), bad.c_str()) != 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d rename of %s failed\n", __FUNCTION__, __LINE__, path.c_str());
      return -1;
    }
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Bad file, Rename file to: %s \n", __FUNCTION__, __LINE__, bad.c_str());
    return -2;
  }
  // Stream parameters (codec type) are known after probing.
  avformat_find_stream_info(fmt, nullptr);

  std::string base = path;
  size_t dot = path.find_last_of('.');
  size_t slash = path.find_last_of('/');
  if (dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash)) base = path.substr(0, dot);
  ::unlink((base + ".sdx").c_str());
  sdx_file* obj = sdx_get(base.c_str(), SDX_WRITER);
  if (!obj) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d sdx get file fail (%s)\n", __FUNCTION__, __LINE__, base.c_str());
    avformat_close_input(&fmt);
    return -1;
  }

  AVPacket* pkt = av_packet_alloc();
  int count = 0;
  bool have_t0 = false;
  int64_t t0 = 0, prev_t = 0, t = 0, step = 1000000, acc = 0;
  int rc = 0;
  while (pkt) {
    if (!make_index_enable) {
      rc = -1;
      break;
    }
    if (av_read_frame(fmt, pkt) < 0) break;
    if (!pkt->data || pkt->size == 0 || pkt->pos < 0 || pkt->pos > file_size) {
      std::fprintf(stderr, "%s.%d --------------- packet.data(0x%x),packet.size(%d),packet.pos(%lld)\n\r",
                   __FUNCTION__, __LINE__, (unsigned)(uintptr_t)pkt->data, pkt->size, (long long)pkt->pos);
      av_packet_unref(pkt);
      continue;
    }
    bool video = pkt->stream_index >= 0 && pkt->stream_index < (int)fmt->nb_streams &&
                 fmt->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    if (video && pkt->flags == AV_PKT_FLAG_KEY) {
      const bool has_pts = pkt->pts != AV_NOPTS_VALUE;
      if (!have_t0 && has_pts) {
        t0 = pkt->pts;
        have_t0 = true;
      }
      obj->write_index((long)pkt->pos, (long)acc);
      // A key frame without a usable time stamp (none, or one too far from
      // the first to subtract) counts one second, as if it were stamped so.
      int64_t since = 0, d = 0;
      if (has_pts && have_t0 && !__builtin_sub_overflow(pkt->pts, t0, &since) &&
          !__builtin_mul_overflow(since, 100, &since)) {
        t = since / 9;
        if (__builtin_sub_overflow(t, prev_t, &d)) d = 0;
        if (d < 100000) {
          step = 1000000;
        } else if (d > 2000000) {
          std::fprintf(stderr, "%s.%d ========================== tdiff_pts (%lld)\n\r", __FUNCTION__, __LINE__,
                       (long long)d);
        } else {
          step = d;
        }
        prev_t = t;
      } else {
        step = 1000000;
        prev_t += step;
      }
      acc += step;
      count++;
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  sdx_remove(obj, SDX_WRITER);
  avformat_close_input(&fmt);
  if (rc == 0)
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d  count(%d)  secs(%d) recover file(%s)\n", __FUNCTION__, __LINE__,
                    count, (int)(t / 1000000), path.c_str());
  return rc;
}

}  // namespace

extern "C" int make_index_file_from_ts(const char* path) {
  if (!path) return finish(-1);
  try {
    return finish(repair(path));
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d exception\n", __FUNCTION__, __LINE__);
    return finish(-1);
  }
}

extern "C" void make_index_fix_enable(int value) { make_index_enable = value; }
