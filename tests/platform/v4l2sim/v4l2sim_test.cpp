// Camera device interface: dispatch by file type, the simulated camera's
// V4L2 answers, streaming, stop switch, unplug, bridge and the pattern.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "framemem.h"
#include "unit_test_support.h"
#include "v4l2sim.h"

namespace {

// Drives the simulated camera through the vdev_* calls an application would use, against
// description files that each fixture test writes below its own temporary root. Streaming tests
// follow one path: open, choose a format, Stream::setup to map and queue buffers, then next and
// qbuf in turns, stop, and vdev_close. The counter drawn into a picture is read back from the
// pixels, which ties what is in memory to what the dequeue call reported. The pattern tests skip
// the device and draw straight into vectors.
constexpr uint32_t YUYV = v4l2_fourcc('Y', 'U', 'Y', 'V');
constexpr uint32_t UYVY = v4l2_fourcc('U', 'Y', 'V', 'Y');
constexpr uint32_t NV12 = v4l2_fourcc('N', 'V', '1', '2');
constexpr uint32_t NM12 = v4l2_fourcc('N', 'M', '1', '2');
constexpr uint32_t GREY = v4l2_fourcc('G', 'R', 'E', 'Y');

class V4l2Sim : public ::testing::Test {
 protected:
  // The destructor body runs before the members are destroyed, so the frame memory is removed
  // while the temporary root still exists.
  ~V4l2Sim() override { framemem_remove(); }
  unit_test::TempRoot root;

  // A failed ASSERT here returns only from this helper. The test goes on and then fails at its own
  // open.
  void write_uvc(int dev, std::vector<v4l2sim_mode_t> modes, const std::string& card = "USB Camera") {
    v4l2sim_camera_desc_t d;
    d.driver = "uvcvideo";
    d.card = card;
    d.bus = "usb-test";
    d.modes = std::move(modes);
    ASSERT_EQ(v4l2sim_write_camera(dev, d), 0);
  }
};

// A streaming session over one descriptor.
struct Stream {
  // There is no destructor: whoever fills fd must also call stop and then vdev_close.
  int fd = -1;
  // Every ioctl below sends this value, so it must be settled before setup. Tests that open the
  // descriptor themselves keep the single-planar default.
  uint32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // maps, lens and phys run in parallel, and the position is the buffer index, because setup
  // appends them in index order.
  std::vector<void*> maps;
  std::vector<size_t> lens;
  // Stays 0 for single-planar buffers, which report no physical address here.
  std::vector<uint64_t> phys;

  bool mplane() const { return type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE; }

  // Opens `dev` as a multi-planar capture of width x height in `fcc` and
  // starts streaming with `count` buffers; *planes gets the format's planes.
  void start_mplane(const char* dev, uint32_t width, uint32_t height, uint32_t fcc, int count,
                    uint32_t* planes = nullptr) {
    type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    fd = vdev_open(dev, O_RDWR);
    // Descriptor 0 counts as a failure, which relies on the rule that DescriptorIsNeverZero
    // checks.
    ASSERT_GT(fd, 0);
    v4l2_format f{};
    f.type = type;
    f.fmt.pix_mp.width = width;
    f.fmt.pix_mp.height = height;
    f.fmt.pix_mp.pixelformat = fcc;
    ASSERT_EQ(vdev_ioctl(fd, VIDIOC_S_FMT, &f), 0);
    // The format call writes the plane count back into the structure, so it can be read only after
    // the call.
    if (planes) *planes = f.fmt.pix_mp.num_planes;
    setup(count);
  }

  // Needs fd, type and the format in place. An ASSERT that fails here leaves only this function,
  // so callers wrap the call in ASSERT_NO_FATAL_FAILURE to end the test as well.
  void setup(int count) {
    v4l2_requestbuffers rb{};
    rb.count = static_cast<uint32_t>(count);
    rb.type = type;
    rb.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(vdev_ioctl(fd, VIDIOC_REQBUFS, &rb), 0);
    // REQBUFS writes back the number of buffers granted, which may differ from the number asked
    // for, so the loop uses rb.count and not count.
    for (uint32_t i = 0; i < rb.count; ++i) {
      v4l2_buffer b{};
      v4l2_plane pl[VIDEO_MAX_PLANES]{};
      b.type = type;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (mplane()) {
        b.m.planes = pl;
        // On the way in, length is the room in the plane array; on return it is the number of
        // planes in use, which bounds the sum below.
        b.length = VIDEO_MAX_PLANES;
      }
      ASSERT_EQ(vdev_ioctl(fd, VIDIOC_QUERYBUF, &b), 0);
      size_t len = 0;
      off_t off = 0;
      uint64_t ph = 0;
      if (mplane()) {
        // All planes are mapped as one block that starts at plane 0, so they must lie one after
        // another. For unpadded NM12 at 640x480 that is 307200 + 153600 = 460800 bytes.
        for (uint32_t p = 0; p < b.length; ++p) len += pl[p].length;
        off = pl[0].m.mem_offset;
        // The 64-bit address spans two 32-bit reserved words; memcpy reads it without alignment or
        // aliasing trouble.
        std::memcpy(&ph, &pl[0].reserved[0], sizeof(ph));
      } else {
        len = b.length;
        off = b.m.offset;
      }
      void* m = vdev_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off);
      ASSERT_NE(m, MAP_FAILED);
      maps.push_back(m);
      lens.push_back(len);
      phys.push_back(ph);
      // Buffers are queued before STREAMON, so the camera has somewhere to put its first frame.
      ASSERT_EQ(qbuf(static_cast<int>(i)), 0);
    }
    int t = static_cast<int>(type);
    ASSERT_EQ(vdev_ioctl(fd, VIDIOC_STREAMON, &t), 0);
  }

