// Camera device interface: kernel pass-through for character devices, a
// simulated V4L2 camera (and camera bridge) for description files.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "framemem.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "v4l2sim.h"
#include "os_thread.h"

namespace {

// Upper limit for VIDIOC_REQBUFS, which cuts a larger count down to it. The highest index, 31,
// shifted left by 24 still fits the 32-bit offset fields of the V4L2 buffer records.
constexpr int kMaxBuffers = 32;
// The low 24 bits leave 16 MiB for the offset inside a buffer. A plane that began at or beyond
// 16777216 would spill into the index bits, and vdev_mmap would look up the wrong buffer.
constexpr int kOffsetShift = 24;  // mmap cookie: buffer index << 24 | offset inside the buffer
constexpr uint32_t kNM12 = 0x32314D4Eu;

// Memory of one simulated buffer; freed when the last mapping and the camera
// have let go of it, so a frame stays readable until the caller unmaps it.
struct sim_mem {
  void* virt = nullptr;
  size_t size = 0;
  // Also decides how the memory is released: a nonzero address goes back through framemem_free,
  // otherwise a non-null virt is unmapped. A half-built object with neither set releases nothing,
  // which alloc_buffers relies on when it breaks out early.
  uint32_t phys = 0;  // frame-memory address (multi-planar cameras), else 0
  sim_mem() = default;
  sim_mem(const sim_mem&) = delete;
  sim_mem& operator=(const sim_mem&) = delete;
  ~sim_mem() {
    if (phys) {
      framemem_free(phys);
    } else if (virt) {
      ::munmap(virt, size);
    }
  }
};

// A buffer moves from B_DEQUEUED (the caller has it) to B_QUEUED at VIDIOC_QBUF, to B_DONE when
// the producer has filled it, and back to B_DEQUEUED at VIDIOC_DQBUF. Stopping the stream returns
// it to B_DEQUEUED from whichever state it is in.
enum buf_state { B_DEQUEUED, B_QUEUED, B_DONE };

// Bookkeeping for one buffer index. The memory is shared with the mappings in g_maps, so clearing
// sim_camera::bufs does not pull pixels away from a caller that still has them mapped.
struct sim_buffer {
  buf_state state = B_DEQUEUED;
  std::shared_ptr<sim_mem> mem;
  uint32_t sequence = 0;
  timeval ts{};
};

// State of one camera path, shared by the files opened on it. The ioctl callers and the producer
// thread meet here: indices go in through queued, come out through done, and m guards both along
// with the buffer states.
struct sim_camera {
  std::string path;  // resolved path of the description file
  v4l2sim_camera_desc_t desc;
  uint32_t buf_type = V4L2_BUF_TYPE_VIDEO_CAPTURE;

  std::mutex m;
  std::condition_variable cv;
  // The current format, set by apply_format. It stays fixed while streaming because VIDIOC_S_FMT
  // and VIDIOC_S_PARM answer EBUSY then, so the producer can size its pattern once at the start.
  uint32_t fourcc = 0;
  int width = 0;
  int height = 0;
  int fps = 30;
  uint32_t capturemode = 0;
  int num_planes = 1;
  uint32_t plane_size[2] = {0, 0};
  uint32_t bytesperline = 0;

  std::vector<sim_buffer> bufs;
  const void* owner = nullptr;  // the open file that requested the buffers
  // Indices the producer may fill, oldest first. While it draws into a buffer, that index is in
  // neither queued nor done, although its state is still B_QUEUED.
  std::deque<int> queued;
  std::deque<int> done;
  bool streaming = false;
  // The eventfd of the file that started the stream, or -1. The producer adds one for each
  // finished buffer, which makes that descriptor readable for poll.
  int notify_fd = -1;
  bool producer_run = false;
  std::thread producer;
  uint32_t counter = 0;
  // Set at stream-on from the camera's bridge: a bridge in mode 2 sends its
  // inputs line-multiplexed (row records) instead of one picture a buffer.
  bool line_mux = false;
  int mux_height = 0;       // picture rows of each multiplexed input
  uint32_t mux_mask = 0;    // inputs with a signal
  uint32_t mux_buffers = 0; // buffers sent while multiplexing

  bool stopped = false;
  bool unplugged = false;
  struct timespec desc_mtime {};
  std::chrono::steady_clock::time_point desc_checked{};

