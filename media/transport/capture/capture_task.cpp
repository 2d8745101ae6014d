// Capture tasks (monitor, capture task, workers) and the device watch.
#include <fcntl.h>
#include <poll.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "aux_utils.h"
#include "capture/capture.h"
#include "systemlog.h"
#include "v4l2sim.h"
#include "os_thread.h"

namespace {

// Holds a pthread mutex for the length of a scope, so early returns and exceptions release it.
// Copying is forbidden because a copy would unlock the same mutex a second time.
struct lock_t {
  explicit lock_t(OS_SEMAPHORE m) : m_(m) { pthread_mutex_lock(m_); }
  ~lock_t() { pthread_mutex_unlock(m_); }
  lock_t(const lock_t&) = delete;
  lock_t& operator=(const lock_t&) = delete;
  OS_SEMAPHORE m_;
};

// Guards the device list below. Where it is held together with capture_device_mutex(), as in
// capture_info_pass, this one is taken first; keep that order, or two threads can block each
// other.
std::mutex g_device_list_mutex;
// Keyed by the number in /dev/videoN. Filled by the watch's passes and emptied when the watch task
// ends.
std::map<int, capture_info_t> g_capture_info_list;

// The device watch: a pass every kInfoPassMs; the stop wakes its wait.
struct info_task_t {
  // Cleared under mu so that the wait in capture_info_task cannot miss it. The pass also looks at
  // it between devices, without the lock.
  volatile int run;
  OS_TASK task;
  std::mutex mu;
  std::condition_variable cv;
};
constexpr int kInfoPassMs = 500;
// Null while no watch runs. It is written with both g_info_task_mutex and g_device_list_mutex
// held, so holding either one is enough to read it.
info_task_t* g_cap_info_task_handle = nullptr;
// Keeps a start and a stop from overlapping for their whole length. The watch task does not take
// it, so a stop can hold it while it waits for the task to end.
std::mutex g_info_task_mutex;

// --- set-up ---

void unmap_buffers(capture_handle_t* p) {
  if (!p->buffers) return;
  // The 32 extra slots match the allocation in request_capture_buffers: with buf_count 4 there are
  // 36 slots. Slots that were not mapped have a null start and are just reset. The array itself is
  // kept for the next set-up.
  for (int i = 0; i < p->buf_count + 32; ++i) {
    capture_buffer_t& b = p->buffers[i];
    if (b.start) vdev_munmap(b.start, b.map_length);
    b.start = nullptr;
    b.map_length = 0;
    b.use_copy = false;
  }
  // Copy buffers still held downstream stay until their blocks are released.
  capture_copy_pool_close(p->copy_pool);
}

void close_device(capture_handle_t* p) {
  // Descriptor 0 stands for closed throughout this code, which is why the checks are for values
  // above 0.
  if (p->fd > 0) vdev_close(p->fd);
  p->fd = 0;
}

// Set-up failure: 0 to run the generated picture without a stream, -1 to end.
int setup_failed(capture_handle_t* p) {
  char sf[5];
  if (p->fd > 0) {
    close_device(p);
    systemlog_event(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d set close fd %x C[w(%d),h(%d)] F[w(%d),h(%d)]\n\r", __FUNCTION__,
                    __LINE__, p->fourcc, p->cap_width, p->cap_height, p->frame_width, p->frame_height);
  }
  // Mappings and copy buffers of this attempt go too, so a later set-up does
  // not leak them.
  unmap_buffers(p);
  capture_fq_close(p);  // frame queues to an outside process
  systemlog_print(SYSTEMLOG_ERROR, "%s.%d Setup Exit Error\n", __FUNCTION__, __LINE__);
  // Picture mode needs both the flag and a picture to show. With either missing there is nothing
  // to deliver, so the task ends.
  if (p->vbmp_is_on && p->p_vframe) return 0;
  systemlog_print(SYSTEMLOG_ERROR, "%s.%d  p_sys->vbmp_is_on(%d) p_sys->p_vframe(%d) fmt(%s)", __FUNCTION__, __LINE__,
                  p->vbmp_is_on, p->p_vframe ? 1 : 0, format2char(p->fourcc, sf));
  return -1;
}

void format_failed(capture_handle_t* p) {
  systemlog_event(SYSTEMLOG_ERROR, "%s.%d set format failed fmt(0x%x),w(%d),h(%d)\n\r", __FUNCTION__, __LINE__,
                  p->fourcc, p->cap_width, p->cap_height);
}

// Step 2: a bridge input must be locked. 1 to go on, 0 picture mode without
// a stream, -1 end of the task.
int check_bridge_lock(capture_handle_t* p) {
  // Inputs that do not come from the bridge have no lock to wait for and go straight on.
  if (!capture_is_bridge_input(p->devid)) return 1;
  // Refreshes the handle's copy of the bridge state. stream_start and run_capture_task later read
  // the mode from that copy to choose the worker and the number of pictures.
  get_bridge_info(p->devid, p->bridge_info);
  if (p->bridge_info.lock) return 1;
  systemlog_event(SYSTEMLOG_ERROR, "%s.%d ERROR bridge device_id(%d) isn't lock \n\r", __FUNCTION__, __LINE__,
                  p->devid);
  if (p->p_vframe) {
    // Makes the task's loop generate pictures. capture_info_pass clears the flag once the bridge
    // reports a lock, and the loop then tries the set-up again.
    p->vbmp_is_on = 1;
    return 0;
  }
  systemlog_print(SYSTEMLOG_ERROR, "%s.%d  p_sys->vbmp_is_on(%d) p_sys->p_vframe(%d)", __FUNCTION__, __LINE__,
                  p->vbmp_is_on, 0);
  return -1;
}

// Steps 3-4: closes a device left open by an earlier set-up and opens it
// again. false when it cannot be opened.
bool reopen_capture_device(capture_handle_t* p) {
  if (p->fd > 0) {
    close_device(p);
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d set close fd %x C[w(%d),h(%d)] F[w(%d),h(%d)]\n\r", __FUNCTION__, __LINE__,
                    p->fourcc, p->cap_width, p->cap_height, p->frame_width, p->frame_height);
  }
  char path[32];
  std::snprintf(path, sizeof(path), "/dev/video%d", p->devid);
  int fd = vdev_open(path, O_RDWR);
  if (fd <= 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d  Unable to open /dev/video%d\n\r", __FUNCTION__, __LINE__, p->devid);
    return false;
  }
  p->fd = fd;
  return true;
}