  // Hands a buffer back to the camera. A caller that keeps what next returned leaves the camera
  // one buffer fewer, and once none is queued no frame can arrive.
  int qbuf(int i) {
    v4l2_buffer b{};
    v4l2_plane pl[VIDEO_MAX_PLANES]{};
    b.type = type;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = static_cast<uint32_t>(i);
    if (mplane()) {
      b.m.planes = pl;
      b.length = VIDEO_MAX_PLANES;
    }
    return vdev_ioctl(fd, VIDIOC_QBUF, &b);
  }

  // Waits for a frame; -1 on time-out. Fills index, timestamp (us).
  int next(int timeout_ms, int64_t* ts_us = nullptr, uint32_t* seq = nullptr) {
    pollfd p{fd, POLLIN, 0};
    // Time-out, poll error and a failed dequeue all end as -1. On success the buffer is the
    // caller's to read until it is passed to qbuf.
    if (vdev_poll(&p, 1, timeout_ms) <= 0) return -1;
    v4l2_buffer b{};
    v4l2_plane pl[VIDEO_MAX_PLANES]{};
    b.type = type;
    b.memory = V4L2_MEMORY_MMAP;
    if (mplane()) {
      b.m.planes = pl;
      b.length = VIDEO_MAX_PLANES;
    }
    if (vdev_ioctl(fd, VIDIOC_DQBUF, &b) != 0) return -1;
    // The cast comes before the multiplication, so a 32-bit tv_sec cannot overflow. 12 s and 345
    // us give 12000345.
    if (ts_us) *ts_us = static_cast<int64_t>(b.timestamp.tv_sec) * 1000000 + b.timestamp.tv_usec;
    if (seq) *seq = b.sequence;
    return static_cast<int>(b.index);
  }

  // Works after the camera is removed too, since the STREAMOFF result is ignored. Streaming ends
  // before the mappings go away, and fd stays open for the caller to close.
  void stop() {
    int t = static_cast<int>(type);
    vdev_ioctl(fd, VIDIOC_STREAMOFF, &t);
    for (size_t i = 0; i < maps.size(); ++i) vdev_munmap(maps[i], lens[i]);
    maps.clear();
  }
};

TEST(V4l2SimDesc, CameraDescriptionsRoundTripAndBadOnesAreRefused) {
  v4l2sim_camera_desc_t d;
  d.driver = "mxc-isi-cap";
  d.card = "Bridge In";
  d.bus = "platform:isi";
  // The code 'Y16 ' ends in a blank, so the text form must keep that blank even though blanks also
  // separate the fields of a mode.
  d.modes = {{YUYV, 1280, 720, 30}, {v4l2_fourcc('Y', '1', '6', ' '), 640, 512, 50}};
  d.stop = true;
  d.picture = "/pics/scene.ppm";
  v4l2sim_camera_desc_t back;
  ASSERT_TRUE(v4l2sim_parse_camera(v4l2sim_format_camera(d), back));
  EXPECT_EQ(back.driver, d.driver);
  EXPECT_EQ(back.card, d.card);
  EXPECT_EQ(back.bus, d.bus);
  EXPECT_TRUE(back.stop);
  EXPECT_EQ(back.picture, d.picture);
  ASSERT_EQ(back.modes.size(), 2u);
  EXPECT_EQ(back.modes[1].fourcc, v4l2_fourcc('Y', '1', '6', ' '));
  EXPECT_EQ(back.modes[1].width, 640);
  EXPECT_EQ(back.modes[1].fps, 50);

  // In order: no equals sign, an unknown key, a size whose width is 0, a mode without a rate, and
  // a stop value that is no switch state.
  const char* bad[] = {"driver uvcvideo\n", "colour = red\n", "mode = YUYV 0x720 30\n", "mode = YUYV 1280x720\n",
                       "stop = maybe\n"};
  for (const char* text : bad) {
    v4l2sim_camera_desc_t out;
    EXPECT_FALSE(v4l2sim_parse_camera(text, out)) << text;
  }
}

