// The AI plug-in's cost per frame against the same detector called directly.
//
// Plug-in: libdetrak.so loaded as the media library loads it (dlopen, local
// binding, "hailo_demo_open" by name) with the CPU face network of the
// inference runtime stand-in; 1920x1080 NV12 frames in frame memory go in
// one at a time through its input FIFO and come back annotated. Its cost is
// the CPU of every thread but the bench's main thread (which makes the
// frames and waits) over the frames.
// Direct: the same network file configured on the runtime's device and run
// through its input and output streams on the same picture, already
// converted to the network's 640x640 RGB input (as the plug-in's conversion
// makes it), from the main thread; the process's CPU over the frames. OpenCV
// runs on one thread on both sides.
// The sides alternate in rounds (each after an untimed frame); figures are
// medians of the rounds, the ratio plug-in / direct with min and max.
//
//   detrak_overhead_bench [frames per round = 30] [rounds = 5, at least 5] [network file = face_cpu.hef]
// (the network file in tests/fixtures/detrak; face_net.hef runs the face
// detector network)
#include <dlfcn.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../bench_load.h"
#include "airt/airt.h"
#include "block.h"
#include "framemem.h"
#include "hailo_demo.h"
#include "ipu.h"

namespace {

constexpr int kW = 1920, kH = 1080;
std::string kNet = std::string(UNIT_FIXTURES_DIR) + "/detrak/face_cpu.hef";
const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// The plug-in listens on a fixed UDP port: as root it runs in a private
// network namespace with only loopback up.
bool private_network() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &r) == 0;
  close(s);
  return ok;
}