// Steps 5-6: sets the capture size and pixel format. false on a refusal.
bool set_capture_format(capture_handle_t* p, v4l2_format& fmt) {
  char sf[5];
  const int fd = p->fd;
  const bool mplane = p->buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  // The buffer type must be filled in before the query, because the driver uses it to pick which
  // format to return.
  fmt.type = static_cast<uint32_t>(p->buf_type);
  int r = vdev_ioctl(fd, VIDIOC_G_FMT, &fmt);
  if (r != 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d error (%d) fail type(0x%x) t(%d)\n\r", __FUNCTION__, __LINE__, r,
                    p->buf_type, p->buf_type);
    format_failed(p);
    return false;
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d ret(%d) fmt(%s) w(%d) h(%d)", __FUNCTION__, __LINE__, r,
                  format2char(mplane ? fmt.fmt.pix_mp.pixelformat : fmt.fmt.pix.pixelformat, sf),
                  mplane ? fmt.fmt.pix_mp.width : fmt.fmt.pix.width, mplane ? fmt.fmt.pix_mp.height : fmt.fmt.pix.height);
  // The fields are changed on top of what VIDIOC_G_FMT returned, so settings not named here keep
  // the driver's current values. Single-plane and multi-plane formats live in different members of
  // the union, so the branch must agree with fmt.type.
  if (mplane) {
    fmt.fmt.pix_mp.width = static_cast<uint32_t>(p->cap_width);
    fmt.fmt.pix_mp.height = static_cast<uint32_t>(p->cap_height);
    fmt.fmt.pix_mp.pixelformat = p->fourcc;
    fmt.fmt.pix_mp.field = V4L2_FIELD_ANY;
  } else {
    fmt.fmt.pix.width = static_cast<uint32_t>(p->cap_width);
    fmt.fmt.pix.height = static_cast<uint32_t>(p->cap_height);
    fmt.fmt.pix.pixelformat = p->fourcc;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
  }
  r = vdev_ioctl(fd, VIDIOC_S_FMT, &fmt);
  if (r != 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d ERROR ret(%d) fail w(%d) h(%d) fmt(%s) fmt(0x%x)\n\r", __FUNCTION__,
                    __LINE__, r, p->cap_width, p->cap_height, format2char(p->fourcc, sf), p->fourcc);
    format_failed(p);
    return false;
  }
  // A driver may adjust the requested format instead of refusing it, so the accepted values are
  // read back into the caller's fmt.
  vdev_ioctl(fd, VIDIOC_G_FMT, &fmt);
  return true;
}

// Steps 7-8: sets the frame rate and the capture mode (the bridge channel).
bool set_capture_rate(capture_handle_t* p) {
  char sf[5];
  const int fd = p->fd;
  v4l2_streamparm parm{};
  parm.type = static_cast<uint32_t>(p->buf_type);
  int r = vdev_ioctl(fd, VIDIOC_G_PARM, &parm);
  if (r != 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d ERROR G_PARM ret(%d) fail w(%d) h(%d) fmt(%s)\n\r", __FUNCTION__, __LINE__,
                    r, p->cap_width, p->cap_height, format2char(p->fourcc, sf));
    format_failed(p);
    return false;
  }
  // V4L2 wants the time per frame, not the rate: 25 fps becomes 1/25 s. A rate of 0 or below falls
  // back to 1/30 s.
  parm.parm.capture.timeperframe.numerator = 1;
  parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(p->fps > 0 ? p->fps : 30);
  parm.parm.capture.capturemode = static_cast<uint32_t>(p->mch_id);
  r = vdev_ioctl(fd, VIDIOC_S_PARM, &parm);
  if (r != 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d ERROR S_PARM ret(%d) fail w(%d) h(%d) fmt(%s)\n\r", __FUNCTION__, __LINE__,
                    r, p->cap_width, p->cap_height, format2char(p->fourcc, sf));
    format_failed(p);
    return false;
  }
  return true;
}

// Step 9: asks the driver for the mapped buffers and reads back the plane count.
bool request_capture_buffers(capture_handle_t* p, v4l2_format& fmt) {
  const bool mplane = p->buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  // The trailing parentheses zero the slots, so unmap_buffers sees null starts even when the
  // set-up fails before the first mapping. An array left by a failed attempt is used again.
  if (!p->buffers) p->buffers = new capture_buffer_t[static_cast<size_t>(std::max(0, p->buf_count) + 32)]();
  v4l2_requestbuffers req{};
  req.count = static_cast<uint32_t>(std::max(0, p->buf_count));
  req.type = static_cast<uint32_t>(p->buf_type);
  req.memory = V4L2_MEMORY_MMAP;
  if (vdev_ioctl(p->fd, VIDIOC_REQBUFS, &req) != 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d v4l_capture_setup: VIDIOC_REQBUFS failed\n\r", __FUNCTION__, __LINE__);
    return false;
  }
  vdev_ioctl(p->fd, VIDIOC_G_FMT, &fmt);
  // 0 marks a single-plane capture; queue_buffer then has no plane lengths to fill in.
  p->num_planes = mplane ? fmt.fmt.pix_mp.num_planes : 0;
  // Starts at 0 and is raised by map_capture_buffer as soon as one buffer is to be copied.
  // stream_start reads it to decide whether a copy worker is needed.
  p->copy_mode = 0;
  return true;
}

// Step 11 for one buffer: queries and maps it; a single-plane buffer is
// copied into physically contiguous buffers of the copy pool when the pool
// can be had. false when the driver does not know the buffer.
bool map_capture_buffer(capture_handle_t* p, int i) {
  const int fd = p->fd;
  const bool mplane = p->buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  v4l2_buffer buf{};
  v4l2_plane planes[VIDEO_MAX_PLANES]{};
  buf.type = static_cast<uint32_t>(p->buf_type);
  buf.memory = V4L2_MEMORY_MMAP;
  buf.index = static_cast<uint32_t>(i);
  // For the multi-plane type the driver writes into a plane array supplied by the caller, and
  // length is the number of entries in that array, not a size in bytes.
  if (mplane) {
    buf.m.planes = planes;
    buf.length = VIDEO_MAX_PLANES;
  }
  if (vdev_ioctl(fd, VIDIOC_QUERYBUF, &buf) != 0) {
    std::fprintf(stderr, "VIDIOC_QUERYBUF error at buff(%d) type(%d)\n", i, p->buf_type);
    return false;
  }
  capture_buffer_t& cb = p->buffers[i];
  cb.index = i;
  void* map = MAP_FAILED;
  if (!mplane) {
    cb.length = static_cast<int32_t>(buf.length);
    // One pool for all buffers, sized by the first; it grows with the frames
    // the consumers hold, not with the driver's buffer count.
    if (!p->copy_pool) p->copy_pool = capture_copy_pool_new(static_cast<int>(buf.length));
    // A pool whose blocks are smaller than this buffer cannot take its frame whole, so the buffer
    // then stays without copying and take_frame hands out the mapping itself.
    if (p->copy_pool && capture_copy_pool_bytes(p->copy_pool) >= static_cast<int>(buf.length)) {
      cb.use_copy = true;
      p->copy_mode = 1;
    } else {
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d IPU Alloc Fail I(%d) size(%d)\n", __FUNCTION__, __LINE__, i,
                      static_cast<int>(buf.length));
    }
    cb.map_length = buf.length;
    map = vdev_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
  } else {
    uint32_t total = 0;
    // After the query, length holds the number of planes. Their sizes are added up: a 1920x1080
    // NV12 frame in two unpadded planes gives 2073600 + 1036800 = 3110400 bytes.
    for (uint32_t pl = 0; pl < buf.length && pl < 4; ++pl) {
      total += planes[pl].length;
      p->planes[pl][0] = planes[pl].length;
      p->planes[pl][1] = planes[pl].m.mem_offset;
    }
    cb.length = static_cast<int32_t>(total);
    // The physical address is taken from the first reserved words of plane 0. They are 32-bit
    // words, so memcpy joins two of them without relying on 64-bit alignment.
    uint64_t phys = 0;
    std::memcpy(&phys, &planes[0].reserved[0], sizeof(phys));
    cb.phys_addr = phys;
    cb.map_length = total;
    // One mapping from the offset of plane 0 covers the sum of the planes, which requires them to
    // lie one after another in the driver's memory.
    map = vdev_mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, planes[0].m.mem_offset);
  }
  // A failed mapping does not fail the set-up. The null start is what copy_frame and unmap_buffers
  // test before they touch the memory.
  if (map == MAP_FAILED) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d memory map fail 0x%x\n\r", __FUNCTION__, __LINE__, i);
    cb.start = nullptr;
    cb.map_length = 0;
  } else {
    cb.start = map;
  }
  return true;
}

