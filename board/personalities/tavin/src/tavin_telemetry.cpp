// Telemetry capture of a recording: per data source a thread that pushes
// each datagram into the live streams of the muxes using that source (the
// media library adds it to the KLV data stream and, when asked, a ".dat"
// file); in the legacy form one receiver and one writer that stores the
// datagrams back to back in one ".dat" file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cfg_records.h"
#include "data_receive.h"
#include "media_binding.h"
#include "os_thread.h"
#include "oslite.h"
#include "qbxr_cfg.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "tavin/tavin_recorder.h"
#include "tavin/tavin_reply.h"
#include "unit_paths.h"
#include "vexaapi.h"

namespace tavin {

namespace {

constexpr int kDataBuffer = 65536;
constexpr int kDataCodec = 20;
constexpr int kDataRate = 1000;
constexpr uint8_t kOptFile = 0x02;
constexpr int kSourceUdp = 0, kSourceMulticast = 1;
constexpr int32_t kUserDataKind = 2;
constexpr size_t kWriterBuffer = 1u << 20;
constexpr size_t kDirectAlign = 512;
constexpr int kWriterWaitMs = 100;
constexpr int kIdleMs = 20;
constexpr int kSecondGenDataFolder = 10, kFirstGenDataFolder = 6;

// MPEG-2 metadata descriptor announcing KLV ("KLVA").
const uint8_t data_mux_desc[11] = {0x26, 0x09, 0x00, 0x01, 0xFF, 'K', 'L', 'V', 'A', 0x00, 0x0F};

template <class T>
T* rec(int slot) {
  return ex_qbrx_cfg ? ex_qbrx_cfg->at<T>(slot) : nullptr;
}

int new_tavin() {
  auto* qs = rec<quad_setup>(SLOT_quad_setup);
  return qs ? qs->new_tavin : 1;
}

}  // namespace

int Recorder::set_data_params(int mux) {
  const uint32_t id = open_live(mux);
  if (id == 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d : mux(%d) Open Live Fail \n\r", __FUNCTION__, __LINE__, mux);
    return -1;
  }
  data_params_t dp{};
  dp.codec = kDataCodec;
  dp.rate = kDataRate;
  dp.klv_len = (int32_t)sizeof data_mux_desc;
  dp.klv_desc = data_mux_desc;
  if (new_tavin() == 1) {
    auto* sc = rec<streaming_channel>(SLOT_streaming_channel + mux);
    auto* ds = sc && sc->data_src >= 0 && sc->data_src < kDataSources
                   ? rec<data_source>(SLOT_data_source + sc->data_src)
                   : nullptr;
    dp.mode = ds ? (uint8_t)ds->record_opt : 0;
    systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d : mux(%d) opt_bits(0x%x) \n\r", __FUNCTION__, __LINE__, mux,
                    (unsigned)dp.mode);
    if (dp.mode & kOptFile) {
      const std::string mount = tavin_medium();
      if (mount.empty()) {
        systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d No device was found\n\r", __FUNCTION__, __LINE__);
        return -1;
      }
      std::string name = file_name_;
      replace_extension(name, ".dat");
      const std::string real = unit_path(mount + "/mux" + std::to_string(mux + 1) + "/" + name);
      if (real.size() >= sizeof dp.path) return TAVIN_NO_PLAYBACK_CHANNEL;  // a cut path would name another file
      std::memcpy(dp.path, real.c_str(), real.size() + 1);
      systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d : mux(%d) opt_bits(0x%x)  file_name(%s)\n\r", __FUNCTION__,
                      __LINE__, mux, (unsigned)dp.mode, name.c_str());
    }
  }
  g_board_media.api->Set((int)id, VEXA_REC_DATA, &dp);
  return 0;
}

void Recorder::start_data_capture(const cmd_start_record_t& cmd) {
  if (new_tavin() == 1) {
    for (int i = 0; i < kChannelEntries; ++i) {
      const int mux = cmd.channel_codes[i];
      if (mux > 7) continue;
      auto* sc = rec<streaming_channel>(SLOT_streaming_channel + mux);
      const int src = sc ? sc->data_src : -1;
      if (src < 0 || src >= kDataSources) continue;
      data_masks_[src].fetch_or(1u << mux);
      if (!data_threads_[src].joinable())
        data_threads_[src] = OS_StartThread("data_capture", [this, src] { data_capture_task_2(src); });
    }
  } else {
    legacy_run_.store(1);
    if (!legacy_thread_.joinable()) legacy_thread_ = OS_StartThread("data_capture", [this] { data_capture_task(); });
  }
}

void Recorder::stop_data_capture() {
  legacy_run_.store(0);
  for (int s = 0; s < kDataSources; ++s) data_masks_[s].store(0);
  for (auto& t : data_threads_)
    if (t.joinable()) t.join();
  if (legacy_thread_.joinable()) legacy_thread_.join();
}