TEST_F(V4l2Sim, OpenDecidesByFileType) {
  // Missing file: as an unplugged device.
  errno = 0;
  EXPECT_EQ(vdev_open("/dev/video5", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  // A character device goes to the kernel: /dev/null knows no V4L2 request.
  ::mkdir(root.at("/dev").c_str(), 0755);
  // A link stands in for a device node, which would need privileges to create. The type check
  // therefore has to follow the link to the character device.
  ASSERT_EQ(::symlink("/dev/null", root.at("/dev/video20").c_str()), 0);
  int k = vdev_open("/dev/video20", O_RDWR);
  ASSERT_GT(k, 0);
  EXPECT_FALSE(vdev_is_simulated(k));
  v4l2_capability cap{};
  EXPECT_EQ(vdev_ioctl(k, VIDIOC_QUERYCAP, &cap), -1);
  EXPECT_EQ(errno, ENOTTY);
  vdev_close(k);
  // A regular file is a simulated camera.
  write_uvc(5, {{YUYV, 640, 480, 30}});
  int s = vdev_open("/dev/video5", O_RDWR);
  ASSERT_GT(s, 0);
  EXPECT_TRUE(vdev_is_simulated(s));
  ASSERT_EQ(vdev_ioctl(s, VIDIOC_QUERYCAP, &cap), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(cap.driver), "uvcvideo");
  EXPECT_STREQ(reinterpret_cast<char*>(cap.card), "USB Camera");
  // Compared for equality, so an additional capability bit would fail the test as well.
  EXPECT_EQ(cap.device_caps, static_cast<uint32_t>(V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING));
  vdev_close(s);
  // A file that is no description is refused.
  root.write("/dev/video6", "hello\n");
  EXPECT_EQ(vdev_open("/dev/video6", O_RDWR), -1);
}

TEST_F(V4l2Sim, DescriptorIsNeverZero) {
  write_uvc(5, {{YUYV, 640, 480, 30}});
  // With descriptor 0 closed, the lowest free number is 0 and a plain open would return it.
  // Standard input is put back before the check, so a failure cannot leave the process without it.
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  int fd = vdev_open("/dev/video5", O_RDWR);
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_GT(fd, 0);
  if (fd > 0) vdev_close(fd);
}

TEST_F(V4l2Sim, EnumeratesFormatsSizesAndRates) {
  // Format and size repeat on purpose: the answers must merge duplicates and keep the order of
  // first appearance.
  write_uvc(7, {{YUYV, 1280, 720, 30}, {YUYV, 1280, 720, 15}, {YUYV, 640, 480, 30}, {NV12, 1920, 1080, 25}});
  int fd = vdev_open("/dev/video7", O_RDWR);
  ASSERT_GT(fd, 0);
  std::vector<uint32_t> fmts;
  // The enumeration calls have no count; the first index that is refused marks the end of the
  // list.
  for (uint32_t i = 0;; ++i) {
    v4l2_fmtdesc f{};
    f.index = i;
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (vdev_ioctl(fd, VIDIOC_ENUM_FMT, &f) != 0) break;
    fmts.push_back(f.pixelformat);
  }
  EXPECT_EQ(fmts, (std::vector<uint32_t>{YUYV, NV12}));
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (uint32_t i = 0;; ++i) {
    v4l2_frmsizeenum s{};
    s.index = i;
    s.pixel_format = YUYV;
    if (vdev_ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &s) != 0) break;
    sizes.emplace_back(s.discrete.width, s.discrete.height);
  }
  // The 1280x720 size appears once although two modes have it, and 1920x1080 is absent because it
  // belongs to NV12.
  EXPECT_EQ(sizes, (std::vector<std::pair<uint32_t, uint32_t>>{{1280, 720}, {640, 480}}));
  std::vector<uint32_t> rates;
  for (uint32_t i = 0;; ++i) {
    v4l2_frmivalenum e{};
    e.index = i;
    e.pixel_format = YUYV;
    e.width = 1280;
    e.height = 720;
    if (vdev_ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &e) != 0) break;
    // The driver reports the time per frame, so the rate is the inverse: 1/30 s gives 30.
    rates.push_back(e.discrete.denominator / e.discrete.numerator);
  }
  EXPECT_EQ(rates, (std::vector<uint32_t>{30, 15}));
  // The wrong buffer type is refused, as the kernel does.
  v4l2_fmtdesc f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  EXPECT_EQ(vdev_ioctl(fd, VIDIOC_ENUM_FMT, &f), -1);
  vdev_close(fd);
}

TEST_F(V4l2Sim, OpensOfOneDeviceShareOneCamera) {
  write_uvc(5, {{YUYV, 1280, 720, 30}, {YUYV, 640, 480, 30}});
  int a = vdev_open("/dev/video5", O_RDWR), b = vdev_open("/dev/video5", O_RDWR);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_NE(a, b);
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.width = 640;
  f.fmt.pix.height = 480;
  f.fmt.pix.pixelformat = YUYV;
  // Set through one descriptor and read through the other below, which shows that the format
  // belongs to the camera and not to the open.
  ASSERT_EQ(vdev_ioctl(a, VIDIOC_S_FMT, &f), 0);
  v4l2_format g{};
  g.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(vdev_ioctl(b, VIDIOC_G_FMT, &g), 0);
  EXPECT_EQ(g.fmt.pix.width, 640u);
  EXPECT_EQ(g.fmt.pix.height, 480u);
  // YUYV takes two bytes a pixel, so the size is 614400 bytes.
  EXPECT_EQ(g.fmt.pix.sizeimage, 640u * 480u * 2u);
  // Buffers belong to the descriptor that asked for them.
  v4l2_requestbuffers rb{};
  rb.count = 2;
  rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  rb.memory = V4L2_MEMORY_MMAP;
  ASSERT_EQ(vdev_ioctl(a, VIDIOC_REQBUFS, &rb), 0);
  EXPECT_EQ(vdev_ioctl(b, VIDIOC_REQBUFS, &rb), -1);
  EXPECT_EQ(errno, EBUSY);
  // Closing the owner must release its buffers without a REQBUFS of 0; otherwise the next request
  // would still get EBUSY.
  vdev_close(a);
  EXPECT_EQ(vdev_ioctl(b, VIDIOC_REQBUFS, &rb), 0);
  vdev_close(b);
}