// Steps 2-11 of the set-up: 1 with a stream ready, 0 picture mode without a
// stream, -1 end of the task.
int capture_task_setup(capture_handle_t* p) {
  // Comes before the device is opened, so an unlocked bridge ends the attempt without a descriptor
  // or mappings to undo. From the next step on, failures go through setup_failed, which frees
  // whatever this attempt has built.
  const int bridge = check_bridge_lock(p);
  if (bridge <= 0) return bridge;
  if (!reopen_capture_device(p)) return setup_failed(p);
  v4l2_format fmt{};
  if (!set_capture_format(p, fmt) || !set_capture_rate(p) || !request_capture_buffers(p, fmt))
    return setup_failed(p);
  capture_fq_open(p);  // frame queues to an outside process (record 40)
  for (int i = 0; i < p->buf_count; ++i)
    if (!map_capture_buffer(p, i)) return setup_failed(p);
  return 1;
}

// --- streaming ---

struct stream_ctx_t {
  // Blocks on their way to the frame worker, which passes them to the consumers. take_frame treats
  // a FIFO that is not empty as a busy worker.
  block_fifo_t* frame_fifo = nullptr;
  // Stays null unless the set-up chose copying. Blocks in it have a copy buffer but no picture
  // yet.
  block_fifo_t* copy_fifo = nullptr;
  // One flag for both threads; clearing it ends the two loops.
  volatile int worker_run = 0;
  std::thread worker;
  std::thread copier;
  bool streaming = false;
};

// Takes blocks from the FIFO and passes them to transmit_copy until the flag is cleared. The timed
// get brings the loop back to the flag even when no frames arrive. The catch keeps an exception
// from leaving the thread, which would end the whole process.
void frame_worker(volatile int* run, capture_handle_t* p, block_fifo_t* fifo) {
  try {
    while (*run) {
      block_t* b = block_FifoGetTimeout(fifo, 100);
      if (!b) continue;
      // Asked before transmit_copy, because b may be null afterwards.
      const bool copy = capture_is_copy_block(b);
      transmit_copy(p, 0, b);
      if (b) block_Release(b);
      // Comes last, after the fan-out and the release. take_frame starts the next copy only when
      // this count is back at 0.
      if (copy) p->copies_in_element--;
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d frame worker failed\n\r", __FUNCTION__, __LINE__);
  }
}

bool queue_buffer(capture_handle_t* p, int i);

// Copies driver buffer `frame_count` into the block's copy buffer.
void copy_frame(capture_handle_t* p, block_t* b) {
  // On this path frame_count carries the index of the driver buffer to read, put there by
  // take_frame.
  const int idx = b->frame_count;
  // An index out of range, a buffer without a mapping or a block without memory is skipped. The
  // copy length is the smaller of the two sizes, so neither side is overrun.
  if (idx >= 0 && idx < p->buf_count && p->buffers[idx].start && b->p_buffer) {
    std::memcpy(b->p_buffer, p->buffers[idx].start,
                static_cast<size_t>(std::min(b->i_buffer, p->buffers[idx].length)));
  }
}

// The driver buffer goes back to the driver only once it has been copied: a
// capture task that fell behind has the other buffers already filled, so the
// driver would write this one next, while it is still being read.
void copy_worker(volatile int* run, capture_handle_t* p, block_fifo_t* in, block_fifo_t* out) {
  while (*run) {
    block_t* b = block_FifoGetTimeout(in, 100);
    if (!b) continue;
    copy_frame(p, b);
    queue_buffer(p, b->frame_count);
    block_FifoPut(out, b);
  }
}

// Gives buffer i to the driver, which may write into it from then on. stream_start uses it for the
// first round; afterwards each use follows a dequeue of the same buffer.
bool queue_buffer(capture_handle_t* p, int i) {
  v4l2_buffer buf{};
  v4l2_plane planes[VIDEO_MAX_PLANES]{};
  buf.type = static_cast<uint32_t>(p->buf_type);
  buf.memory = V4L2_MEMORY_MMAP;
  buf.index = static_cast<uint32_t>(i);
  if (p->buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
    buf.m.planes = planes;
    // At least one plane entry is announced even if the format query gave a plane count of 0. The
    // lengths are those saved by map_capture_buffer.
    buf.length = static_cast<uint32_t>(std::max(1, p->num_planes));
    for (int pl = 0; pl < p->num_planes && pl < 4; ++pl) planes[pl].length = p->planes[pl][0];
  }
  return vdev_ioctl(p->fd, VIDIOC_QBUF, &buf) == 0;
}

// Starts the workers and the V4L2 stream; false on a failed queue or stream-on.
bool stream_start(capture_handle_t* p, stream_ctx_t& s) {
  // A new stream begins with no copy in work; a count left from an earlier one would keep
  // take_frame from ever copying.
  p->copies_in_element = 0;
  s.frame_fifo = block_FifoNew();
  s.worker_run = 1;
  const int mode = p->bridge_info.mode;
  // Modes 0 and 1 use the plain worker. Mode 2 uses the demultiplexer on the same FIFO, matching
  // the four generated pictures of that mode in run_capture_task.
  if (mode == 0 || mode == 1) {
    s.worker = OS_StartThread("cap_frame", frame_worker, &s.worker_run, p, s.frame_fifo);
  } else if (mode == 2) {
    s.worker = OS_StartThread("cap_mch_demux", mch_demux_thread, &s.worker_run, p, s.frame_fifo);
  }
  if (p->copy_mode) {
    s.copy_fifo = block_FifoNew();
    s.copier = OS_StartThread("cap_copy", copy_worker, &s.worker_run, p, s.copy_fifo, s.frame_fifo);
  }
  // The buffers are queued before the stream is switched on, so the driver has somewhere to write
  // its first frames. On a failure here the threads are already running, so the caller must still
  // go through stream_exit, which joins them.
  for (int i = 0; i < p->buf_count; ++i) {
    if (!queue_buffer(p, i)) {
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d VIDIOC_QBUF error\n\r", __FUNCTION__, __LINE__);
      return false;
    }
  }
  int type = p->buf_type;
  if (vdev_ioctl(p->fd, VIDIOC_STREAMON, &type) != 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d VIDIOC_STREAMON error\n\r", __FUNCTION__, __LINE__);
    return false;
  }
  s.streaming = true;
  return true;
}

// Takes the stream down in the reverse direction of the data: driver first, then the threads, then
// the FIFOs, and last the device and the mappings. It also ends picture mode, where the threads
// were not started and the descriptor may be 0.
void stream_exit(capture_handle_t* p, stream_ctx_t& s) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d In beginning of exit loop", __FUNCTION__, __LINE__);
  OS_MSleep(50);
  if (p->fd > 0) {
    int type = p->buf_type;
    if (vdev_ioctl(p->fd, VIDIOC_STREAMOFF, &type) != 0) {
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d %d VIDIOC_STREAMOFF error\n\r", __FUNCTION__, __LINE__, p->fd);
    }
  }
  s.worker_run = 0;
  // Both threads must be finished before the steps below: the copy worker reads the mapped buffers
  // and queues them on the descriptor, and both use the FIFOs.
  if (s.worker.joinable()) s.worker.join();
  if (s.copier.joinable()) s.copier.join();
  block_FifoRelease(s.frame_fifo);
  block_FifoRelease(s.copy_fifo);
  s.frame_fifo = s.copy_fifo = nullptr;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d fd(%d) id(%d) dev_fd(%d)", __FUNCTION__, __LINE__, p->fd, p->devid,
                  p->fd);
  close_device(p);
  unmap_buffers(p);
  // unmap_buffers walks the array, so it can be freed only after that call.
  delete[] p->buffers;
  p->buffers = nullptr;
  capture_fq_close(p);  // frame queues to an outside process
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Capture EXIT Task  \n\r", __FUNCTION__, __LINE__);
}

