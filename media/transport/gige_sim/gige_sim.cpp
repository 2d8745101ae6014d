// GigE camera simulator output element (see include/gige_sim/gige_sim.h).
#include "gige_sim/gige_sim.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <thread>

#include "gigesim.h"
#include "ipu.h"
#include "os_thread.h"
#include "systemlog.h"

struct system_imp_t {
  block_fifo_t* input = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t fourcc = 0;
  std::thread task;
  std::atomic<int32_t> run{0};
  gigesim_camera* camera = nullptr;
  int32_t serial_no = 0;
  int32_t no_control = 0;
  std::string dest_ip;
  int32_t dest_port = 0;
  int32_t packet_size = 0;
  std::atomic<uint64_t> handed{0};
};

namespace {

constexpr uint32_t fcc(char a, char b, char c, char d) { return ipu_fourcc(a, b, c, d); }

struct target_row {
  uint32_t pixel_format;
  gige_sim_target_t target;
};
constexpr target_row kTargets[] = {
    {0x01080001u, {fcc('G', 'R', 'E', 'Y'), 1}}, {0x01100007u, {fcc('Y', '1', '6', ' '), 2}},
    {0x02100018u, {fcc('Y', 'U', 'Y', 'V'), 2}}, {0x02100019u, {fcc('Y', 'V', 'Y', 'U'), 2}},
    {0x0210002Au, {fcc('V', 'Y', 'U', 'Y'), 2}}, {0x02180014u, {fcc('R', 'G', 'B', '3'), 3}},
    {0x02180015u, {fcc('B', 'G', 'R', '3'), 3}},
};
constexpr const char* kFormats[] = {"YUV422_8_UYVY", "Mono8", "Mono16", "RGB8", "BGR8"};

void MyFormatChangedCallback(void*) { std::printf("%s.%d \n\r", __FUNCTION__, __LINE__); }

void setup_no_comtrol(system_imp_t* s) {
  gigesim_camera* c = s->camera;
  c->setStaticAddress(GIGE_SIM_STATIC_IP, GIGE_SIM_STATIC_MASK, GIGE_SIM_STATIC_GW);
  in_addr a{};
  inet_pton(AF_INET, s->dest_ip.c_str(), &a);
  c->writeRegister(GIGESIM_REG_SC_PACKET_SIZE, htonl(static_cast<uint32_t>(s->packet_size)));
  c->writeRegister(GIGESIM_REG_SC_DEST_ADDR, a.s_addr);
  c->writeRegister(GIGESIM_REG_SC_PORT, htonl(static_cast<uint32_t>(s->dest_port)));
  c->writeRegister(GIGESIM_REG_ACQUISITION_REQUEST, 1);
  c->writeRegister(GIGESIM_REG_CONTROL_TAKEN, 1);
}

int setup_camera(system_imp_t* s) {
  s->camera = createCamera();
  gigesim_camera* c = s->camera;
  if (!c) {
    std::printf("%s.%d ERROR createCamera() Fail \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  c->addCategory("SampleCategory", "Root");
  c->addFeature("SampleCategory", "FrameInterval", GIGESIM_FEATURE_FLOAT);
  c->setFeatureDescription("FrameInterval", "Interval between frames in ms");
  c->setFloatValue("FrameInterval", 33.0);
  c->setFloatRange("FrameInterval", 1.0, 10000.0);
  for (const char* f : kFormats) c->addPixelFormat(f);
  c->setPixelFormat("YUV422_8_UYVY");
  c->setIntRange("Width", 320, 1920, 16);
  c->setIntRange("Height", 240, 1080, 16);
  c->setIntValue("Width", s->width);
  c->setIntValue("Height", s->height);
  c->setImageSize(s->width, s->height);
  c->setTimestampTick(0, 0);
  const std::string serial = std::to_string(s->serial_no);
  c->setDeviceIdentity(GIGE_SIM_VENDOR, GIGE_SIM_MODEL, GIGE_SIM_VERSION, "", serial.c_str());
  c->setMacAddress(GIGE_SIM_MAC);
  const int n = c->getInterfaceCount();
  for (int i = 0; i < n; i++) {
    std::string name;
    gigesim_if_info info{};
    c->getInterfaceName(i, name);
    c->getInterfaceInfo(i, info);
    if (i == 0) c->selectInterface(name.c_str());
    std::printf("Interface %d: (%s) ip(0x%x),mask(0x%x),gw(0x%x) speed(%d)\n", i, name.c_str(), info.ip, info.mask,
                info.gw, info.speed);
  }
  if (s->no_control) setup_no_comtrol(s);
  c->setFormatChangedCallback(MyFormatChangedCallback, s);
  std::printf("%s.%d *********** success\n\r", __FUNCTION__, __LINE__);
  return 0;
}

bool convertible(uint32_t f) {
  for (uint32_t c : {fcc('Y', 'U', 'Y', 'V'), fcc('U', 'Y', 'V', 'Y'), fcc('Y', 'V', 'Y', 'U'), fcc('V', 'Y', 'U', 'Y'),
                     fcc('R', 'G', 'B', '3'), fcc('N', 'V', '1', '2')})
    if (f == c) return true;
  return false;
}

// The frame in the camera's format in `conv`; false when it cannot be made.
bool conv_block(void* g2d, block_t* in, ipu_buff_t* conv, const gige_sim_target_t& t, int w, int h) {
  if (!g2d || !conv || in->phys_addr == 0 || in->phys_addr > UINT32_MAX) return false;
  ipu_dim_t sd{in->fourcc, static_cast<uint32_t>(in->width), static_cast<uint32_t>(in->height), 0, 0,
               static_cast<uint32_t>(in->width), static_cast<uint32_t>(in->height)};
  ipu_dim_t dd{t.fourcc, static_cast<uint32_t>(w), static_cast<uint32_t>(h), 0, 0, static_cast<uint32_t>(w),
               static_cast<uint32_t>(h)};
  return ipu_resize(g2d, static_cast<uint32_t>(in->phys_addr), &sd, conv->buf_paddr, &dd, 0) == 0;
}

void gige_sim_task(system_imp_t* s) {
  std::printf("%s.%d start gige sim ... \n\r", __FUNCTION__, __LINE__);
  void* g2d = nullptr;
  ipu_buff_t* conv = nullptr;
  try {
    while (s->run) {
      block_t* b = block_FifoGetTimeout(s->input, GIGE_SIM_TAKE_MS);
      if (!b) continue;
      if (!g2d) g2d = ipu_open();
      if (b->fourcc == fcc('Y', '1', '6', ' ')) b->fourcc = fcc('U', 'Y', 'V', 'Y');
      if (!s->camera) {
        s->width = b->width;
        s->height = b->height;
        s->fourcc = b->fourcc;
        if (setup_camera(s) != 0) {
          std::printf("%s.%d Error setup sim camera fail  \n\r", __FUNCTION__, __LINE__);
          block_Release(b);
          break;
        }
      }
      gigesim_camera* c = s->camera;
      if (c->prepareNextFrame() != 0) {
        block_Release(b);
        continue;
      }
      const int w = c->getWidth();
      const int h = c->getHeight();
      if (b->width != w || b->height != h) {
        releaseCamera(s->camera);
        std::printf("%s.%d Input change was w(%d),h(%d) new w(%d),h(%d)\n\r", __FUNCTION__, __LINE__, w, h, b->width,
                    b->height);
        block_Release(b);
        continue;
      }
      const void* frame = b->p_buffer;
      if (convertible(b->fourcc)) {
        const gige_sim_target_t t = gige_sim_target(c->getPixelFormat());
        const int64_t need = int64_t{w} * h * t.bytes_per_pixel;
        // A frame larger than the buffer (RGB at full size) gets a larger one.
        if (!conv || conv->buf_size < need) {
          if (conv) ipu_free(conv);
          conv = ipu_alloc(static_cast<int>(std::max<int64_t>(GIGE_SIM_CONV_BYTES, need)), 0);
        }
        if (!conv_block(g2d, b, conv, t, w, h)) {
          std::printf("%s.%d ERROR Convert \n\r", __FUNCTION__, __LINE__);
          block_Release(b);
          continue;
        }
        frame = conv->buf_vaddr;
      }
      if (frame && c->sendFrame(frame) == 0) s->handed++;
      block_Release(b);
    }
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d feed task ended: %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
  releaseCamera(s->camera);
  if (conv) ipu_free(conv);
  if (g2d) ipu_close(g2d);
}

int op_start(gige_sim_t* t) {
  system_imp_t* s = t->p_sys;
  s->run = 1;
  if (!s->task.joinable()) s->task = OS_StartThread("gige_sim", gige_sim_task, s);
  return 0;
}

void op_stop(gige_sim_t* t) {
  system_imp_t* s = t->p_sys;
  s->run = 0;
  if (s->task.joinable()) s->task.join();
}

void op_close(gige_sim_t*& t) {
  if (!t) return;
  op_stop(t);
  delete t->p_sys;
  delete t;
  t = nullptr;
  std::printf("%s.%d \n\r", __FUNCTION__, __LINE__);
}

int op_is_running(gige_sim_t* t) { return t ? t->p_sys->run.load() : 0; }
block_fifo_t* op_get_input_fifo(gige_sim_t* t) { return t ? t->p_sys->input : nullptr; }

const gige_sim_t kOps = {op_start, op_stop, op_close, op_is_running, op_get_input_fifo, nullptr};

}  // namespace

gige_sim_target_t gige_sim_target(uint32_t pixel_format) {
  for (const target_row& r : kTargets)
    if (r.pixel_format == pixel_format) return r.target;
  return {fcc('U', 'Y', 'V', 'Y'), 2};
}

gige_sim_t* gige_sim_open(gige_sim_open_t* p) {
  auto* t = new (std::nothrow) gige_sim_t(kOps);
  auto* s = new (std::nothrow) system_imp_t;
  if (!t || !s) {
    delete t;
    delete s;
    return nullptr;
  }
  if (p) {
    s->input = p->input;
    s->width = p->width;
    s->height = p->height;
    s->no_control = p->no_control;
    s->dest_ip.assign(p->dest_ip, strnlen(p->dest_ip, sizeof p->dest_ip));
    s->dest_port = p->dest_port;
    s->packet_size = p->packet_size < GIGE_SIM_MIN_PACKET ? GIGE_SIM_DEFAULT_PACKET : p->packet_size;
  }
  t->p_sys = s;
  return t;
}

uint64_t gige_sim_frames_handed(gige_sim_t* t) { return t ? t->p_sys->handed.load() : 0; }