  sim_camera() = default;
  sim_camera(const sim_camera&) = delete;
  sim_camera& operator=(const sim_camera&) = delete;
  ~sim_camera() {
    {
      // The flag is changed under m so that the producer cannot miss the wake-up between testing
      // it and going to sleep. The lock has to be gone before the join, since the producer needs m
      // to leave its wait.
      std::lock_guard<std::mutex> lk(m);
      producer_run = false;
      cv.notify_all();
    }
    // Destroying a std::thread that is still joinable ends the process, and the producer holds a
    // raw pointer to this object, so it must have finished before the members go.
    if (producer.joinable()) producer.join();
  }
};

struct sim_file {
  // This descriptor is the key in g_files. It is a real kernel descriptor, so its number cannot
  // collide with that of a pass-through device while both are open.
  int fd = -1;  // the eventfd handed out as descriptor
  bool bridge = false;
  std::string path;
  int flags = 0;
  std::shared_ptr<sim_camera> cam;
};

// Guards g_files, g_cams and g_maps. vdev_close can destroy a camera while holding it, and that
// destructor locks the camera's m, so the order is g_mutex first, then m. Taking g_mutex with m
// held could deadlock.
std::mutex g_mutex;
std::map<int, std::shared_ptr<sim_file>> g_files;
// Weak entries, so the registry does not keep a camera alive. The open files own it, and a second
// open of the same path finds the same camera and shares its format and buffers.
std::map<std::string, std::weak_ptr<sim_camera>> g_cams;
// Simulated mappings by the address handed out, with the number of times it was handed out. The
// shared pointer keeps the memory alive after the buffers are released.
std::map<void*, std::pair<std::shared_ptr<sim_mem>, int>> g_maps;
// Frame numbers continue across stream restarts of one camera path.
std::mutex g_counter_mutex;
// Last counter by camera path, saved by stream_off and loaded at stream-on. It is kept apart from
// sim_camera so that the numbering survives the camera object being destroyed on the last close.
std::map<std::string, uint32_t> g_counters;

bool is_mplane(const sim_camera& c) { return c.buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE; }

// A descriptor that is never 0 (the capture code treats 0 as "closed").
int above_zero(int fd) {
  if (fd != 0) return fd;
  // Asks for the lowest free descriptor from 1 upwards, then gives 0 back. errno is saved around
  // the close so that a failed duplication still reports its own reason along with the -1.
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
  int e = errno;
  ::close(fd);
  errno = e;
  return d;
}

std::string read_text(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void set_errno_ret(int e) { errno = e; }

// Rereads the stop switch (at most every 100 ms); a missing file is an
// unplugged camera. Called with c.m held.
void refresh_desc(sim_camera& c) {
  auto now = std::chrono::steady_clock::now();
  // desc_checked starts at the clock's epoch, so the first call normally gets past this test.
  // After that, calls from the producer and from VIDIOC_QUERYCAP share the one 100 ms limit.
  if (now - c.desc_checked < std::chrono::milliseconds(100)) return;
  c.desc_checked = now;
  struct stat st {};
  if (::stat(c.path.c_str(), &st) != 0) {
    c.unplugged = true;
    return;
  }
  c.unplugged = false;
  // An unchanged modification time skips the parse. When the file did change, only the stop switch
  // and the picture are taken over. The mode list stays as it was at open, so code that walks the
  // modes does not see them change.
  if (st.st_mtim.tv_sec == c.desc_mtime.tv_sec && st.st_mtim.tv_nsec == c.desc_mtime.tv_nsec) return;
  c.desc_mtime = st.st_mtim;
  bool ok = false;
  std::string text = read_text(c.path, ok);
  v4l2sim_camera_desc_t d;
  if (ok && v4l2sim_parse_camera(text, d)) c.stopped = d.stop;
  if (ok && v4l2sim_parse_camera(text, d)) c.desc.picture = d.picture;
}

// Sets the format: the requested FourCC when a mode has it (else the first
// mode's), the closest listed size. Called with c.m held.
void apply_format(sim_camera& c, uint32_t fourcc, int w, int h) {
  const auto& modes = c.desc.modes;
  bool have = false;
  // The mode list must not be empty, since front() is used as the fallback. vdev_open refuses such
  // descriptions. After the fallback at least one mode has the chosen FourCC, so best is set
  // below.
  for (const auto& m : modes) have = have || m.fourcc == fourcc;
  if (!have) fourcc = modes.front().fourcc;
  const v4l2sim_mode_t* best = nullptr;
  long best_d = 0;
  for (const auto& m : modes) {
    if (m.fourcc != fourcc) continue;
    // Distance is the width difference plus the height difference. With 640x480 and 1280x720
    // listed, a request for 800x600 gives 160+120=280 and 480+120=600, so 640x480 wins. On a tie
    // the mode listed first stays.
    long d = std::labs(static_cast<long>(m.width) - w) + std::labs(static_cast<long>(m.height) - h);
    if (!best || d < best_d) {
      best = &m;
      best_d = d;
    }
  }
  c.fourcc = best->fourcc;
  c.width = best->width;
  c.height = best->height;
  c.fps = best->fps;
  const size_t bytes = v4l2sim_frame_bytes(c.fourcc, c.width, c.height);
  const bool packed2 = c.fourcc == v4l2_fourcc('Y', 'U', 'Y', 'V') || c.fourcc == v4l2_fourcc('U', 'Y', 'V', 'Y') ||
                       c.fourcc == v4l2_fourcc('Y', '1', '6', ' ');
  c.bytesperline = static_cast<uint32_t>(c.width) * (packed2 ? 2u : 1u);
  if (is_mplane(c) && c.fourcc == kNM12) {
    c.num_planes = 2;
    c.plane_size[0] = static_cast<uint32_t>(c.width) * static_cast<uint32_t>(c.height);
    // The second plane gets what remains of the frame after one byte per pixel. For 1920x1080 the
    // first plane is 2073600 bytes. Both planes lie back to back in one allocation, so the sum is
    // the buffer size.
    c.plane_size[1] = static_cast<uint32_t>(bytes) - c.plane_size[0];
  } else {
    c.num_planes = 1;
    c.plane_size[0] = static_cast<uint32_t>(bytes);
    c.plane_size[1] = 0;
  }
}

uint32_t buffer_bytes(const sim_camera& c) { return c.plane_size[0] + c.plane_size[1]; }

void fill_format(sim_camera& c, v4l2_format* f) {
  if (is_mplane(c)) {
    auto& mp = f->fmt.pix_mp;
    std::memset(&mp, 0, sizeof(mp));
    mp.width = static_cast<uint32_t>(c.width);
    mp.height = static_cast<uint32_t>(c.height);
    mp.pixelformat = c.fourcc;
    mp.field = V4L2_FIELD_NONE;
    mp.colorspace = V4L2_COLORSPACE_REC709;
    mp.num_planes = static_cast<uint8_t>(c.num_planes);
    for (int p = 0; p < c.num_planes; ++p) {
      mp.plane_fmt[p].sizeimage = c.plane_size[p];
      mp.plane_fmt[p].bytesperline = c.bytesperline;
    }
  } else {
    auto& pix = f->fmt.pix;
    std::memset(&pix, 0, sizeof(pix));
    pix.width = static_cast<uint32_t>(c.width);
    pix.height = static_cast<uint32_t>(c.height);
    pix.pixelformat = c.fourcc;
    pix.field = V4L2_FIELD_NONE;
    pix.bytesperline = c.bytesperline;
    pix.sizeimage = c.plane_size[0];
    pix.colorspace = V4L2_COLORSPACE_SRGB;
  }
}

// Fills the caller's buffer record for buffer i. Called with c.m held.
int fill_buffer(sim_camera& c, int i, v4l2_buffer* b) {
  const sim_buffer& sb = c.bufs[static_cast<size_t>(i)];
  b->index = static_cast<uint32_t>(i);
  b->memory = V4L2_MEMORY_MMAP;
  b->field = V4L2_FIELD_NONE;
  b->sequence = sb.sequence;
  b->timestamp = sb.ts;
  b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
  if (sb.state == B_QUEUED) b->flags |= V4L2_BUF_FLAG_QUEUED;
  if (sb.state == B_DONE) b->flags |= V4L2_BUF_FLAG_DONE;
  const uint32_t cookie = static_cast<uint32_t>(i) << kOffsetShift;
  if (is_mplane(c)) {
    // The caller supplies the plane array and gives its length in b->length. A missing or short
    // array is rejected before anything is written to it; on success length is set to the number
    // of planes filled.
    if (!b->m.planes || b->length < static_cast<uint32_t>(c.num_planes)) return EINVAL;
    uint32_t off = 0;
    for (int p = 0; p < c.num_planes; ++p) {
      v4l2_plane& pl = b->m.planes[p];
      std::memset(&pl, 0, sizeof(pl));
      pl.length = c.plane_size[p];
      pl.bytesused = (sb.state == B_DONE || sb.sequence != 0) ? c.plane_size[p] : 0;
      // Each plane gets its own mmap cookie. For buffer 2 with a first plane of 2073600 bytes, the
      // second plane's cookie is (2 << 24) + 2073600 = 35628032, which vdev_mmap splits back into
      // index 2 and offset 2073600.
      pl.m.mem_offset = cookie + off;
      // The physical address of the buffer, as the board driver reports it.
      uint64_t phys = sb.mem ? sb.mem->phys + off : 0;
      // The 64-bit address spans two of the 32-bit reserved words, so it is copied bytewise
      // instead of being stored through a cast pointer.
      std::memcpy(&pl.reserved[0], &phys, sizeof(phys));
      off += c.plane_size[p];
    }
    b->length = static_cast<uint32_t>(c.num_planes);
  } else {
    b->length = c.plane_size[0];
    b->bytesused = sb.sequence ? c.plane_size[0] : 0;
    b->m.offset = cookie;
  }
  return 0;
}

// Line-multiplexed bridge output: each buffer is a run of row records of
// V4L2SIM_MUX_ROW_BYTES, an 8-byte little-endian header (bit 0 the field,
// bits 32-35 the input, the line number from 1 in bits 40-43, 16-19 and 24-27
// for its bits 0-3, 4-7 and 8-11) and one row of a 720-pixel YUYV picture.
// The records of the inputs in the mask take turns line by line, field 0's
// lines before field 1's; each input shows the moving pattern.
class line_mux_source {
 public:
  line_mux_source(int height, uint32_t mask) : height_(std::max(2, height - height % 2)) {
    for (int ch = 0; ch < 4; ++ch)
      if ((mask >> ch) & 1) chans_.push_back(ch);
    if (chans_.empty()) chans_.push_back(0);
    // height_ was rounded down to an even number, at least 2, so that both fields have the same
    // number of lines: 481 becomes 480. One pattern object draws for all inputs, each into its own
    // picture.
    pattern_ = std::make_unique<v4l2sim_pattern>(v4l2_fourcc('Y', 'U', 'Y', 'V'), kWidth, height_);
    pictures_.resize(chans_.size());
  }
  // Records of one whole picture round (every input once).
  int records_per_round() const { return height_ * static_cast<int>(chans_.size()); }
  // Writes `records` records into dst; seq numbers the pictures drawn.
  void fill(uint8_t* dst, int records, uint32_t& seq) {
    for (int r = 0; r < records; ++r) {
      const int lines = height_ / 2;
      const int field = pos_ / (lines * static_cast<int>(chans_.size()));
      const int rest = pos_ % (lines * static_cast<int>(chans_.size()));
      const int line = rest / static_cast<int>(chans_.size()) + 1;
      const size_t k = static_cast<size_t>(rest % static_cast<int>(chans_.size()));
      // New pictures are drawn only at the start of a round, so both fields of a round come from
      // the same picture even when the round is spread over several buffers.
      if (pos_ == 0) {
        ++seq;
        for (auto& pic : pictures_) {
          pic.resize(pattern_->bytes());
          pattern_->draw(pic.data(), seq);
        }
      }
      const uint64_t l = static_cast<uint64_t>(line);
      const uint64_t hdr = static_cast<uint64_t>(field) | (static_cast<uint64_t>(chans_[k]) << 32) | ((l & 0xF) << 40) |
                           (((l >> 4) & 0xF) << 16) | (((l >> 8) & 0xF) << 24);
      uint8_t* rec = dst + static_cast<size_t>(r) * V4L2SIM_MUX_ROW_BYTES;
      for (int i = 0; i < 8; ++i) rec[i] = static_cast<uint8_t>(hdr >> (8 * i));
      const size_t row = static_cast<size_t>((line - 1) * 2 + field);
      std::memcpy(rec + 8, pictures_[k].data() + row * kWidth * 2, kWidth * 2);
      // The position is kept between calls. A buffer may end in the middle of a round, and the
      // next one carries on with the following record.
      pos_ = (pos_ + 1) % records_per_round();
    }
  }

 private:
  static constexpr int kWidth = (V4L2SIM_MUX_ROW_BYTES - 8) / 2;
  int height_;
  std::vector<int> chans_;
  std::unique_ptr<v4l2sim_pattern> pattern_;
  std::vector<std::vector<uint8_t>> pictures_;
  int pos_ = 0;
};

void producer_loop(sim_camera* c) {
  using clock = std::chrono::steady_clock;
  // The lock is held through the loop except during the timed wait and while drawing. At start it
  // also makes the thread wait until VIDIOC_STREAMON has finished its setup and released m.
  std::unique_lock<std::mutex> lk(c->m);
  v4l2sim_pattern pattern(c->fourcc, c->width, c->height);
  // --- therm ---
  pattern.set_warm_spots(c->desc.background, c->desc.spots);
  // --- end therm ---
  std::string shown;  // the still picture the pattern shows (empty: the moving pattern)
  // A multiplexing bridge sends as many buffers as each input needs for its
  // frame rate.
  std::unique_ptr<line_mux_source> mux;
  int per_buffer = 0;  // row records a buffer holds
  int period_us = 1000000 / std::max(1, c->fps);
  if (c->line_mux) {
    mux = std::make_unique<line_mux_source>(c->mux_height, c->mux_mask);
    per_buffer = std::min(c->height / 2, static_cast<int>(buffer_bytes(*c) / V4L2SIM_MUX_ROW_BYTES));
    if (per_buffer > 0) {
      // Buffers per picture round, rounded up. With 480 rows, 4 inputs and 540 records a buffer,
      // 1920 records need 4 buffers, so at 30 fps the period drops from 33333 to 8333
      // microseconds. The period is not allowed below 1 ms.
      const int buffers = (mux->records_per_round() + per_buffer - 1) / per_buffer;
      period_us = std::max(1000, period_us / buffers);
    }
  }
  auto next = clock::now();
  while (c->producer_run) {
    next += std::chrono::microseconds(period_us);
    auto now = clock::now();
    // Deadlines are added up from the previous one, so small delays do not lower the average rate.
    // After falling more than a second behind, the schedule restarts from now instead of sending a
    // burst of late frames.
    if (next < now - std::chrono::seconds(1)) next = now;
    c->cv.wait_until(lk, next, [&] { return !c->producer_run; });
    if (!c->producer_run) break;
    refresh_desc(*c);
    if (c->stopped || c->unplugged) continue;
    // Counted before looking for a free buffer, so a lost frame leaves a gap in the sequence
    // numbers. While multiplexing, the counter moves only when fill starts a new round. A stopped
    // or unplugged camera does not count at all.
    const uint32_t seq = mux ? c->counter : ++c->counter;
    if (c->queued.empty()) continue;  // no buffer: the frame is lost, as with a driver
    const int idx = c->queued.front();
    c->queued.pop_front();
    // Taken under the lock because drawing happens without it, so that callers are not held up.
    // The buffer list cannot be replaced meanwhile: VIDIOC_REQBUFS answers EBUSY while streaming,
    // and stream_off joins this thread first.
    std::shared_ptr<sim_mem> mem = c->bufs[static_cast<size_t>(idx)].mem;
    const std::string wanted = c->desc.picture;
    lk.unlock();
    if (wanted != shown) {
      // A picture that does not load leaves the moving pattern.
      if (!pattern.set_picture(wanted.empty() ? std::string() : unit_path(wanted))) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d not a binary PPM picture: %s\n\r", __FUNCTION__, __LINE__, wanted.c_str());
        pattern.set_picture(std::string());
      }
      // Remembered even when loading failed, so a bad picture is reported once and not retried for
      // every frame. Another attempt follows when the description names a different picture.
      shown = wanted;
    }
    uint32_t mux_seq = seq;
    if (mux) {
      if (mem && per_buffer > 0 && mem->size >= static_cast<size_t>(per_buffer) * V4L2SIM_MUX_ROW_BYTES)
        mux->fill(static_cast<uint8_t*>(mem->virt), per_buffer, mux_seq);
    } else if (mem && pattern.ok() && mem->size >= pattern.bytes()) {
      // Drawn whole every frame, still pictures too: readers draw into the
      // frames they are handed (motion and detection boxes), and a camera
      // writes the whole picture again each time.
      pattern.draw(static_cast<uint8_t*>(mem->virt), seq);
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    lk.lock();
    if (mux) c->counter = mux_seq;
    sim_buffer& b = c->bufs[static_cast<size_t>(idx)];
    b.state = B_DONE;
    // While multiplexing, the sequence counts buffers and starts again from 1 at each stream-on,
    // because a buffer does not correspond to one picture. Otherwise it is the frame number.
    b.sequence = mux ? ++c->mux_buffers : seq;
    b.ts.tv_sec = ts.tv_sec;
    b.ts.tv_usec = ts.tv_nsec / 1000;
    c->done.push_back(idx);
    // Adds one to the semaphore eventfd for the index just put in done. VIDIOC_DQBUF takes one off
    // again, so the descriptor stays readable while finished buffers wait.
    if (c->notify_fd > 0) eventfd_write(c->notify_fd, 1);
    c->cv.notify_all();
  }
}

void drain(int efd) {
  eventfd_t v;
  // The eventfd was created non-blocking, so the read fails once the count is zero and that ends
  // the loop. On a blocking descriptor this would hang.
  while (eventfd_read(efd, &v) == 0) {
  }
}

// Stops streaming: the producer ends, every buffer returns to the caller.
// Called without c.m held.
void stream_off(sim_camera& c) {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(c.m);
    if (!c.streaming) {
      // Stopping without a running stream still hands back buffers that were queued ahead of a
      // stream-on.
      for (auto& b : c.bufs) b.state = B_DEQUEUED;
      c.queued.clear();
      c.done.clear();
      return;
    }
    c.producer_run = false;
    c.cv.notify_all();
    // The thread is moved out under the lock and joined after it is released. The producer has to
    // take m again to finish its current frame, so joining with m held would deadlock.
    t = std::move(c.producer);
  }
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lk(c.m);
  c.streaming = false;
  if (c.notify_fd > 0) drain(c.notify_fd);
  // Cleared once the producer has ended, so that no later write can reach a descriptor number that
  // has been closed and given out again.
  c.notify_fd = -1;
  for (auto& b : c.bufs) b.state = B_DEQUEUED;
  c.queued.clear();
  c.done.clear();
  // Wakes callers blocked in VIDIOC_DQBUF. They find the stream off with nothing done and return
  // EINVAL.
  c.cv.notify_all();
  std::lock_guard<std::mutex> g(g_counter_mutex);
  g_counters[c.path] = c.counter;
}

// Replaces the camera's buffers and returns how many could be made. If memory runs out part-way,
// the ones already made are kept and the caller is told the smaller number; 0 means none. Called
// with c.m held.
int alloc_buffers(sim_camera& c, int count) {
  c.bufs.clear();
  c.queued.clear();
  c.done.clear();
  const size_t bytes = buffer_bytes(c);
  for (int i = 0; i < count; ++i) {
    auto mem = std::make_shared<sim_mem>();
    if (is_mplane(c)) {
      framemem_buf_t fb{};
      if (framemem_alloc(bytes, &fb) != 0) break;
      mem->virt = fb.virt;
      mem->size = fb.size;
      mem->phys = fb.phys;
    } else {
      // --- mem ---
      // A driver's buffers are its own memory, mapped by the process, not the
      // process's anonymous memory: a shared mapping of a memory file, named
      // so that memory figures can tell it apart.
      size_t sz = (bytes + 4095) & ~size_t{4095};
      // The size was rounded up to whole 4096-byte pages: 460800 bytes become 462848. The
      // descriptor can be closed right after mapping because the mapping keeps the memory file
      // alive.
      const int mfd = ::memfd_create(V4L2SIM_DRIVER_BUFFER_NAME, MFD_CLOEXEC);
      if (mfd < 0) break;
      void* p = ::ftruncate(mfd, static_cast<off_t>(sz)) == 0
                    ? ::mmap(nullptr, sz, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0)
                    : MAP_FAILED;
      ::close(mfd);
      if (p == MAP_FAILED) break;
      // --- end mem ---
      mem->virt = p;
      mem->size = sz;
    }
    sim_buffer b;
    b.mem = std::move(mem);
    c.bufs.push_back(std::move(b));
  }
  return static_cast<int>(c.bufs.size());
}

// Unlike camera_ioctl, which returns an errno value, this sets errno itself and returns -1. The
// description is read afresh on each call, so edits to the file show up at the next query.
int bridge_ioctl(sim_file& f, unsigned long req, void* arg) {
  if (req != VDEV_BRIDGE_GET_INFO || !arg) {
    set_errno_ret(ENOTTY);
    return -1;
  }
  bool ok = false;
  std::string text = read_text(f.path, ok);
  v4l2sim_bridge_desc_t d;
  if (!ok) {
    set_errno_ret(ENODEV);
    return -1;
  }
  if (!v4l2sim_parse_bridge(text, d)) {
    set_errno_ret(EIO);
    return -1;
  }
  auto* p = static_cast<uint8_t*>(arg);
  std::memset(p, 0, VDEV_BRIDGE_INFO_SIZE);
  // Eight 32-bit words fill bytes 0 to 31 of the cleared record, and the lock follows at byte 32.
  // The order is the layout callers read, so it must not be rearranged.
  const int32_t words[8] = {1,      d.width, d.height, d.out_width, d.out_height, d.fps,
                            d.mode, static_cast<int32_t>(d.channel_mask)};
  std::memcpy(p, words, sizeof(words));
  const int32_t lock = d.lock;
  std::memcpy(p + 32, &lock, sizeof(lock));
  return 0;
}

// Cameras 3 and 4 sit behind bridges 0 and 1; a bridge in mode 2 with a lock
// makes its camera send line-multiplexed row records. Called with c.m held.
void read_line_mux(sim_camera& c) {
  c.line_mux = false;
  if (c.desc.driver.find("mxc-isi-cap") == std::string::npos) return;
  const size_t slash = c.path.rfind('/');
  const std::string base = c.path.substr(slash + 1);
  if (base != "video3" && base != "video4") return;
  bool ok = false;
  // The bridge file is looked up in the camera's own directory. The sixth character of the name
  // gives its number: for video4, '4' - '3' is 1, hence v4l_bridge1.
  const std::string text = read_text(c.path.substr(0, slash + 1) + "v4l_bridge" + std::to_string(base[5] - '3'), ok);
  v4l2sim_bridge_desc_t d;
  if (!ok || !v4l2sim_parse_bridge(text, d) || d.mode != 2 || !d.lock) return;
  c.line_mux = true;
  // The bridge's output height counts when it is set, otherwise its input height.
  c.mux_height = d.out_height > 0 ? d.out_height : d.height;
  c.mux_mask = d.channel_mask;
  c.mux_buffers = 0;
}

// Returns 0 or an errno value, which vdev_ioctl turns into the usual -1 with errno. Requests that
// touch the format, buffers or stream state lock c.m themselves, except VIDIOC_STREAMOFF, where
// stream_off does the locking.
int camera_ioctl(sim_file& f, unsigned long req, void* arg) {
  sim_camera& c = *f.cam;
  if (!arg) return EFAULT;
  switch (req) {
    case VIDIOC_QUERYCAP: {
      std::lock_guard<std::mutex> lk(c.m);
      refresh_desc(c);
      if (c.unplugged) return ENODEV;
      auto* cap = static_cast<v4l2_capability*>(arg);
      std::memset(cap, 0, sizeof(*cap));
      std::snprintf(reinterpret_cast<char*>(cap->driver), sizeof(cap->driver), "%s", c.desc.driver.c_str());
      std::snprintf(reinterpret_cast<char*>(cap->card), sizeof(cap->card), "%s", c.desc.card.c_str());
      std::snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof(cap->bus_info), "%s", c.desc.bus.c_str());
      cap->version = (5u << 16) | (15u << 8);
      cap->device_caps = (is_mplane(c) ? V4L2_CAP_VIDEO_CAPTURE_MPLANE : V4L2_CAP_VIDEO_CAPTURE) | V4L2_CAP_STREAMING;
      cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* e = static_cast<v4l2_fmtdesc*>(arg);
      if (e->type != c.buf_type) return EINVAL;
      // Several modes can share a FourCC, so duplicates are dropped while the listing order is
      // kept. An index past the end gives EINVAL, which is how V4L2 callers know the list is
      // finished.
      std::vector<uint32_t> seen;
      for (const auto& m : c.desc.modes)
        if (std::find(seen.begin(), seen.end(), m.fourcc) == seen.end()) seen.push_back(m.fourcc);
      if (e->index >= seen.size()) return EINVAL;
      uint32_t idx = e->index, type = e->type;
      std::memset(e, 0, sizeof(*e));
      e->index = idx;
      e->type = type;
      e->pixelformat = seen[idx];
      for (int i = 0; i < 4; ++i) e->description[i] = static_cast<uint8_t>((seen[idx] >> (8 * i)) & 0xFF);
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* e = static_cast<v4l2_frmsizeenum*>(arg);
      std::vector<std::pair<int, int>> seen;
      for (const auto& m : c.desc.modes) {
        if (m.fourcc != e->pixel_format) continue;
        std::pair<int, int> s{m.width, m.height};
        if (std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(s);
      }
      if (e->index >= seen.size()) return EINVAL;
      e->type = V4L2_FRMSIZE_TYPE_DISCRETE;
      e->discrete.width = static_cast<uint32_t>(seen[e->index].first);
      e->discrete.height = static_cast<uint32_t>(seen[e->index].second);
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* e = static_cast<v4l2_frmivalenum*>(arg);
      std::vector<int> seen;
      for (const auto& m : c.desc.modes) {
        if (m.fourcc != e->pixel_format || static_cast<uint32_t>(m.width) != e->width ||
            static_cast<uint32_t>(m.height) != e->height)
          continue;
        if (std::find(seen.begin(), seen.end(), m.fps) == seen.end()) seen.push_back(m.fps);
      }
      if (e->index >= seen.size()) return EINVAL;
      e->type = V4L2_FRMIVAL_TYPE_DISCRETE;
      e->discrete.numerator = 1;
      e->discrete.denominator = static_cast<uint32_t>(seen[e->index]);
      return 0;
    }
    case VIDIOC_G_FMT: {
      auto* fmt = static_cast<v4l2_format*>(arg);
      if (fmt->type != c.buf_type) return EINVAL;
      std::lock_guard<std::mutex> lk(c.m);
      fill_format(c, fmt);
      return 0;
    }
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
      auto* fmt = static_cast<v4l2_format*>(arg);
      if (fmt->type != c.buf_type) return EINVAL;
      std::lock_guard<std::mutex> lk(c.m);
      uint32_t fcc = is_mplane(c) ? fmt->fmt.pix_mp.pixelformat : fmt->fmt.pix.pixelformat;
      int w = static_cast<int>(is_mplane(c) ? fmt->fmt.pix_mp.width : fmt->fmt.pix.width);
      int h = static_cast<int>(is_mplane(c) ? fmt->fmt.pix_mp.height : fmt->fmt.pix.height);
      if (req == VIDIOC_TRY_FMT) {
        // VIDIOC_TRY_FMT must not change the camera, so the choice is made on a throwaway camera
        // that carries just the description and the buffer type.
        sim_camera probe;
        probe.desc = c.desc;
        probe.buf_type = c.buf_type;
        apply_format(probe, fcc, w, h);
        fill_format(probe, fmt);
        return 0;
      }
      // Existing buffers were sized for the current format, so it can change only after they have
      // been released with a VIDIOC_REQBUFS count of 0.
      if (c.streaming || !c.bufs.empty()) return EBUSY;
      apply_format(c, fcc, w, h);
      fill_format(c, fmt);
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto* p = static_cast<v4l2_streamparm*>(arg);
      if (p->type != c.buf_type) return EINVAL;
      std::lock_guard<std::mutex> lk(c.m);
      if (req == VIDIOC_S_PARM) {
        if (c.streaming) return EBUSY;
        const auto& tpf = p->parm.capture.timeperframe;
        if (tpf.numerator > 0 && tpf.denominator > 0) {
          // Turns the frame interval into whole frames per second, dropping the fraction:
          // 1001/30000 gives 29. The closest rate listed for the current format and size is then
          // used, so with 15 and 30 listed the result is 30.
          int want = static_cast<int>(tpf.denominator / tpf.numerator);
          int best = -1;
          for (const auto& m : c.desc.modes) {
            if (m.fourcc != c.fourcc || m.width != c.width || m.height != c.height) continue;
            if (best < 0 || std::abs(m.fps - want) < std::abs(best - want)) best = m.fps;
          }
          if (best > 0) c.fps = best;
        }
        c.capturemode = p->parm.capture.capturemode;
      }
      // Both requests answer with the rate now in force, so a caller of VIDIOC_S_PARM learns what
      // it really got.
      std::memset(&p->parm, 0, sizeof(p->parm));
      p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      p->parm.capture.capturemode = c.capturemode;
      p->parm.capture.timeperframe.numerator = 1;
      p->parm.capture.timeperframe.denominator = static_cast<uint32_t>(c.fps);
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* r = static_cast<v4l2_requestbuffers*>(arg);
      if (r->type != c.buf_type || r->memory != V4L2_MEMORY_MMAP) return EINVAL;
      std::lock_guard<std::mutex> lk(c.m);
      if (c.streaming) return EBUSY;
      // The file that requested the buffers owns them until it releases them or closes. Another
      // file on the same camera gets EBUSY.
      if (c.owner && c.owner != &f) return EBUSY;
      if (r->count == 0) {
        c.bufs.clear();
        c.queued.clear();
        c.done.clear();
        c.owner = nullptr;
        return 0;
      }
      int n = alloc_buffers(c, static_cast<int>(std::min<uint32_t>(r->count, kMaxBuffers)));
      if (n == 0) return ENOMEM;
      r->count = static_cast<uint32_t>(n);
      c.owner = &f;
      return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->type != c.buf_type) return EINVAL;
      std::unique_lock<std::mutex> lk(c.m);
      if (req == VIDIOC_DQBUF) {
        if (!c.streaming) return EINVAL;
        if (c.done.empty()) {
          if (f.flags & O_NONBLOCK) return EAGAIN;
          // The wait releases c.m so that the producer can deliver. It also ends when the stream
          // is stopped, and then an empty done list gives EINVAL instead of blocking for ever.
          c.cv.wait(lk, [&] { return !c.done.empty() || !c.streaming; });
          if (c.done.empty()) return EINVAL;
        }
        const int idx = c.done.front();
        c.done.pop_front();
        // Keeps the eventfd count in step with the done list. In semaphore mode one read takes off
        // exactly one, and being non-blocking it cannot stall while c.m is held.
        if (c.notify_fd > 0) {
          eventfd_t v;
          eventfd_read(c.notify_fd, &v);
        }
        c.bufs[static_cast<size_t>(idx)].state = B_DEQUEUED;
        int rc = fill_buffer(c, idx, b);
        // Multi-planar callers find the sizes in the plane records, so the field is 0 there.
        b->bytesused = is_mplane(c) ? 0 : c.plane_size[0];
        return rc;
      }
      if (b->index >= c.bufs.size()) return EINVAL;
      const int idx = static_cast<int>(b->index);
      if (req == VIDIOC_QBUF) {
        // Rejects a buffer that is already queued, being filled or waiting to be collected.
        // Without this an index could stand in the queue twice.
        if (c.bufs[b->index].state != B_DEQUEUED) return EINVAL;
        c.bufs[b->index].state = B_QUEUED;
        c.queued.push_back(idx);
        b->flags |= V4L2_BUF_FLAG_QUEUED;
        return 0;
      }
      return fill_buffer(c, idx, b);
    }
    case VIDIOC_STREAMON: {
      if (*static_cast<int*>(arg) != static_cast<int>(c.buf_type)) return EINVAL;
      std::lock_guard<std::mutex> lk(c.m);
      if (c.streaming) return 0;
      if (c.bufs.empty()) return EINVAL;
      {
        std::lock_guard<std::mutex> g(g_counter_mutex);
        c.counter = g_counters[c.path];
      }
      read_line_mux(c);
      c.streaming = true;
      // Must be set before the producer runs, as must the counter and the multiplexing settings,
      // because the thread reads them from its first pass on.
      c.notify_fd = f.fd;
      c.producer_run = true;
      c.producer = OS_StartThread(V4L2SIM_CAMERA_THREAD_NAME, producer_loop, &c);
      return 0;
    }
    case VIDIOC_STREAMOFF: {
      if (*static_cast<int*>(arg) != static_cast<int>(c.buf_type)) return EINVAL;
      stream_off(c);
      return 0;
    }
    default: return ENOTTY;
  }
}