// The header of a frame taken from driver buffer idx: format, size, time and
// the buffer's index.
void describe_frame(block_t* b, const capture_handle_t* p, int idx, int length) {
  b->fourcc = p->fourcc;
  b->width = p->cap_width;
  b->height = p->cap_height;
  // The time is taken from the system clock when the frame is dequeued, not from the timestamp in
  // the driver's buffer.
  b->pts = b->capture_time = OS_GetSystemTime();
  b->user_e = b->user_k = idx;
  b->i_buffer = length;
}

// Dequeues one filled buffer and sends it one of three ways: to the copy worker, to the frame
// worker, or straight back to the driver as a dropped frame. On the first way the copy worker
// queues the buffer again; on the others this method does.
void take_frame(capture_handle_t* p, stream_ctx_t& s, int64_t wait_start_us) {
  v4l2_buffer buf{};
  v4l2_plane planes[VIDEO_MAX_PLANES]{};
  buf.type = static_cast<uint32_t>(p->buf_type);
  buf.memory = V4L2_MEMORY_MMAP;
  if (p->buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
    buf.m.planes = planes;
    buf.length = VIDEO_MAX_PLANES;
  }
  if (vdev_ioctl(p->fd, VIDIOC_DQBUF, &buf) != 0) {
    const int spent = static_cast<int>(static_cast<int64_t>(OS_GetMHClock()) - wait_start_us);
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d VIDIOC_DQBUF  fd(%d) failed after(%d)\n\r", __FUNCTION__, __LINE__, p->fd,
                    spent);
    // The dequeue returned no buffer, so there is none to give back.
    return;
  }
  const int idx = static_cast<int>(buf.index);
  if (idx >= p->buf_count) {
    std::fprintf(stderr, "%s.%d worng index %d != %d\n", __FUNCTION__, __LINE__, idx, p->buf_count);
    return;  // not queued again
  }
  capture_buffer_t& cb = p->buffers[idx];
  if (cb.index != idx) std::fprintf(stderr, "%s.%d worng index %d != %d\n", __FUNCTION__, __LINE__, idx, cb.index);
  // Counted before a possible drop, so it tells that the device delivers, not that a consumer
  // received the frame. The monitor waits for it to rise above 0.
  p->frames_since_start = p->frames_since_start + 1;
  // One frame in flight: while the worker (or the copy worker) is busy the
  // frame is dropped. A frame is copied only once the previous copy has been
  // through the fan-out, so the copy buffers in use are the ones the
  // consumers hold and at most one the element works on. Whether an output
  // takes it is decided there, not here: a FIFO full now often has room by
  // then, and one shared by several cameras (the picture-in-picture
  // composition's) is full for each while it holds another's frame, so a
  // frame dropped here for a full FIFO starves that consumer on a busy machine.
  const bool idle = block_FifoCount(s.frame_fifo) == 0 && (!s.copy_fifo || block_FifoCount(s.copy_fifo) == 0);
  if (idle && cb.use_copy && p->copies_in_element.load() == 0) {
    // The larger of the two limits bounds the pool: with 4 driver buffers and a copy_cap of 8 it
    // is 8. If no block can be had, the frame is dropped and its buffer is queued again below.
    const int cap = std::max(static_cast<int>(p->buf_count), static_cast<int>(p->copy_cap));
    block_t* b = capture_copy_pool_block(p->copy_pool, cap);
    if (b) {
      describe_frame(b, p, idx, cb.length);
      // Tells copy_frame which buffer to read and copy_worker which one to give back.
      b->frame_count = idx;
      // Raised before the block is put into a FIFO. The worker could otherwise finish and lower
      // the count first, and it would pass through -1.
      p->copies_in_element++;
      if (s.copy_fifo) {
        block_FifoPut(s.copy_fifo, b);  // the copy worker queues the buffer back
        return;
      }
      copy_frame(p, b);
      block_FifoPut(s.frame_fifo, b);
    }
  } else if (idle && !cb.use_copy) {
    block_t* b = block_Alloc(0);
    if (b) {
      describe_frame(b, p, idx, cb.length);
      b->phys_addr = cb.phys_addr;
      b->p_buffer = static_cast<uint8_t*>(cb.start);
      block_FifoPut(s.frame_fifo, b);
    }
  }
  queue_buffer(p, idx);
}