TEST_F(V4l2Sim, StreamsAtTheConfiguredRateWithIncreasingCounters) {
  // The last two modes differ only in rate, so S_PARM has to pick between them once the size is
  // set.
  write_uvc(5, {{YUYV, 1280, 720, 30}, {YUYV, 640, 480, 30}, {YUYV, 640, 480, 10}});
  Stream s;
  s.fd = vdev_open("/dev/video5", O_RDWR);
  ASSERT_GT(s.fd, 0);
  v4l2_format f{};
  f.type = s.type;
  f.fmt.pix.width = 640;
  f.fmt.pix.height = 480;
  f.fmt.pix.pixelformat = YUYV;
  ASSERT_EQ(vdev_ioctl(s.fd, VIDIOC_S_FMT, &f), 0);
  v4l2_streamparm parm{};
  parm.type = s.type;
  parm.parm.capture.timeperframe = {1, 10};
  ASSERT_EQ(vdev_ioctl(s.fd, VIDIOC_S_PARM, &parm), 0);
  // The call writes back the interval it granted, not merely the one that was asked for.
  EXPECT_EQ(parm.parm.capture.timeperframe.denominator, 10u);
  ASSERT_NO_FATAL_FAILURE(s.setup(4));
  uint32_t last_counter = 0;
  int64_t first_ts = 0, last_ts = 0;
  const int frames = 12;
  for (int i = 0; i < frames; ++i) {
    int64_t ts = 0;
    uint32_t seq = 0;
    int idx = s.next(1000, &ts, &seq);
    ASSERT_GE(idx, 0) << "frame " << i;
    const auto* pic = static_cast<const uint8_t*>(s.maps[static_cast<size_t>(idx)]);
    uint32_t counter = 0;
    // Step 2 and a stride of 1280 pick the luma bytes out of YUYV. This must happen before qbuf,
    // after which the camera may overwrite the buffer.
    ASSERT_TRUE(v4l2sim_read_counter(pic, 640, 480, 2, 640 * 2, &counter));
    EXPECT_EQ(counter, seq);
    if (i > 0) {
      // Only growth is required, not steps of one, so a slow test machine may skip frames.
      EXPECT_GT(counter, last_counter);
      EXPECT_GT(ts, last_ts);
    } else {
      first_ts = ts;
    }
    last_counter = counter;
    last_ts = ts;
    ASSERT_EQ(s.qbuf(idx), 0);
  }
  // Frames are stamped with the monotonic clock at their spacing (generous bound).
  const double span_ms = static_cast<double>(last_ts - first_ts) / 1000.0;
  // Twelve frames have 11 gaps of 100 ms, 1100 ms in all, and 550 to 3300 ms is accepted. At 30
  // frames a second the span would be about 367 ms, so an ignored S_PARM fails here.
  EXPECT_GT(span_ms, (frames - 1) * 100.0 * 0.5);
  EXPECT_LT(span_ms, (frames - 1) * 100.0 * 3.0);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Same clock as the stamps: a frame already received cannot lie in the future.
  EXPECT_LE(last_ts, static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
  s.stop();
  vdev_close(s.fd);
}

TEST_F(V4l2Sim, StopSwitchSilencesAndResumes) {
  write_uvc(5, {{YUYV, 320, 240, 30}});
  Stream s;
  s.fd = vdev_open("/dev/video5", O_RDWR);
  ASSERT_GT(s.fd, 0);
  ASSERT_NO_FATAL_FAILURE(s.setup(4));
  int idx = s.next(1000);
  ASSERT_GE(idx, 0);
  s.qbuf(idx);
  ASSERT_EQ(v4l2sim_set_stop(5, true), 0);
  // About nine frame periods, to let the camera notice the switch.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Drain what was filled before the switch was seen.
  while ((idx = s.next(0)) >= 0) s.qbuf(idx);
  // The drain loop queued each buffer again, so the silence cannot come from a lack of free
  // buffers.
  EXPECT_EQ(s.next(500), -1);
  ASSERT_EQ(v4l2sim_set_stop(5, false), 0);
  // Frames return on the same stream, with no new STREAMON.
  idx = s.next(2000);
  EXPECT_GE(idx, 0);
  s.stop();
  vdev_close(s.fd);
}

TEST_F(V4l2Sim, RemovedFileFailsNewOpensAndStopsDelivery) {
  write_uvc(9, {{YUYV, 320, 240, 30}});
  Stream s;
  s.fd = vdev_open("/dev/video9", O_RDWR);
  ASSERT_GT(s.fd, 0);
  ASSERT_NO_FATAL_FAILURE(s.setup(4));
  // This buffer is not queued again here; the loop over all four indexes below takes care of it.
  ASSERT_GE(s.next(1000), 0);
  ASSERT_EQ(v4l2sim_remove_camera(9), 0);
  errno = 0;
  EXPECT_EQ(vdev_open("/dev/video9", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int idx;
  while ((idx = s.next(0)) >= 0) s.qbuf(idx);
  // Some of these may be queued already, so the results are ignored. The point is that free
  // buffers exist and still nothing arrives.
  for (int i = 0; i < 4; ++i) s.qbuf(i);
  EXPECT_EQ(s.next(500), -1);
  v4l2_capability cap{};
  // The descriptor outlives the file but answers as an unplugged device.
  EXPECT_EQ(vdev_ioctl(s.fd, VIDIOC_QUERYCAP, &cap), -1);
  EXPECT_EQ(errno, ENODEV);
  s.stop();
  vdev_close(s.fd);
}

TEST_F(V4l2Sim, MultiPlanarBuffersLiveInFrameMemory) {
  v4l2sim_camera_desc_t d;
  d.driver = "mxc-isi-cap";
  d.card = "mxc-isi-cap";
  d.modes = {{NM12, 640, 480, 30}, {YUYV, 640, 480, 30}};
  ASSERT_EQ(v4l2sim_write_camera(3, d), 0);
  // Each pass opens and closes its own stream, so no buffers of the first format remain when the
  // second is set.
  for (uint32_t fcc : {NM12, YUYV}) {
    Stream s;
    uint32_t planes = 0;
    ASSERT_NO_FATAL_FAILURE(s.start_mplane("/dev/video3", 640, 480, fcc, 3, &planes));
    EXPECT_EQ(planes, fcc == NM12 ? 2u : 1u);
    int idx = s.next(1000);
    ASSERT_GE(idx, 0);
    const uint64_t phys = s.phys[static_cast<size_t>(idx)];
    ASSERT_NE(phys, 0u);
    // The physical address reaches the same picture through frame memory.
    void* via_phys = framemem_phys_to_virt(static_cast<uint32_t>(phys), s.lens[static_cast<size_t>(idx)]);
    // The pointers themselves must match, not just the contents: both routes lead to one mapping.
    EXPECT_EQ(via_phys, s.maps[static_cast<size_t>(idx)]);
    uint32_t counter = 0;
    // NM12 keeps luma bytes side by side in its first plane, while in YUYV luma is every second
    // byte.
    const int step = fcc == NM12 ? 1 : 2;
    EXPECT_TRUE(v4l2sim_read_counter(static_cast<uint8_t*>(via_phys), 640, 480, step, 640 * step, &counter));
    EXPECT_GT(counter, 0u);
    s.stop();
    vdev_close(s.fd);
  }
}

TEST_F(V4l2Sim, BridgeAnswersTheLockRequest) {
  v4l2sim_bridge_desc_t b;
  b.width = 1280;
  b.height = 720;
  b.out_width = 640;
  b.out_height = 360;
  b.fps = 25;
  b.mode = 2;
  // Binary 101, that is inputs 0 and 2; it comes back as word 7.
  b.channel_mask = 0x5;
  b.lock = 1;
  ASSERT_EQ(v4l2sim_write_bridge(1, b), 0);
  int fd = vdev_open("/dev/v4l_bridge1", O_RDWR);
  ASSERT_GT(fd, 0);
  uint8_t ans[VDEV_BRIDGE_INFO_SIZE];
  // The filler makes bytes that the request leaves untouched visible, which the check of byte 99
  // relies on.
  std::memset(ans, 0xEE, sizeof(ans));
  ASSERT_EQ(vdev_ioctl(fd, VDEV_BRIDGE_GET_INFO, ans), 0);
  // Copied into aligned words; word 0 is not checked.
  int32_t w[9];
  std::memcpy(w, ans, sizeof(w));
  EXPECT_EQ(w[1], 1280);
  EXPECT_EQ(w[2], 720);
  EXPECT_EQ(w[3], 640);
  EXPECT_EQ(w[4], 360);
  EXPECT_EQ(w[5], 25);
  EXPECT_EQ(w[6], 2);
  EXPECT_EQ(w[7], 5);
  EXPECT_EQ(w[8], 1);
  EXPECT_EQ(ans[99], 0);  // the whole 100 bytes are written
  EXPECT_EQ(vdev_ioctl(fd, VIDIOC_QUERYCAP, ans), -1);
  vdev_close(fd);
  // The request number is made of its parts: read and write 0xC0000000, size 100 as 0x64, 'I' as
  // 0x49 and number 2. Changing the size of the answer would change the number.
  EXPECT_EQ(0xC0644902ul, static_cast<unsigned long>(_IOWR('I', 2, uint8_t[100])));
}

// Behind a bridge in mode 2 camera 3 sends the inputs of the bridge's mask
// line by line as row records; each input's rows put together give a whole
// picture of the pattern. A bridge in another mode leaves the plain picture.
TEST_F(V4l2Sim, MultiplexingBridgeSendsItsInputsAsRowRecords) {
  v4l2sim_camera_desc_t d;
  d.driver = "mxc-isi-cap";
  d.card = "mxc-isi-cap";
  d.modes = {{YUYV, 720, 576, 25}};
  ASSERT_EQ(v4l2sim_write_camera(3, d), 0);
  v4l2sim_bridge_desc_t b;
  b.width = b.out_width = 720;
  b.height = b.out_height = 576;
  b.fps = 25;
  b.mode = 2;
  b.lock = 1;
  // Binary 1001, so only inputs 0 and 3 may appear in the records below.
  b.channel_mask = 0x9;
  ASSERT_EQ(v4l2sim_write_bridge(0, b), 0);
  // The first 8 bytes of a record are its header. The rest is one picture row and also the stride
  // of the rebuilt picture.
  constexpr int kRowData = V4L2SIM_MUX_ROW_BYTES - 8;
  Stream s;
  ASSERT_NO_FATAL_FAILURE(s.start_mplane("/dev/video3", 720, 576, YUYV, 4));
  // Per input: the picture put together and the rows seen since its line 1 of field 0.
  std::vector<uint8_t> pic[4];
  int rows_seen[4] = {};
  int whole[4] = {};
  std::vector<uint32_t> counters;
  int other = 0;
  // Ends after two whole pictures of input 3; the limit of 200 buffers keeps a broken stream from
  // looping for ever.
  for (int n = 0; n < 200 && whole[3] < 2; ++n) {
    const int idx = s.next(2000);
    ASSERT_GE(idx, 0);
    const uint8_t* buf = static_cast<const uint8_t*>(s.maps[static_cast<size_t>(idx)]);
    // A buffer holds 288 records and a picture has 576 rows, so one input's picture spans at least
    // two buffers, which is why the state lives outside this loop.
    for (int r = 0; r < 576 / 2; ++r) {
      const uint8_t* rec = buf + static_cast<size_t>(r) * V4L2SIM_MUX_ROW_BYTES;
      uint64_t hdr = 0;
      // The header is little-endian: going from byte 7 down leaves byte 0 in the lowest bits.
      for (int i = 7; i >= 0; --i) hdr = hdr << 8 | rec[i];
      const int field = static_cast<int>(hdr & 1);
      const int ch = static_cast<int>((hdr >> 32) & 0xF);
      const int line = static_cast<int>(((hdr >> 40) & 0xF) | (((hdr >> 16) & 0xF) << 4) | (((hdr >> 24) & 0xF) << 8));
      if (ch != 0 && ch != 3) {
        ++other;
        continue;
      }
      ASSERT_GE(line, 1);
      ASSERT_LE(line, 288);
      if (line == 1 && field == 0) {
        // The first row of a new picture closes the previous one, which counts as whole only if
        // all 576 rows arrived.
        if (rows_seen[ch] == 576) {
          ++whole[ch];
          uint32_t counter = 0;
          EXPECT_TRUE(v4l2sim_read_counter(pic[ch].data(), 720, 576, 2, kRowData, &counter)) << "input " << ch;
          if (ch == 3) counters.push_back(counter);
        }
        pic[ch].assign(static_cast<size_t>(kRowData) * 576, 0);
        rows_seen[ch] = 0;
      }
      if (pic[ch].empty()) continue;  // joined in the middle of a picture
      std::memcpy(pic[ch].data() + static_cast<size_t>((line - 1) * 2 + field) * kRowData, rec + 8, kRowData);
      ++rows_seen[ch];
    }
    ASSERT_EQ(s.qbuf(idx), 0);
  }
  EXPECT_EQ(other, 0);  // inputs outside the mask send nothing
  EXPECT_GE(whole[0], 1);
  // An ASSERT, because the next line reads both entries.
  ASSERT_GE(counters.size(), 2u);
  EXPECT_GT(counters[1], counters[0]);
  s.stop();
  vdev_close(s.fd);

  // Mode 0: one plain picture a buffer again.
  b.mode = 0;
  // Written once the first stream is closed; the new stream must then start with the plain layout.
  ASSERT_EQ(v4l2sim_write_bridge(0, b), 0);
  Stream p;
  ASSERT_NO_FATAL_FAILURE(p.start_mplane("/dev/video3", 720, 576, YUYV, 3));
  const int idx = p.next(2000);
  ASSERT_GE(idx, 0);
  uint32_t counter = 0;
  EXPECT_TRUE(v4l2sim_read_counter(static_cast<uint8_t*>(p.maps[static_cast<size_t>(idx)]), 720, 576, 2, 1440, &counter));
  p.stop();
  vdev_close(p.fd);
}

TEST(V4l2SimPattern, CounterStripDecodesInEveryFormat) {
  struct fmt_case {
    uint32_t fourcc;
    int step;  // bytes between luma samples
    int offset;  // first luma byte
  };
  const fmt_case formats[] = {{YUYV, 2, 0}, {UYVY, 2, 1}, {NV12, 1, 0}, {GREY, 1, 0}};
  // Covers no bits, the lowest bit, a mixed value, both end bits and all bits, so a lost or
  // swapped bit shows up.
  const uint32_t counters[] = {0u, 1u, 12345u, 0x80000001u, 0xFFFFFFFFu};
  for (const auto& f : formats) {
    for (int w : {320, 1280}) {
      const int h = w * 9 / 16;
      v4l2sim_pattern pat(f.fourcc, w, h);
      ASSERT_TRUE(pat.ok());
      std::vector<uint8_t> pic(pat.bytes());
      for (uint32_t c : counters) {
        pat.draw(pic.data(), c);
        uint32_t got = 0;
        // The pointer starts at the first luma byte, so the reader needs only step and stride and
        // no knowledge of the format.
        ASSERT_TRUE(v4l2sim_read_counter(pic.data() + f.offset, w, h, f.step, w * f.step, &got));
        EXPECT_EQ(got, c) << "fourcc " << std::hex << f.fourcc << " width " << std::dec << w;
      }
    }
  }
  // The picture moves from frame to frame.
  v4l2sim_pattern pat(YUYV, 320, 240);
  std::vector<uint8_t> a(pat.bytes()), b(pat.bytes());
  pat.draw(a.data(), 10);
  pat.draw(b.data(), 11);
  // Compares rows 60 to 179 of 240, so a changed counter strip at the bottom cannot pass for
  // movement.
  EXPECT_NE(std::memcmp(a.data() + 320 * 2 * 60, b.data() + 320 * 2 * 60, 320 * 2 * 120), 0);
}

TEST(V4l2SimPattern, EachFrameIsThePreviousScrolledDownAcrossTheWrap) {
  // Between the digits (top rows) and the counter strip (bottom rows), row y
  // of frame c + 1 is row y - V4L2SIM_SCROLL_ROWS of frame c, wherever the
  // base picture's seam falls: every offset of one full turn is checked.
  constexpr int w = 320, h = 180, top = 40, bottom = 160, s = V4L2SIM_SCROLL_ROWS;
  for (uint32_t fourcc : {YUYV, NV12}) {
    SCOPED_TRACE(fourcc == YUYV ? "YUYV" : "NV12");
    v4l2sim_pattern pat(fourcc, w, h);
    ASSERT_TRUE(pat.ok());
    const size_t row = fourcc == YUYV ? w * 2 : w;
    std::vector<uint8_t> a(pat.bytes()), b(pat.bytes());
    for (uint32_t c = 0; c <= h / s; ++c) {
      SCOPED_TRACE(c);
      pat.draw(a.data(), c);
      pat.draw(b.data(), c + 1);
      // The length stops s rows short, so the range in b ends exactly at row bottom and never
      // touches the strip.
      ASSERT_EQ(std::memcmp(b.data() + row * (top + s), a.data() + row * top, row * (bottom - top - s)), 0);
      if (fourcc == NV12) {
        // NV12 chroma follows the h luma rows with the same row length but half as many rows, so
        // luma row 40 matches chroma row 20. The halved offsets are whole rows only while the
        // scroll step is even.
        const uint8_t* ca = a.data() + row * h;
        const uint8_t* cb = b.data() + row * h;
        ASSERT_EQ(std::memcmp(cb + row * (top + s) / 2, ca + row * top / 2, row * (bottom - top - s) / 2), 0);
      }
    }
  }
  // The base picture is the camera's memory, in a mapping named for it.
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  // Created between the two snapshots of the memory map, so the difference in count is due to this
  // object alone.
  v4l2sim_pattern pat(YUYV, w, h);
  std::ifstream maps2("/proc/self/maps");
  const std::string text2((std::istreambuf_iterator<char>(maps2)), std::istreambuf_iterator<char>());
  const std::string name = std::string("/memfd:") + V4L2SIM_PATTERN_NAME;
  size_t before = 0, after = 0;
  // Moving on by one character after a hit keeps find from returning the same place again.
  for (size_t at = 0; (at = text.find(name, at)) != std::string::npos; ++at) ++before;
  for (size_t at = 0; (at = text2.find(name, at)) != std::string::npos; ++at) ++after;
  EXPECT_EQ(after, before + 1);
}


// A binary PPM whose left half is black and right half white, below the root.
std::string write_halves_ppm(const unit_test::TempRoot& root, const std::string& abs, int w, int h, bool swap) {
  // The header carries a comment line, which the reader has to skip. With swap set, the left half
  // is white instead.
  std::string data = "P6\n# test picture\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) data.append(3, static_cast<char>(((x < w / 2) != swap) ? 0 : 255));
  root.write(abs, data);
  // Returns the real path, as set_picture needs; a camera description names the picture by its
  // path below the root.
  return root.at(abs);
}

TEST(V4l2SimPattern, StillPictureIsShownScaledWithTheCounterAndBadFilesKeepThePattern) {
  unit_test::TempRoot root;
  const std::string good = write_halves_ppm(root, "/pics/halves.ppm", 64, 36, false);
  struct fmt_case {
    uint32_t fourcc;
    int step;
    int offset;
  };
  for (const fmt_case& f : {fmt_case{YUYV, 2, 0}, fmt_case{UYVY, 2, 1}, fmt_case{NV12, 1, 0}}) {
    v4l2sim_pattern pat(f.fourcc, 320, 180);
    ASSERT_TRUE(pat.set_picture(good));
    EXPECT_TRUE(pat.still());
    std::vector<uint8_t> a(pat.bytes()), b(pat.bytes());
    pat.draw(a.data(), 7);
    pat.draw(b.data(), 8);
    auto luma = [&](const std::vector<uint8_t>& pic, int x, int y) {
      return pic[static_cast<size_t>(f.offset) + static_cast<size_t>(y) * 320 * static_cast<size_t>(f.step) +
                 static_cast<size_t>(x) * static_cast<size_t>(f.step)];
    };
    // Scaled to the frame: black left, white right, in studio range.
    EXPECT_EQ(luma(a, 40, 90), 16) << std::hex << f.fourcc;
    EXPECT_EQ(luma(a, 280, 90), 235) << std::hex << f.fourcc;
    // Still: the rows above the strip do not change between frames.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), 320 * static_cast<size_t>(f.step) * 150), 0);
    uint32_t got = 0;
    // The strip is still drawn over a still picture, and it is read from the second drawing, hence
    // 8.
    ASSERT_TRUE(v4l2sim_read_counter(b.data() + f.offset, 320, 180, f.step, 320 * f.step, &got));
    EXPECT_EQ(got, 8u);
    // An empty path goes back to the moving pattern.
    ASSERT_TRUE(pat.set_picture(""));
    EXPECT_FALSE(pat.still());
  }
  // Files that are not an 8-bit binary PPM are refused and the pattern stays.
  const std::string header_only = "P6\n4 4\n255\n";
  const struct {
    const char* name;
    std::string content;
  } bad[] = {
      {"ascii.ppm", "P3\n1 1\n255\n0 0 0\n"},
      {"truncated.ppm", header_only + std::string(10, '\0')},
      {"deep.ppm", "P6\n1 1\n65535\n" + std::string(6, '\0')},
      {"huge.ppm", "P6\n999999 1\n255\n"},
      {"empty.ppm", ""},
  };
  // One object takes all the bad files in turn, so a refusal must not leave it half changed.
  v4l2sim_pattern pat(YUYV, 320, 180);
  for (const auto& c : bad) {
    root.write(std::string("/pics/") + c.name, c.content);
    EXPECT_FALSE(pat.set_picture(root.at(std::string("/pics/") + c.name))) << c.name;
    EXPECT_FALSE(pat.still()) << c.name;
  }
  EXPECT_FALSE(pat.set_picture(root.at("/pics/missing.ppm")));
}

TEST_F(V4l2Sim, CameraShowsItsPictureAndFollowsAChangedDescription) {
  write_halves_ppm(root, "/pics/a.ppm", 32, 24, false);
  // The mirror image of the first picture, so the left side alone tells them apart: 16 or 235.
  write_halves_ppm(root, "/pics/b.ppm", 32, 24, true);
  v4l2sim_camera_desc_t d;
  d.modes = {{YUYV, 320, 240, 30}};
  d.picture = "/pics/a.ppm";
  ASSERT_EQ(v4l2sim_write_camera(5, d), 0);
  Stream s;
  s.fd = vdev_open("/dev/video5", O_RDWR);
  ASSERT_GT(s.fd, 0);
  ASSERT_NO_FATAL_FAILURE(s.setup(4));
  // Luma at the left quarter of a frame; -1 when no frame came.
  auto left_luma = [&]() {
    int idx = s.next(2000);
    if (idx < 0) return -1;
    // Row 120, pixel 80, at two bytes a pixel. The first byte of a YUYV pair is luma.
    int v = static_cast<const uint8_t*>(s.maps[static_cast<size_t>(idx)])[120 * 320 * 2 + 80 * 2];
    s.qbuf(idx);
    return v;
  };
  EXPECT_EQ(left_luma(), 16);
  d.picture = "/pics/b.ppm";
  ASSERT_EQ(v4l2sim_write_camera(5, d), 0);
  bool changed = false;
  // Buffers filled before the change may still show the old picture, so up to 120 frames, about 4
  // seconds at 30 a second, are allowed.
  for (int i = 0; i < 120 && !changed; ++i) changed = left_luma() == 235;
  EXPECT_TRUE(changed);
  // Every buffer shows the new picture from then on, not only the one that
  // happened to be drawn first.
  for (int i = 0; i < 8; ++i) {
    // Eight frames are two rounds of the four buffers requested.
    EXPECT_EQ(left_luma(), 235) << "frame " << i << " after the change";
  }
  s.stop();
  vdev_close(s.fd);
}

}  // namespace