std::shared_ptr<sim_file> find_file(int fd) {
  std::lock_guard<std::mutex> g(g_mutex);
  auto it = g_files.find(fd);
  return it == g_files.end() ? nullptr : it->second;
}

}  // namespace

int vdev_open(const char* dev_path, int flags) {
  if (!dev_path) {
    errno = EINVAL;
    return -1;
  }
  const std::string path = unit_path(dev_path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;  // errno from stat (ENOENT: unplugged)
  if (S_ISCHR(st.st_mode)) return above_zero(::open(path.c_str(), flags | O_CLOEXEC));
  if (!S_ISREG(st.st_mode)) {
    errno = ENODEV;
    return -1;
  }
  auto file = std::make_shared<sim_file>();
  file->path = path;
  file->flags = flags;
  // The file name alone decides the kind: a name beginning with v4l_bridge is a bridge, whose
  // description is not parsed until it is queried. Any other regular file must parse as a camera
  // with at least one mode.
  const std::string base = path.substr(path.rfind('/') + 1);
  file->bridge = base.rfind("v4l_bridge", 0) == 0;
  if (!file->bridge) {
    bool ok = false;
    std::string text = read_text(path, ok);
    v4l2sim_camera_desc_t desc;
    if (!ok || !v4l2sim_parse_camera(text, desc) || desc.modes.empty()) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d not a camera description: %s\n\r", __FUNCTION__, __LINE__, path.c_str());
      errno = ENODEV;
      return -1;
    }
    std::lock_guard<std::mutex> g(g_mutex);
    // Looking up and registering happen under one lock, so two simultaneous opens of a path cannot
    // create two cameras. If the camera already exists, its state is kept and the description just
    // parsed is not used.
    std::shared_ptr<sim_camera> cam = g_cams[path].lock();
    if (!cam) {
      cam = std::make_shared<sim_camera>();
      cam->path = path;
      cam->desc = desc;
      cam->stopped = desc.stop;
      cam->desc_mtime = st.st_mtim;
      cam->buf_type = desc.driver.find("mxc-isi-cap") != std::string::npos ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE
                                                                             : V4L2_BUF_TYPE_VIDEO_CAPTURE;
      const auto& m0 = desc.modes.front();
      // Done without c.m, because no other thread can reach the camera before it is in g_cams and
      // g_mutex is released.
      apply_format(*cam, m0.fourcc, m0.width, m0.height);
      g_cams[path] = cam;
    }
    file->cam = cam;
  }
  // An eventfd serves as the descriptor so that it can be polled and closed like a device.
  // Semaphore mode makes one read match one finished buffer.
  int fd = above_zero(eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC));
  if (fd < 0) return -1;
  file->fd = fd;
  std::lock_guard<std::mutex> g(g_mutex);
  g_files[fd] = file;
  return fd;
}