// Runs one life of the capture: set-up, then a loop that either generates pictures, retries the
// set-up, or waits for device frames. The choice is made anew on each turn, so the watch can
// switch between picture and device by changing vbmp_is_on.
void run_capture_task(capture_handle_t* p) {
  p->task_started = 1;
  p->in_count = 0;
  p->out_count = 0;
  p->out_fifo_count = 0;
  int init = capture_task_setup(p);
  // The failing set-up step has already cleaned up and no thread has been started, so stream_exit
  // is not needed here.
  if (init < 0) return;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d start capture_task init(%d)  mode(%d)\n\r", __FUNCTION__, __LINE__,
                  init, p->bridge_info.mode);
  stream_ctx_t s;
  bool ok = true;
  if (init == 1) ok = stream_start(p, s);
  if (ok) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Start Loop mux(%d) on(%d) pf(0x%x)\n\r", __FUNCTION__, __LINE__,
                    p->mux_id, p->vbmp_is_on, static_cast<unsigned>(reinterpret_cast<uintptr_t>(p->p_vframe)));
    bool had_frame = true;
    while (p->capture_run) {
      if (p->vbmp_is_on && p->p_vframe) {
        // In mode 2 one device carries four channels, and each needs its own generated picture.
        const int chans = p->bridge_info.mode == 2 ? 4 : 1;
        for (int c = 0; c < chans; ++c) copy_virtual_bitmap(p, c);
        const int rate = p->p_vframe->fps;
        // 25 fps gives 40 ms and 30 fps gives 33 ms by integer division. A rate of 0 or below uses
        // 30 ms, which also avoids dividing by zero.
        const int ms = rate > 0 ? 1000 / rate : 30;
        // Sleeps in slices of at most 10 ms, so a stop is noticed after about one slice even at a
        // low rate. For 33 ms the slices are 10, 10, 10 and 3.
        for (int slept = 0; slept < ms && p->capture_run; slept += 10) OS_MSleep(static_cast<unsigned>(std::min(10, ms - slept)));
        continue;
      }
      // Reached when the picture was switched off before a stream existed, as after a bridge lock.
      // The set-up is tried again: 1 starts the stream, 0 means picture mode and another turn, and
      // -1 ends the loop.
      if (!s.streaming) {
        systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d  Start with NO Video Now Get Video init capture try reinit \n\r",
                        __FUNCTION__, __LINE__);
        OS_MSleep(30);
        int again = capture_task_setup(p);
        if (again < 0) break;
        if (again == 1 && !stream_start(p, s)) break;
        continue;
      }
      const int64_t t0 = static_cast<int64_t>(OS_GetMHClock());
      // The wait is limited to 200 ms so that capture_run and the picture flag are looked at even
      // when the device is silent.
      pollfd pfd{p->fd, POLLIN, 0};
      int r = vdev_poll(&pfd, 1, 200);
      if (r > 0 && (pfd.revents & POLLIN)) {
        p->no_frame_count = 0;
        p->in_count = p->in_count + 1;
        take_frame(p, s, t0);
        had_frame = true;
      } else {
        // had_frame limits the message to the first empty wait after a frame, so a long gap prints
        // it once.
        if (had_frame) std::fprintf(stderr, "%s.%d no packet \n", __FUNCTION__, __LINE__);
        had_frame = false;
        p->no_frame_count = p->no_frame_count + 1;
        // A device in error wakes poll at once; keep the 200 ms rhythm anyway.
        const int64_t left = 200000 - (static_cast<int64_t>(OS_GetMHClock()) - t0);
        // A timeout has already used up its 200 ms, so this applies to a poll that woke without a
        // frame. Waking after 5 ms leaves 195000 microseconds to sleep. The monitor counts these
        // turns as time, so they must not run faster.
        if (r > 0 && left > 0) OS_MicroSleep(left);
      }
    }
  }
  stream_exit(p, s);
}

}  // namespace

// Entry point given to OS_TaskCreate. Exceptions end here and are logged, since one leaving a
// thread function would end the process.
void* capture_task(void* arg) {
  auto* p = static_cast<capture_handle_t*>(arg);
  try {
    run_capture_task(p);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d capture task failed devid(%d)\n\r", __FUNCTION__, __LINE__, p->devid);
  }
  return nullptr;
}

// Checks about once a second. With no task it starts one; until the first frame it waits; after
// that it watches for a long gap and replaces the task. A task that has not yet delivered a frame
// is therefore not restarted by the gap rule.
void* capture_task_monitor(void* arg) {
  auto* p = static_cast<capture_handle_t*>(arg);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Monitor Start task mux_id(%d), devid(%d)", __FUNCTION__, __LINE__,
                  p->mux_id, p->devid);
  int reported = 0;
  while (p->monitor_run) {
    if (!p->task) {
      // The counters are cleared and capture_run is set before the task is created, because the
      // new task reads the flag and changes the counters at once.
      p->frames_since_start = 0;
      p->capture_run = 1;
      p->no_frame_count = 0;
      systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d run capture_task mux_id(%d), devid(%d)", __FUNCTION__, __LINE__,
                      p->mux_id, p->devid);
      p->task = OS_TaskCreate(4096, "capture_task1", capture_task, 1, p);
      if (!p->task) {
        // Nothing would release the start waiting for the task.
        p->task_started = 1;
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d capture task not created devid(%d)", __FUNCTION__, __LINE__, p->devid);
      }
      if (p->frames_since_start > 0) {
        systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d state=1 mux_id(%d), devid(%d)", __FUNCTION__, __LINE__,
                        p->mux_id, p->devid);
        reported = 1;
      } else {
        reported = 0;
      }
    } else if (!reported) {
      if (p->frames_since_start > 0) {
        systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d state=1 mux_id(%d), devid(%d)", __FUNCTION__, __LINE__,
                        p->mux_id, p->devid);
        reported = 1;
      }
    } else if (p->no_frame_count > 50) {
      // More than 50 empty waits in a row at about 200 ms each, so roughly 10 seconds without a
      // frame. One arriving frame sets the count back to 0.
      bool restart = true;
      if (capture_is_bridge_input(p->devid)) {
        get_bridge_info(p->devid, p->bridge_info);
        if (!p->bridge_info.lock) {
          systemlog_print(SYSTEMLOG_ERROR, "ERROR bridge device_id(%d) isn't lock \n\r", p->devid);
          // Without a lock a restart could not bring frames, so the running task is kept and the
          // count begins again. The next check comes after another 51 empty waits.
          p->no_frame_count = 0;
          restart = false;
        }
      }
      if (restart) {
        systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Need to restart capture mux_id(%d), devid(%d)", __FUNCTION__,
                        __LINE__, p->mux_id, p->devid);
        // Must be cleared before OS_TaskDelete, since the task's loop runs until it sees this. The
        // zeroed handle then makes the monitor's next turn start a new task.
        p->capture_run = 0;
        OS_TaskDelete(p->task);
        p->task = 0;
      }
    }
    // Waits up to a second. capture_monitor_stop changes monitor_run under the same mutex, so a
    // stop cannot slip in between the test and the wait.
    std::unique_lock<std::mutex> lk(p->monitor_mu);
    p->monitor_cv.wait_for(lk, std::chrono::seconds(1), [p] { return !p->monitor_run; });
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Monitor exit loop mux_id(%d), devid(%d)", __FUNCTION__, __LINE__,
                  p->mux_id, p->devid);
  // The monitor created the capture task, so it also ends it before it returns.
  p->capture_run = 0;
  if (p->task) OS_TaskDelete(p->task);
  p->task = 0;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Monitor exit !!! ", __FUNCTION__, __LINE__);
  return nullptr;
}