// The picture: a photograph with a face letterboxed into 1920x1080 when
// Debian's python3-skimage is there, else a grey ramp.
cv::Mat picture(bool* photo) {
  cv::Mat frame(kH, kW, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Mat p = cv::imread(kPhoto, cv::IMREAD_COLOR);
  *photo = !p.empty();
  if (p.empty()) {
    for (int y = 0; y < kH; ++y) frame.row(y).setTo(cv::Scalar(y % 256, (y * 3) % 256, 128));
    return frame;
  }
  cv::Mat scaled;
  cv::resize(p, scaled, cv::Size(kH, kH));
  scaled.copyTo(frame(cv::Rect((kW - kH) / 2, 0, kH, kH)));
  return frame;
}

void frame_release(block_t* b) {
  framemem_free(static_cast<uint32_t>(b->phys_addr));
  BlockRelease(b);
}

// An NV12 block of the picture in frame memory, freed by its own release.
block_t* make_frame(const std::vector<uint8_t>& nv12) {
  framemem_buf_t buf{};
  if (framemem_alloc(nv12.size(), &buf) != 0) return nullptr;
  std::memcpy(buf.virt, nv12.data(), nv12.size());
  block_t* b = block_Alloc(0);
  b->mux_id = 0;
  b->fourcc = ipu_fourcc('N', 'V', '1', '2');
  b->width = kW;
  b->height = kH;
  b->p_buffer = static_cast<uint8_t*>(buf.virt);
  b->phys_addr = buf.phys;
  b->i_buffer = static_cast<int>(nv12.size());
  b->pf_release = frame_release;
  return b;
}

std::vector<uint8_t> to_nv12(const cv::Mat& bgr) {
  cv::Mat i420;
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  const size_t y = static_cast<size_t>(kW) * kH, q = y / 4;
  std::vector<uint8_t> out(y * 3 / 2);
  std::memcpy(out.data(), i420.data, y);
  for (size_t i = 0; i < q; ++i) {
    out[y + 2 * i] = i420.data[y + i];
    out[y + 2 * i + 1] = i420.data[y + q + i];
  }
  return out;
}

// Results seen by the plug-in's callback.
std::vector<yolo_res_t> g_last;
void on_result(void*, int, std::vector<yolo_res_t>& res, block_t*&) { g_last = res; }

struct Plugin {
  hailo_demo_t* d = nullptr;
  block_fifo_t* out = nullptr;
};

Plugin open_plugin() {
  Plugin p;
  void* lib = dlopen(DETRAK_LIB, RTLD_LAZY | RTLD_LOCAL);  // kept for the life of the process
  if (!lib) {
    std::fprintf(stderr, "cannot load %s: %s\n", DETRAK_LIB, dlerror());
    return p;
  }
  auto open = reinterpret_cast<hailo_demo_open_t>(dlsym(lib, HAILO_DEMO_OPEN_SYM));
  if (!open) return p;
  hailo_demo_open_params_t prm{};
  prm.mux = 0;
  prm.ai_confidence = 5.0f;
  prm.draw_rec = 1;
  prm.frame_rate = 25;
  prm.track_frames_until_give_up = 30;
  prm.track_low_detection_conf = 0.5f;
  prm.track_strong_detection_limit = 0.6f;
  prm.track_matching_accuracy = 0.8f;
  prm.class_number = 1;
  prm.ai_class_mask1 = ~0ull;
  prm.model_path = kNet;
  p.d = open(&prm);
  if (!p.d) return p;
  p.d->set_callback(p.d, 0, on_result, nullptr);
  p.out = block_FifoNew();
  p.d->hailo_connect(p.d, 0, p.out);
  return p;
}

// One frame through the plug-in and back; false if it did not come back.
bool plugin_frame(const Plugin& p, const std::vector<uint8_t>& nv12) {
  block_t* b = make_frame(nv12);
  if (!b) return false;
  block_FifoPut(p.d->get_input_fifo(p.d), b);
  block_t* o = block_FifoGetTimeout(p.out, 10000);
  if (!o) return false;
  std::free(o->p_attach);
  block_Release(o);
  return true;
}

// CPU milliseconds per frame of the plug-in's threads (all but this one); -1 on failure.
double plugin_round(const Plugin& p, const std::vector<uint8_t>& nv12, int frames) {
  if (!plugin_frame(p, nv12)) return -1;
  const double p0 = bench_process_cpu(), t0 = bench_thread_cpu();
  for (int i = 0; i < frames; ++i)
    if (!plugin_frame(p, nv12)) return -1;
  const double others = (bench_process_cpu() - p0) - (bench_thread_cpu() - t0);
  return others * 1000.0 / frames;
}

// The detector of the network, configured once, called through the runtime's streams.
struct Direct {
  std::unique_ptr<airt::VDevice> dev;
  std::shared_ptr<airt::ConfiguredNetworkGroup> group;
  std::vector<airt::InputVStream> in;
  std::vector<airt::OutputVStream> out;
  std::vector<float> result;
};

bool open_direct(airt::Hef& hef, Direct* d) {
  airt::VDeviceParams vp;
  airt::init_vdevice_params(&vp);
  auto dev = airt::VDevice::create(vp);
  if (!dev) return false;
  d->dev = dev.release();
  auto cp = d->dev->create_configure_params(hef);
  if (!cp) return false;
  auto groups = d->dev->configure(hef, cp.value());
  if (!groups || groups.value().empty()) return false;
  d->group = groups.value()[0];
  auto ip = d->group->make_input_vstream_params(false, airt::FormatType::UINT8, 10000, 2, "");
  auto op = d->group->make_output_vstream_params(false, airt::FormatType::FLOAT32, 10000, 2, "");
  if (!ip || !op) return false;
  auto in = airt::VStreamsBuilder::create_input_vstreams(*d->group, ip.value());
  auto out = airt::VStreamsBuilder::create_output_vstreams(*d->group, op.value());
  if (!in || !out || in.value().empty() || out.value().empty()) return false;
  d->in = in.release();
  d->out = out.release();
  d->result.resize(d->out[0].get_frame_size() / sizeof(float));
  return true;
}

bool direct_frame(Direct& d, const cv::Mat& rgb) {
  return d.in[0].write(rgb.data, rgb.total() * rgb.elemSize()) == airt::AIRT_SUCCESS &&
         d.out[0].read(d.result.data(), d.result.size() * sizeof(float)) == airt::AIRT_SUCCESS;
}

// CPU milliseconds per frame of the detector called directly; -1 on failure.
double direct_round(Direct& d, const cv::Mat& rgb, int frames) {
  if (!direct_frame(d, rgb)) return -1;
  const double t0 = bench_process_cpu();
  for (int i = 0; i < frames; ++i)
    if (!direct_frame(d, rgb)) return -1;
  return (bench_process_cpu() - t0) * 1000.0 / frames;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
  const int rounds = argc > 2 ? std::max(kBenchMinRounds, std::atoi(argv[2])) : kBenchMinRounds;
  if (argc > 3) kNet = std::string(UNIT_FIXTURES_DIR) + "/detrak/" + argv[3];
  const bool netns = private_network();
  const std::string fm = "detrak_overhead_" + std::to_string(getpid());
  setenv("UNIT_FRAMEMEM", fm.c_str(), 1);
  setenv("UNIT_FRAMEMEM_MB", "512", 1);
  char tmpl[] = "/tmp/detrak_overhead.XXXXXX";
  const char* root = mkdtemp(tmpl);
  if (root) setenv("UNIT_ROOT", root, 1);

  bool photo = false;
  const cv::Mat bgr = picture(&photo);
  const std::vector<uint8_t> nv12 = to_nv12(bgr);
  auto hef = airt::Hef::create(kNet);
  if (!hef) {
    std::fprintf(stderr, "%s: %s\n", kNet.c_str(), airt::status_text(hef.status()));
    return 1;
  }
  const airt::NetworkSpec& spec = hef.value().spec();
  // The network's input as the plug-in makes it: the frame's NV12 back to
  // RGB, squeezed to the input size.
  cv::Mat back(kH * 3 / 2, kW, CV_8UC1, const_cast<uint8_t*>(nv12.data())), rgb_full, rgb;
  cv::cvtColor(back, rgb_full, cv::COLOR_YUV2RGB_NV12);
  cv::resize(rgb_full, rgb, cv::Size(static_cast<int>(spec.width), static_cast<int>(spec.height)));

  cv::setNumThreads(1);
  Direct direct_net;
  if (!open_direct(hef.value(), &direct_net)) {
    std::fprintf(stderr, "the network did not configure\n");
    return 1;
  }
  Plugin p = open_plugin();
  if (!p.d) {
    std::fprintf(stderr, "the plug-in did not open\n");
    framemem_remove();
    return 1;
  }
  std::printf("AI plug-in vs its detector called directly: %s, %dx%d NV12 frames of %s, %d frames per round, %d "
              "rounds%s\n",
              spec.name.c_str(), kW, kH, photo ? "a photograph" : "a grey ramp", frames, rounds,
              netns ? " (private network namespace)" : "");
  bench_print_load("before");
  std::vector<double> plug, direct, ratio;
  bool failed = false;
  for (int r = 0; r < rounds; ++r) {
    double a = -1, b = -1;
    for (int k = 0; k < 2; ++k) {
      if ((r + k) % 2 == 0) a = plugin_round(p, nv12, frames);
      else b = direct_round(direct_net, rgb, frames);
    }
    if (a > 0 && b > 0) {
      plug.push_back(a);
      direct.push_back(b);
      ratio.push_back(a / b);
    } else {
      failed = true;
    }
  }
  std::printf("plug-in (conversion, inference, results, drawing; its threads): %.3f ms CPU per frame, %zu results on the last frame\n",
              bench_median(plug), g_last.size());
  std::printf("detector called directly (the runtime's streams, 640x640 RGB input): %.3f ms CPU per frame, %d boxes\n",
              bench_median(direct), direct_net.result.empty() ? 0 : static_cast<int>(direct_net.result[0]));
  if (failed) std::printf("some rounds FAILED (a frame did not come back or the detector failed) and are left out\n");
  bench_print_ratio("ratio plug-in / direct CPU per frame", ratio);
  bench_print_load("after");
  p.d->hailo_disconnect(p.d, 0);
  p.d->del_callback(p.d, 0);
  p.d->hailo_close(p.d, 0);
  while (block_t* o = block_FifoGetTimeout(p.out, 0)) {
    std::free(o->p_attach);
    block_Release(o);
  }
  block_FifoRelease(p.out);
  framemem_remove();
  if (root) {
    const std::string rm = std::string("rm -rf ") + root;
    if (std::strncmp(root, "/tmp/detrak_overhead.", 21) == 0 && std::system(rm.c_str()) != 0) return 1;
  }
  return 0;
}