int vdev_close(int fd) {
  std::shared_ptr<sim_file> f;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_files.find(fd);
    if (it != g_files.end()) {
      f = it->second;
      // Removed from the table before the descriptor is closed. In the other order, the kernel
      // could give the number to a new open whose entry would then be erased here.
      g_files.erase(it);
    }
  }
  if (!f) return ::close(fd);
  if (f->cam) {
    sim_camera& c = *f->cam;
    bool owner;
    {
      std::lock_guard<std::mutex> lk(c.m);
      owner = c.owner == f.get();
    }
    // Only the owner's close ends the stream and drops the buffers; other files on the camera can
    // close without disturbing it. stream_off takes c.m itself, so the lock above has been
    // released first.
    if (owner) {
      stream_off(c);
      std::lock_guard<std::mutex> lk(c.m);
      c.bufs.clear();
      c.owner = nullptr;
    }
    std::lock_guard<std::mutex> g(g_mutex);
    // Holding the camera here keeps c valid while its path is used to erase the entry. A use count
    // of 1 means no other open file shares it, and the camera is then destroyed on leaving this
    // block.
    std::shared_ptr<sim_camera> keep = std::move(f->cam);
    if (keep.use_count() == 1) g_cams.erase(c.path);  // the registry's weak entry goes with the last file
  }
  return ::close(fd);
}