// Clears the flag under the mutex, wakes the monitor, and then ends its task. The monitor ends the
// capture task on its own way out.
void capture_monitor_stop(capture_handle_t* p) {
  {
    std::lock_guard<std::mutex> g(p->monitor_mu);
    p->monitor_run = 0;
  }
  p->monitor_cv.notify_all();
  if (p->monitor_task) OS_TaskDelete(p->monitor_task);
}

// --- device watch ---

namespace {

// Chains one CRC over the card name, the driver name and the device capabilities. The bus position
// is not part of it, so two cameras of the same model with equal capabilities get the same value.
uint32_t uid_of(const v4l2_capability& cap) {
  const char* card = reinterpret_cast<const char*>(cap.card);
  const char* driver = reinterpret_cast<const char*>(cap.driver);
  // strnlen stops at the size of the field, so a name that fills it without a closing zero is not
  // read past its end.
  uint32_t c = crc32(0, card, strnlen(card, sizeof(cap.card)));
  c = crc32(c, driver, strnlen(driver, sizeof(cap.driver)));
  const uint32_t dc = cap.device_caps;
  // The word is split by hand, lowest byte first, so the result does not depend on the byte order
  // of the machine: 0x04200001 is hashed as 01 00 20 04.
  const uint8_t le[4] = {static_cast<uint8_t>(dc), static_cast<uint8_t>(dc >> 8), static_cast<uint8_t>(dc >> 16),
                         static_cast<uint8_t>(dc >> 24)};
  return crc32(c, le, 4);
}

// device_caps describes this one node but is filled in only when the flag says so. Without the
// flag, the word for the whole device has to do.
uint32_t caps_word(const v4l2_capability& cap) {
  return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

// Opens the device, or borrows the element's descriptor when it holds the
// device open. *own tells whether the caller must close it.
int open_or_borrow(int devid, bool* own) {
  char path[32];
  std::snprintf(path, sizeof(path), "/dev/video%d", devid);
  int fd = vdev_open(path, O_RDWR);
  if (fd > 0) {
    *own = true;
    return fd;
  }
  *own = false;
  // The borrowed descriptor belongs to the element and is good only while that element keeps it
  // open. Both users call this with capture_device_mutex() held and do not close it when own is
  // false.
  capture_handle_t* h = capture_find_handle(devid);
  return h && h->fd > 0 ? h->fd : -1;
}

// Reads one device's capabilities and modes; false when it is not a capture device.
bool capture_dev_get_info(int devid, capture_info_t& info) {
  bool own = false;
  int fd = open_or_borrow(devid, &own);
  if (fd <= 0) return false;
  bool ok = false;
  v4l2_capability cap{};
  if (vdev_ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d VIDIOC_QUERYCAP fail devid(%d) device not found\n\r", __FUNCTION__,
                    __LINE__, devid);
  } else if (!(caps_word(cap) & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE))) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d not capture device (%d)\n\r", __FUNCTION__, __LINE__, devid);
  } else if (!(caps_word(cap) & V4L2_CAP_STREAMING)) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d not streaming device (%d)\n\r", __FUNCTION__, __LINE__, devid);
  } else {
    ok = true;
    info.devid = devid;
    const char* driver = reinterpret_cast<const char*>(cap.driver);
    // USB cameras are listed with kind 1, which keeps a mode for each pixel format. The
    // mxc-isi-cap driver gets kind 0, which merges neighbouring modes that differ only in format,
    // and takes the rest of its data from the bridge.
    if (std::strstr(driver, "uvcvideo")) {
      fill_plane_list(1, fd, info);
      info.mode = 0;
    } else if (std::strstr(driver, "mxc-isi-cap")) {
      fill_plane_list(0, fd, info);
      v4l_bridge_info_t b{};
      if (get_bridge_info(devid, b) == 0) {
        info.mode = b.mode;
        info.channel_mask = b.channel_mask;
        info.out_width = b.out_width;
        info.out_height = b.out_height;
      }
    }
    info.uid = uid_of(cap);
    // Judged by the first mode alone. The empty test must come first, since modes[0] does not
    // exist in an empty list. A device with no usable mode is still reported as found, but with
    // valid 0.
    info.valid = (!info.modes.empty() && info.modes[0].width > 0 && info.modes[0].height > 0 && info.modes[0].fps > 0)
                     ? 1
                     : 0;
  }
  // Reached on the failed checks too, so an opened descriptor is closed on each of these ways out.
  if (own) vdev_close(fd);
  return ok;
}

void restart_video_capture(capture_handle_t* p, const v4l_bridge_info_t& b, volatile int* run) {
  // Too small a size is refused before anything in the handle changes, so the running capture
  // keeps its old settings. As the difference remains, the next pass tries again.
  if (b.width < 100 || b.height < 100) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d restart fail new_w(%d) new_h(%d)\n\r", __FUNCTION__, __LINE__, b.width,
                    b.height);
    std::printf("%s.%d restart fail ************** new_w(%d) new_h(%d)\n\r", __FUNCTION__, __LINE__, b.width, b.height);
    return;
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d restart last_w(%d) ast_h(%d) new_w(%d) new_h(%d)\n\r", __FUNCTION__,
                  __LINE__, p->cap_width, p->cap_height, b.width, b.height);
  // The new geometry and rate are stored before the stop and start, because the set-up in the new
  // task reads them from the handle.
  p->cap_width = b.width;
  p->cap_height = b.height;
  p->frame_width = b.out_width;
  p->frame_height = b.out_height;
  p->fps = b.fps;
  v4l_capture_stop(p);
  SleepInterrupt(5000, 10, run);
  v4l_capture_start(p);
}

}  // namespace