void Recorder::data_capture_task_2(int source) {
  try {
    auto* ds = rec<data_source>(SLOT_data_source + source);
    std::vector<uint8_t> buf(kDataBuffer);
    const int port = ds ? ds->port : 0;
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d capture data port(%d)  \n\r", __FUNCTION__, __LINE__, port);
    auto running = [this, source] { return data_masks_[source].load() != 0; };
    auto push = [this, source](const uint8_t* data, int size) {
      user_data_t d{};
      d.size = size;
      d.data = data;
      d.stream_id = kUserDataKind;
      d.pts = (int64_t)OS_GetMHClock();
      const uint32_t mask = data_masks_[source].load();
      for (int mux = 0; mux < kLiveMuxes; ++mux) {
        const uint32_t id = live_stream(mux);
        if ((mask & (1u << mux)) && id != 0 && g_board_media.api)
          g_board_media.api->Control((int)id, LIVE_CTRL_USER_DATA, &d);
      }
    };
    const int type = ds ? ds->source_type : -1;
    if (type == kSourceMulticast)
      systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d set multicast, ip(%s) \n\r", __FUNCTION__, __LINE__,
                      ds->ip.c_str());
    if (ds && ((type == kSourceUdp && ds->net_protocol == 0) || type == kSourceMulticast)) {
      data_udp_receive(type == kSourceMulticast, ds->ip, port, buf.data(), kDataBuffer, running, push);
    } else {
      while (running()) OS_MSleep(kIdleMs);  // no socket for this kind of source
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d data capture failed \n\r", __FUNCTION__, __LINE__);
  }
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Exit Data Capture \n\r", __FUNCTION__, __LINE__);
}

void Recorder::data_capture_task() {
  block_fifo_t* fifo = block_FifoNew();
  std::thread writer;
  try {
    auto* qs = rec<quad_setup>(SLOT_quad_setup);
    const std::string ip = qs ? qs->telemetry_ip : "";
    const int port = qs ? qs->telemetry_port : 0;
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d capture data ip(%s) port(%d)  \n\r", __FUNCTION__, __LINE__,
                    ip.c_str(), port);
    const bool multicast = Socket_Str2Addr(ip.c_str()) != 0;
    std::vector<uint8_t> buf(kDataBuffer);
    data_udp_receive(
        multicast, ip, port, buf.data(), kDataBuffer, [this] { return legacy_run_.load() != 0; },
        [&](const uint8_t* data, int size) {
          if (!writer.joinable()) writer = OS_StartThread("data_writer", [this, fifo] { data_task_writer(fifo); });
          const int queued = block_FifoCount(fifo);
          if (queued > kLegacyQueueMax) {
            legacy_dropped_.fetch_add(1);
            systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d data queue == %d throw data  \n\r", "data_capture_task",
                            __LINE__, queued);
            return;
          }
          block_t* b = block_Alloc(size);
          if (!b) return;
          std::memcpy(b->p_buffer, data, (size_t)size);
          b->i_buffer = size;
          block_FifoPut(fifo, b);
        });
  } catch (...) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d data capture failed \n\r", __FUNCTION__, __LINE__);
  }
  block_FifoWake(fifo);
  if (writer.joinable()) writer.join();
  block_FifoRelease(fifo);
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Exit Data Capture \n\r", __FUNCTION__, __LINE__);
}

int Recorder::data_task_writer(block_fifo_t* fifo) {
  const std::string mount = tavin_medium();
  const int folder = new_tavin() == 0 ? kFirstGenDataFolder : kSecondGenDataFolder;
  std::string name = file_name_;
  replace_extension(name, ".dat");
  const std::string dir = unit_path(mount + "/mux" + std::to_string(folder));
  const std::string path = dir + "/" + name;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) ::mkdir(dir.c_str(), 0777);
  const int fd = mount.empty() ? -1
                               : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_SYNC | O_CLOEXEC,
                                        0640);
  if (fd < 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Open file faild (%s) \n\r", __FUNCTION__, __LINE__, path.c_str());
    std::fprintf(stderr, "%s.%d Open file faild (%s) \n\r", __FUNCTION__, __LINE__, path.c_str());
    // Nothing can be stored: the blocks are still released as they come.
    while (legacy_run_.load())
      if (block_t* b = block_FifoGetTimeout(fifo, kWriterWaitMs)) block_Release(b);
    return -1;
  }
  void* mem = nullptr;
  if (posix_memalign(&mem, kDirectAlign, kWriterBuffer) != 0) {
    ::close(fd);
    return -1;
  }
  uint8_t* buf = static_cast<uint8_t*>(mem);
  size_t fill = 0;
  uint64_t total = 0;
  bool failing = false;
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d capture data   mux_mask(0x%x)\n\r", __FUNCTION__, __LINE__,
                  1u << (folder - 1));
  auto write_full = [&](size_t n) {
    const ssize_t w = ::write(fd, buf, n);
    if (w != (ssize_t)n) {
      if (!failing)
        systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d data writer write error  size(%d)\n\r", "data_task_writer",
                        __LINE__, (int)w);
      failing = true;
    } else {
      failing = false;
    }
  };
  auto drain = [&](block_t* b) {
    size_t off = 0;
    const size_t len = (size_t)b->i_buffer;
    while (off < len) {
      const size_t n = std::min(len - off, kWriterBuffer - fill);
      std::memcpy(buf + fill, b->p_buffer + off, n);
      fill += n;
      off += n;
      if (fill == kWriterBuffer) {
        write_full(kWriterBuffer);
        fill = 0;
      }
    }
    total += len;
    block_Release(b);
  };
  while (legacy_run_.load()) {
    if (block_t* b = block_FifoGetTimeout(fifo, kWriterWaitMs)) drain(b);
  }
  while (block_t* b = block_FifoGetTimeout(fifo, 0)) drain(b);
  // The tail goes out padded to the direct-write size; the file is then cut
  // to the bytes received.
  if (fill > 0) {
    const size_t padded = (fill + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
    std::memset(buf + fill, 0, padded - fill);
    write_full(padded);
    if (::ftruncate(fd, (off_t)total) != 0)
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d data writer truncate failed\n\r", __FUNCTION__, __LINE__);
  }
  ::fdatasync(fd);
  ::close(fd);
  std::free(mem);
  return 0;
}

}  // namespace tavin