int vdev_ioctl(int fd, unsigned long request, void* arg) {
  std::shared_ptr<sim_file> f = find_file(fd);
  if (!f) return ::ioctl(fd, request, arg);
  if (f->bridge) return bridge_ioctl(*f, request, arg);
  int e = camera_ioctl(*f, request, arg);
  if (e == 0) return 0;
  errno = e;
  return -1;
}

void* vdev_mmap(void* start, size_t length, int prot, int flags, int fd, off_t offset) {
  std::shared_ptr<sim_file> f = find_file(fd);
  if (!f) return ::mmap(start, length, prot, flags, fd, offset);
  if (!f->cam || length == 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  sim_camera& c = *f->cam;
  std::shared_ptr<sim_mem> mem;
  // Splits the cookie from fill_buffer: 35628032 is index 2 and offset 2073600. The range asked
  // for must then lie within that buffer's memory.
  const size_t index = static_cast<size_t>(offset) >> kOffsetShift;
  const size_t within = static_cast<size_t>(offset) & ((size_t{1} << kOffsetShift) - 1);
  {
    std::lock_guard<std::mutex> lk(c.m);
    if (index >= c.bufs.size()) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    mem = c.bufs[index].mem;
  }
  if (!mem || within + length > mem->size) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  void* p = static_cast<uint8_t*>(mem->virt) + within;
  std::lock_guard<std::mutex> g(g_mutex);
  // Nothing new is mapped: the caller gets a pointer into the existing memory, and start, prot and
  // flags play no part. Mapping the same place twice returns the same address and raises its
  // count.
  auto& slot = g_maps[p];
  slot.first = mem;
  slot.second++;
  return p;
}

int vdev_munmap(void* start, size_t length) {
  {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_maps.find(start);
    if (it != g_maps.end()) {
      // The address must be the one vdev_mmap returned, and length is ignored for simulated
      // memory. Dropping the last count releases this hold on the memory, which is freed if the
      // camera has let go of it too.
      if (--it->second.second <= 0) g_maps.erase(it);
      return 0;
    }
  }
  return ::munmap(start, length);
}

// Needs no special case, since a simulated camera's descriptor is an eventfd that the kernel
// reports as readable while its count is above zero.
int vdev_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) { return ::poll(fds, nfds, timeout_ms); }

bool vdev_is_simulated(int fd) { return find_file(fd) != nullptr; }