// Returns 0 when the device cannot be opened or queried, or is not a streaming capture device.
// capture_info_pass takes 0 to mean that the device is gone. It locks capture_device_mutex()
// itself.
uint32_t videodev_uid(int devid) {
  bool own = false;
  int fd;
  {
    lock_t g(capture_device_mutex());
    fd = open_or_borrow(devid, &own);
    if (fd <= 0) return 0;
    v4l2_capability cap{};
    int r = vdev_ioctl(fd, VIDIOC_QUERYCAP, &cap);
    // Closed before the result is examined, so a failed query does not leak the descriptor.
    if (own) vdev_close(fd);
    if (r != 0) {
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d VIDIOC_QUERYCAP fail devid(%d) device not found\n\r", __FUNCTION__,
                      __LINE__, devid);
      return 0;
    }
    const uint32_t caps = caps_word(cap);
    if (!(caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) || !(caps & V4L2_CAP_STREAMING)) return 0;
    return uid_of(cap);
  }
}

void fill_plane_list(int kind, int fd, capture_info_t& info) {
  // Cleared before the first query, so a failure leaves an empty list, which capture_dev_get_info
  // turns into valid 0.
  info.modes.clear();
  v4l2_capability cap{};
  if (vdev_ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d qcap fail\n\r", __FUNCTION__, __LINE__);
    return;
  }
  uint32_t type;
  if (cap.device_caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) {
    type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  } else if (cap.capabilities & V4L2_CAP_VIDEO_CAPTURE) {
    type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  } else {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d unknown capabilities[0x%x]\n\r", __FUNCTION__, __LINE__, cap.capabilities);
    return;
  }
  struct key_t {
    uint32_t fourcc;
    uint64_t key;
  };
  // Collects every supported combination first; the duplicates are removed in a second loop below.
  std::vector<key_t> keys;
  for (uint32_t fi = 0;; ++fi) {
    v4l2_fmtdesc fd_desc{};
    fd_desc.index = fi;
    fd_desc.type = type;
    if (vdev_ioctl(fd, VIDIOC_ENUM_FMT, &fd_desc) != 0) break;
    const uint32_t f = fd_desc.pixelformat;
    uint64_t code;
    // A small number for each supported pixel format goes into the low byte of the key. Other
    // formats are skipped.
    if (f == v4l2_fourcc('Y', 'U', 'Y', 'V')) code = 0;
    else if (f == v4l2_fourcc('U', 'Y', 'V', 'Y')) code = 1;
    else if (f == v4l2_fourcc('N', 'V', '1', '2')) code = 2;
    else if (f == v4l2_fourcc('Y', '1', '6', ' ')) code = 3;
    else continue;
    for (uint32_t si = 0;; ++si) {
      v4l2_frmsizeenum fs{};
      fs.index = si;
      fs.pixel_format = f;
      if (vdev_ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) != 0) break;
      // Ranges of sizes are not expanded; only sizes the driver lists one by one are taken.
      if (fs.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
      for (uint32_t ii = 0;; ++ii) {
        v4l2_frmivalenum fi_e{};
        fi_e.index = ii;
        fi_e.pixel_format = f;
        fi_e.width = fs.discrete.width;
        fi_e.height = fs.discrete.height;
        if (vdev_ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &fi_e) != 0) break;
        // A zero numerator would divide by zero in the next step, so it ends the list of
        // intervals.
        if (fi_e.type != V4L2_FRMIVAL_TYPE_DISCRETE || fi_e.discrete.numerator == 0) break;
        // The driver gives seconds per frame, so the rate is the inverse: 1/30 becomes 30. The
        // division drops the fraction, and 1001/30000 becomes 29.
        const uint64_t rate = fi_e.discrete.denominator / fi_e.discrete.numerator;
        if (fs.discrete.width > 1920) continue;
        // Packs width, height, rate and format code from high bits to low. 640x480 at 30 fps in
        // YUYV gives 0x0000028001E01E00: 0x280, 0x01E0, 0x1E and 00. The second loop unpacks it
        // with the same shifts, so both must change together.
        const uint64_t key = static_cast<uint64_t>(fs.discrete.width) << 32 |
                             (static_cast<uint64_t>(fs.discrete.height) & 0xFFFF) << 16 | (rate & 0xFF) << 8 | code;
        keys.push_back({f, key});
      }
    }
  }
  uint64_t last = 0;
  bool have_last = false;
  for (const auto& k : keys) {
    // Drops the format code and keeps size and rate, so YUYV and NV12 at 640x480 and 30 fps
    // compare equal.
    const uint64_t geom = k.key & ~uint64_t{0xFF};
    // Compares with the entry just before, not with the whole list. Equal modes merge only when
    // they follow one another, and the first format met is the one kept.
    if (kind == 0 && have_last && geom == last) continue;
    last = geom;
    have_last = true;
    camera_mode_info_t m{};
    m.fourcc = k.fourcc;
    m.width = static_cast<uint32_t>(k.key >> 32);
    m.height = static_cast<uint32_t>((k.key >> 16) & 0xFFFF);
    m.fps = static_cast<uint32_t>((k.key >> 8) & 0xFF);
    m.key = k.key;
    info.modes.push_back(m);
  }
}

void capture_info_pass(volatile int* run) {
  v4l_bridge_info_t bridge[2]{};
  // -1 means not read successfully; the restart logic below runs only on 0.
  int bridge_ok[2] = {-1, -1};
  // Goes through /dev/video3 to /dev/video20. Devices 3 and 4 are the bridge inputs, kept at index
  // dev - 3, so 0 and 1.
  for (int dev = 3; dev <= 20; ++dev) {
    if (dev == 3 || dev == 4) bridge_ok[dev - 3] = get_bridge_info(dev, bridge[dev - 3]);
    // Tested for each device before the list mutex is taken, so a stop need not wait for the rest
    // of the pass.
    if (run && !*run) return;
    // Taken anew for each device, so readers of the list can get in between two devices.
    std::lock_guard<std::mutex> lg(g_device_list_mutex);
    // Called before the scoped lock below, because it takes capture_device_mutex() on its own.
    const uint32_t uid = videodev_uid(dev);
    if (uid == 0) {
      g_capture_info_list.erase(dev);
      continue;
    }
    capture_info_t info;
    bool got;
    {
      lock_t g(capture_device_mutex());
      got = capture_dev_get_info(dev, info);
    }
    // If the details could not be read although the device answered, an entry from an earlier pass
    // stays as it was.
    if (got) {
      auto it = g_capture_info_list.find(dev);
      if (it == g_capture_info_list.end()) {
        systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d dev(%d) uuid(%d) size(%d)\n\r", __FUNCTION__, __LINE__, dev,
                        static_cast<int>(info.uid), static_cast<int>(info.modes.size()));
      }
      g_capture_info_list[dev] = info;
    }
    if ((dev == 3 || dev == 4) && bridge_ok[dev - 3] == 0) {
      lock_t g(capture_device_mutex());
      capture_handle_t* p = capture_find_handle(dev);
      if (p) {
        const v4l_bridge_info_t& b = bridge[dev - 3];
        p->channel_mask = b.channel_mask;
        // No lock switches to the generated picture, a lock switches back to the device. The
        // capture loop sees the change on its next turn.
        p->vbmp_is_on = b.lock ? 0 : 1;
        // Restarts only for a locked input whose size or rate differs from the handle's. After a
        // successful restart the values agree, so later passes leave the stream alone.
        if (b.lock && (b.width != p->cap_width || b.height != p->cap_height || b.fps != p->fps))
          restart_video_capture(p, b, run);
      }
    }
  }
}

namespace {
void* capture_info_task(void* arg) {
  auto* h = static_cast<info_task_t*>(arg);
  try {
    while (h->run) {
      capture_info_pass(&h->run);
      std::unique_lock<std::mutex> lk(h->mu);
      // True means run was cleared during the wait, and the loop ends at once; false means the
      // pause is over and the next pass is due.
      if (h->cv.wait_for(lk, std::chrono::milliseconds(kInfoPassMs), [h] { return !h->run; })) break;
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d device watch failed\n\r", __FUNCTION__, __LINE__);
  }
  // Needs the list mutex to finish, so whoever waits for this task must not be holding it. The
  // list is emptied so that no devices are reported after the watch has ended.
  std::lock_guard<std::mutex> lg(g_device_list_mutex);
  g_capture_info_list.clear();
  return nullptr;
}
}  // namespace

// One watch at a time: a second start returns -1 and leaves the running one alone. The handle is
// published only after the task exists, so a failed creation leaves no trace.
int start_vcapture_info_task() {
  std::lock_guard<std::mutex> g(g_info_task_mutex);
  if (g_cap_info_task_handle) return -1;
  // run is already 1 when the task begins, or its loop would end immediately.
  auto* h = new info_task_t{1, 0};
  h->task = OS_TaskCreate(4096, "capture_info_task", capture_info_task, 1, h);
  if (!h->task) {
    delete h;
    return -1;
  }
  {
    // capture_get_sensor_info reads the handle under this mutex, not under g_info_task_mutex.
    std::lock_guard<std::mutex> lg(g_device_list_mutex);
    g_cap_info_task_handle = h;
  }
  return 0;
}

// Does nothing when no watch runs. Otherwise it clears the flag, wakes the task, ends it,
// withdraws the handle and then frees it. The delete must stay last, since the task uses the
// handle's mutex, condition and flag until it returns.
void stop_vcapture_info_task() {
  std::lock_guard<std::mutex> g(g_info_task_mutex);
  info_task_t* h = g_cap_info_task_handle;
  if (!h) return;
  {
    std::lock_guard<std::mutex> lk(h->mu);
    h->run = 0;
  }
  h->cv.notify_all();
  // Called without the list mutex, which the task needs for its last step.
  OS_TaskDelete(h->task);
  {
    std::lock_guard<std::mutex> lg(g_device_list_mutex);
    g_cap_info_task_handle = nullptr;
  }
  delete h;
}

int capture_get_sensor_count(int& count) {
  std::lock_guard<std::mutex> lg(g_device_list_mutex);
  // Counts devices whose valid is 0 as well, because the pass stores them too.
  count = static_cast<int>(g_capture_info_list.size());
  return 0;
}

// Translates a sensor index into a device number and copies what the watch last found; the device
// itself is not opened.
int capture_get_sensor_info(int index, sensor_info_t& info) {
  int devid, kind;
  if (index == 0) {
    devid = 3;
    kind = 0;
  } else if (index == 1) {
    devid = 4;
    kind = 0;
  } else if (index == 14) {
    // This index has no device behind it: it reports success and leaves the caller's info
    // unchanged.
    return 0;
  } else {
    // The other indexes map to odd device numbers: 2 gives 5, 3 gives 7 and 9 gives 19.
    devid = 2 * index + 1;
    kind = 1;
  }
  info = sensor_info_t{};
  std::lock_guard<std::mutex> lg(g_device_list_mutex);
  // Without a running watch the answer is 0 with an empty info. With a watch, a device not in the
  // list gives -1, so callers can tell the two apart.
  if (!g_cap_info_task_handle) return 0;
  auto it = g_capture_info_list.find(devid);
  if (it == g_capture_info_list.end()) return -1;
  const capture_info_t& c = it->second;
  info.index = index;
  info.kind = kind;
  info.devid = devid;
  // A device without a usable mode gets its index, kind and number filled in, while valid stays as
  // the reset above left it.
  if (c.valid) {
    info.out_width = c.out_width;
    info.out_height = c.out_height;
    info.channel_mask = c.channel_mask;
    info.uid = c.uid;
    info.valid = c.valid;
    info.mode = c.mode;
    info.modes = c.modes;
  }
  return 0;
}

// Ignores both arguments and always reports success.
int enable_cap_device(int, int) { return 0; }

int pagemap_get_entry(PagemapEntry* entry, int pagemap_fd, unsigned long vaddr) {
  const long page = sysconf(_SC_PAGE_SIZE);
  uint64_t data = 0;
  // The pagemap file has one 8-byte entry per virtual page. With 4096-byte pages, address 0x12345
  // is in page 18, whose entry starts at byte 144.
  const off_t off = static_cast<off_t>(vaddr / static_cast<unsigned long>(page)) * 8;
  size_t got = 0;
  // A read may deliver fewer bytes than asked, so the loop continues from where it stopped. End of
  // file or an error returns 1 and leaves entry untouched.
  while (got < sizeof(data)) {
    ssize_t n = pread(pagemap_fd, reinterpret_cast<uint8_t*>(&data) + got, sizeof(data) - got,
                      off + static_cast<off_t>(got));
    if (n <= 0) return 1;
    got += static_cast<size_t>(n);
  }
  // Bits 0 to 54 hold the page frame number; the flags sit above it, at bits 55 and 61 to 63.
  entry->pfn = data & ((uint64_t{1} << 55) - 1);
  entry->soft_dirty = static_cast<unsigned>((data >> 55) & 1);
  entry->file_page = static_cast<unsigned>((data >> 61) & 1);
  entry->swapped = static_cast<unsigned>((data >> 62) & 1);
  entry->present = static_cast<unsigned>((data >> 63) & 1);
  return 0;
}

// Looks up the page frame in the process's pagemap and adds the offset within the page. Frame
// 0x500 and address 0x12345 with 4096-byte pages give 0x500345. Returns 1 and leaves *paddr alone
// when the entry cannot be read.
int virt_to_phys_user(unsigned long* paddr, int pid, unsigned long vaddr) {
  char path[64];
  // %ju expects a uintmax_t, so the int must be cast to match.
  std::snprintf(path, sizeof(path), "/proc/%ju/pagemap", static_cast<uintmax_t>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  PagemapEntry e{};
  int r = pagemap_get_entry(&e, fd, vaddr);
  ::close(fd);
  if (r != 0) return 1;
  const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGE_SIZE));
  *paddr = static_cast<unsigned long>(e.pfn) * page + (vaddr % page);
  return 0;
}
