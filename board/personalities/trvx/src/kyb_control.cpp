// KYBControl: receiver, power-up, status, settings and network check.
#include "kyb_control.h"

#include <cstdio>
#include <cstring>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "aux_utils.h"
#include "cfg_records.h"
#include "kyb_json.h"
#include "oslite.h"
#include "os_thread.h"
#include "qbrx_imp.h"
#include "qbxr_cfg.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "trvx/trvx.h"
#include "unit_paths.h"

namespace {

KYBControl* p_trvx = nullptr;

constexpr int KYB_BOARD_VERSION = 117098;  // the board program's version (qbrx_version)
constexpr int KYB_IF_ETH0 = 0;
constexpr int KYB_IF_ETH1 = 3;
constexpr int KYB_BRIDGE_MODE = 129;
constexpr int KYB_SOCKET_RETRY_MS = 50;
constexpr int KYB_RX_WAIT_MS = 100;
constexpr int KYB_OVERLAY_WAIT_MS = 100;
constexpr uint32_t KYB_OVERLAY_SILENCE_MS = 1000;
constexpr int KYB_STATUS_PERIOD_MS = 1000;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

int start_trvx_app(qbrx_imp* core) {
  if (p_trvx) return 0;
  p_trvx = new KYBControl(core);
  p_trvx->start();
  return 0;
}

void stop_trvx_app() {
  if (!p_trvx) return;
  p_trvx->stop();
  delete p_trvx;
  p_trvx = nullptr;
}

KYBControl::KYBControl(qbrx_imp* core)
    : core_(core),
      fifo_output_(block_FifoNew()),
      fifo_overlay_(block_FifoNew()),
      fifo_draw_stan_(block_FifoNew()),
      fifo_draw_hd_(block_FifoNew()),
      fifo_hd_sdi_(block_FifoNew()),
      fifo_analog_(block_FifoNew()),
      overlay_(new KYBOverlay()) {}

KYBControl::~KYBControl() {
  // stop() has joined every thread.
  delete overlay_;
  for (block_fifo_t* f : {fifo_output_, fifo_overlay_, fifo_draw_stan_, fifo_draw_hd_, fifo_hd_sdi_, fifo_analog_})
    block_FifoRelease(f);
}

void KYBControl::set_status(uint8_t bit, bool on) {
  if (on)
    status_flags_.fetch_or(bit);
  else
    status_flags_.fetch_and(static_cast<uint8_t>(~bit));
}

void KYBControl::set_link(uint32_t bit, bool on) {
  if (on)
    link_flags_.fetch_or(bit);
  else
    link_flags_.fetch_and(~bit);
}

int KYBControl::start() {
  systemlog_event(SYSTEMLOG_TRVX_INFO, "%s.%d Start TRVX Application Version(%d)\n\r", __FUNCTION__, __LINE__,
                  KYB_APP_VERSION);
  setNetwork();
  rx_run_.store(1);
  socket_.store(0);
  receiver_ = OS_StartThread("kyb_rx", [this] { getCommands(); });
  return 0;
}

int KYBControl::stop() {
  systemlog_event(SYSTEMLOG_TRVX_INFO, "%s.%d Stop TRVX Application\n\r", __FUNCTION__, __LINE__);
  // The receiver powers up on a request: it ends first, so no power-up can
  // start workers behind the power-down's joins.
  rx_run_.store(0);
  if (receiver_.joinable()) receiver_.join();
  powerDown();
  const int s = socket_.exchange(0);
  if (s > 0) Socket_Close(s);
  return 0;
}

void KYBControl::powerDown() {
  systemlog_event(SYSTEMLOG_TRVX_INFO, "%s.%d KYB power down\n\r", __FUNCTION__, __LINE__);
  power_run_.store(0);
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  // Frames still queued between the stages point into the pools.
  for (block_fifo_t* f : {fifo_output_, fifo_overlay_, fifo_draw_stan_, fifo_draw_hd_, fifo_hd_sdi_, fifo_analog_})
    block_FifoEmpty(f);
  for (auto& p : pools_) {
    if (p) kby_buf_pool_free(p);
    p = nullptr;
  }
}

void KYBControl::powerUp() {
  if (power_run_.load()) return;
  systemlog_event(SYSTEMLOG_TRVX_INFO, "%s.%d KYB power up\n\r", __FUNCTION__, __LINE__);
  loadCFGFile();
  power_run_.store(1);
  link_flags_.store(0);
  overlay_msgs_.store(0);
  input_frames_.store(0);
  third_counter_.store(0);
  for (int i = 0; i < KYB_POOLS; ++i)
    pools_[i] = kby_buf_pool_alloc(KYB_POOL_BUFS, KYB_MAX_W, KYB_MAX_H, i < KYB_POOL_YUYV ? 32 : 16);
  // A thread whose pool is missing does not run (the others do).
  auto start_if = [this](int slot, bool ok, const char* name, auto body) {
    if (ok) {
      workers_[slot] = OS_StartThread(name, body);
      return;
    }
    systemlog_event(SYSTEMLOG_TRVX_ERROR, "%s.%d no buffer pool: %s not started\n\r", "powerUp", __LINE__, name);
  };
  const bool stan = pools_[KYB_OUT_STAN] && pools_[KYB_POOL_YUYV + KYB_OUT_STAN];
  const bool hd = pools_[KYB_OUT_HD] && pools_[KYB_POOL_YUYV + KYB_OUT_HD];
  start_if(KYB_W_OVERLAY, true, "kyb_overlay", [this] { getOverlayCommands(); });
  start_if(KYB_W_INPUT, stan || hd, "kyb_input", [this] { manageInputVideo(); });
  start_if(KYB_W_OUTPUT, stan || hd, "kyb_output", [this] { manageOutputVideo(); });
  start_if(KYB_W_STATUS, true, "kyb_status", [this] { sendKeepAliveMsg(); });
  start_if(KYB_W_HDSDI, hd, "kyb_hdsdi", [this] { transmitHDSDI(); });
  start_if(KYB_W_DRAW_STAN, stan, "kyb_draw_stan", [this] { TXVideo(stan_src_, KYB_OUT_STAN, fifo_draw_stan_); });
  start_if(KYB_W_DRAW_HD, hd, "kyb_draw_hd", [this] { TXVideo(hd_src_, KYB_OUT_HD, fifo_draw_hd_); });
}

int KYBControl::isMsgValid(uint8_t* frame, int length) {
  if (!frame || length < KYB_MIN_FRAME) {
    systemlog_event(SYSTEMLOG_TRVX_ERROR, "%s.%d KYB msg is invalid - short frame(%d)\n", __FUNCTION__, __LINE__,
                    length);
    return 0;
  }
  const uint16_t calc = CalcCrc16kyb(frame, static_cast<size_t>(length - 2));
  const uint16_t got = get16(frame + length - 2);
  const uint16_t sync = get16(frame);
  if (sync != KYB_SYNC) {
    std::fprintf(stderr, "%s.%d KYB msg is invalid - err sync sync(0x%x) cmd->sync(0x%x)\n", __FUNCTION__, __LINE__,
                 KYB_SYNC, sync);
    systemlog_print(SYSTEMLOG_TRVX_ERROR, "%s.%d KYB msg is invalid - err sync\n", __FUNCTION__, __LINE__);
    return 0;
  }
  const uint16_t flen = get16(frame + 3);
  if (calc != got) {
    std::fprintf(stderr,
                 "%s.%d KYB msg is invalid - err checksum calc_checksum(%d) msg_checksum(%d) opcode(%d) length(%d)\n",
                 __FUNCTION__, __LINE__, calc, got, frame[2], flen);
    systemlog_print(SYSTEMLOG_TRVX_ERROR, "%s.%d KYB msg is invalid-err checksum\n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  // The payload size comes from the length field: it must describe a whole
  // frame inside this datagram.
  if (flen < KYB_MIN_FRAME || flen > length) {
    systemlog_event(SYSTEMLOG_TRVX_ERROR, "%s.%d KYB msg is invalid - err length(%d) datagram(%d)\n", __FUNCTION__,
                    __LINE__, flen, length);
    return 0;
  }
  const uint16_t seq = get16(frame + 5);
  std::memcpy(frame, &sync, 2);
  std::memcpy(frame + 3, &flen, 2);
  std::memcpy(frame + 5, &seq, 2);
  last_seq_.store(seq);
  return 1;
}

void KYBControl::handle_datagram(uint8_t* data, int length, uint32_t src_ip, int src_port) {
  if (!isMsgValid(data, length)) return;
  uint16_t flen;
  std::memcpy(&flen, data + 3, 2);
  const int payload = flen - KYB_MIN_FRAME;
  switch (data[2]) {
    case KYB_OP_POWER_UP: {
      {
        std::lock_guard<std::mutex> g(dest_mutex_);
        dest_ip_ = src_ip;
        dest_port_ = static_cast<uint16_t>(src_port);
      }
      if (payload >= 1) unit_id_.store(data[KYB_HEADER]);
      powerUp();
      break;
    }
    case KYB_OP_OVERLAY: {
      if (block_FifoCount(fifo_overlay_) == 0) {
        block_t* b = block_Alloc(payload > 0 ? payload : 1);
        if (!b) break;
        if (payload > 0) std::memcpy(b->p_buffer, data + KYB_HEADER, static_cast<size_t>(payload));
        b->i_buffer = payload;
        block_FifoPut(fifo_overlay_, b);
        overlay_drops_ = 0;
      } else {
        ++overlay_drops_;
        systemlog_print(SYSTEMLOG_TRVX_INFO, "%s.%d ovrelay speed to slow count(%d)!!!\n", __FUNCTION__, __LINE__,
                        overlay_drops_);
      }
      break;
    }
    default:
      break;
  }
}

void KYBControl::getCommands() {
  try {
    std::vector<uint8_t> buf(KYB_RX_BUF);
    systemlog_event(SYSTEMLOG_TRVX_INFO, "%s.%d Start waiting msgs port(%d)!!!\n", __FUNCTION__, __LINE__, KYB_PORT);
    while (rx_run_.load()) {
      if (socket_.load() == 0) {
        const int s = Socket_UDPServer(KYB_PORT);
        if (s <= 0) systemlog_event(SYSTEMLOG_TRVX_ERROR, "%s.%d socket is null\n", __FUNCTION__, __LINE__);
        socket_.store(s > 0 ? s : 0);
        OS_MSleep(KYB_SOCKET_RETRY_MS);
        continue;
      }
      const int s = socket_.load();
      if (Socket_IsRxPacketMS(s, KYB_RX_WAIT_MS) <= 0) continue;
      uint32_t ip = 0;
      int port = 0;
      const int n = Socket_ReceiveFrom(s, buf.data(), KYB_RX_BUF, &ip, &port);
      if (n < 0) continue;
      handle_datagram(buf.data(), n, ip, port);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_TRVX_ERROR, "%s.%d receiver failed\n", __FUNCTION__, __LINE__);
  }
  // The socket stays open: the status thread sends through it until stop has
  // powered down.
  std::fprintf(stderr, "%s.%d end thread\n\r", __FUNCTION__, __LINE__);
}

uint32_t KYBControl::mac_checksum() {
  char mac[64] = {};
  Socket_GetMacAddr("eth0", mac);
  return crc32(0, mac, std::strlen(mac));
}

void KYBControl::updateTemperature() {
  int deg = -1;
  if (!core_ || core_->get_temperture(deg) != 0) deg = -1;
  temperature_.store(static_cast<uint8_t>(deg & 0xFF));
  set_status(KYB_ST_HOT, deg >= KYB_HOT_DEGREES);
}

void KYBControl::build_status(uint8_t f[KYB_STATUS_LEN]) {
  std::memset(f, 0, KYB_STATUS_LEN);
  put16(f, KYB_SYNC);
  f[2] = KYB_OP_STATUS;
  put16(f + 3, KYB_STATUS_LEN);
  f[7] = static_cast<uint8_t>(unit_id_.load());
  put32(f + 8, decimalToBCD(KYB_BOARD_VERSION));
  put32(f + 12, decimalToBCD(KYB_APP_VERSION));
  put32(f + 16, static_cast<uint32_t>(settings_version_));
  put32(f + 20, mac_checksum());
}

void KYBControl::sendKeepAliveMsg() {
  try {
    uint8_t f[KYB_STATUS_LEN];
    build_status(f);
    {
      std::lock_guard<std::mutex> g(dest_mutex_);
      systemlog_event(SYSTEMLOG_TRVX_INFO, "%s.%d Start send status: dst_ip(0x%x) dst_port(%d)\n", __FUNCTION__,
                      __LINE__, dest_ip_, dest_port_);
    }
    while (power_run_.load()) {
      f[26] = static_cast<uint8_t>(link_flags_.load());
      f[27] = input_frames_.load();
      f[29] = third_counter_.load();
      f[30] = overlay_msgs_.load();
      updateTemperature();
      f[24] = temperature_.load();
      f[25] = status_flags_.load();
      put16(f + 5, static_cast<uint16_t>(status_seq_));
      ++status_seq_;
      put16(f + 32, CalcCrc16kyb(f, 32));
      uint32_t ip;
      uint16_t port;
      {
        std::lock_guard<std::mutex> g(dest_mutex_);
        ip = dest_ip_;
        port = dest_port_;
      }
      const int s = socket_.load();
      if (s > 0) Socket_SendTo(s, f, KYB_STATUS_LEN, ip, port);
      // Sleep the period in short steps so that a power-down ends it promptly.
      for (int waited = 0; waited < KYB_STATUS_PERIOD_MS && power_run_.load(); waited += 50) OS_MSleep(50);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_TRVX_ERROR, "%s.%d status thread failed\n", __FUNCTION__, __LINE__);
  }
  std::fprintf(stderr, "%s.%d end thread\n\r", __FUNCTION__, __LINE__);
}

void KYBControl::getOverlayCommands() {
  try {
    bool any = false;
    uint32_t last = 0;
    while (power_run_.load()) {
      block_t* b = block_FifoGetTimeout(fifo_overlay_, KYB_OVERLAY_WAIT_MS);
      if (b) {
        last = OS_GetKHClock();
        any = true;
        if (!(link_flags_.load() & KYB_LINK_OVERLAY))
          systemlog_print(SYSTEMLOG_TRVX_INFO, "%s.%d Start get overlay messages\n", __FUNCTION__, __LINE__);
        set_link(KYB_LINK_OVERLAY, true);
        overlay_msgs_.store(static_cast<uint8_t>(overlay_msgs_.load() + 1));
        set_status(KYB_ST_NO_OVERLAY, false);
        overlay_->saveLastOverlayCommand(b->p_buffer, b->i_buffer);
        block_Release(b);
        continue;
      }
      if (!any || OS_GetKHClock() - last > KYB_OVERLAY_SILENCE_MS) {
        if (link_flags_.load() & KYB_LINK_OVERLAY)
          systemlog_print(SYSTEMLOG_TRVX_ERROR, "%s.%d Overlay messages do not arrive\n", __FUNCTION__, __LINE__);
        set_link(KYB_LINK_OVERLAY, false);
        set_status(KYB_ST_NO_OVERLAY, true);
      }
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_TRVX_ERROR, "%s.%d overlay thread failed\n", __FUNCTION__, __LINE__);
  }
  std::fprintf(stderr, "%s.%d end thread\n\r", __FUNCTION__, __LINE__);
}

void KYBControl::loadCFGFile() {
  const std::string name = "/management/kyb_cfg_" + std::to_string(unit_id_.load()) + ".json";
  systemlog_event(SYSTEMLOG_TRVX_INFO, "%s.%d open cfg file[%s]\n", __FUNCTION__, __LINE__, name.c_str());
  FILE* f = std::fopen(unit_path(name).c_str(), "rb");
  if (!f) {
    systemlog_event(SYSTEMLOG_TRVX_ERROR, "%s.%d KYB cfg cannot open cfg file\n", __FUNCTION__, __LINE__);
    set_status(KYB_ST_NO_CFG, true);
    return;
  }
  std::string text(KYB_CFG_MAX, '\0');
  const size_t n = std::fread(text.data(), 1, KYB_CFG_MAX, f);
  std::fclose(f);
  text.resize(n);
  if (n == 0) {
    systemlog_event(SYSTEMLOG_TRVX_ERROR, "%s.%d Failed to read KYB cfg file\n", __FUNCTION__, __LINE__);
    set_status(KYB_ST_BAD_CFG, true);
    return;
  }
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text.data(), static_cast<int>(text.size())), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) {
    systemlog_event(SYSTEMLOG_TRVX_ERROR, "%s.%d Failed to parse JSON data\n", __FUNCTION__, __LINE__);
    set_status(KYB_ST_BAD_CFG, true);
    return;
  }
  const QJsonObject d = doc.object();
  auto has = [&](const char* k) { return d.contains(k); };
  auto num = [&](const char* k) { return kyb_json_int(d.value(k)); };
  auto txt = [&](const char* k) { return kyb_json_text(d.value(k)); };
  settings_version_ = num("version");
  overlay_port_ = num("overlay_port");
  if (!txt("stan_ip").empty()) stan_ip_ = txt("stan_ip");
  if (num("stan_port") != 0) stan_port_ = num("stan_port");
  if (!txt("sap_ip").empty()) sap_ip_ = txt("sap_ip");
  gige_rx_port_ = num("gige_rx_port");
  gige_rx_ip_ = txt("gige_rx_ip");
  if (has("eth2analog_ip")) analog_ip_ = txt("eth2analog_ip");
  if (has("eth2analog_port")) analog_port_ = num("eth2analog_port");
  if (has("stan_src")) stan_src_ = num("stan_src");
  if (has("hd_src")) hd_src_ = num("hd_src");
  if (has("analog_src")) analog_src_ = num("analog_src");
  // A missing (or non-object) "graphics" passes an empty object.
  overlay_->setOverlayGraphicsParams(d.value("graphics").toObject());
}

void KYBControl::setNetwork() {
  auto* e0 = ex_qbrx_cfg ? ex_qbrx_cfg->at<networking_interface>(SLOT_networking_interface + KYB_IF_ETH0) : nullptr;
  auto* e1 = ex_qbrx_cfg ? ex_qbrx_cfg->at<networking_interface>(SLOT_networking_interface + KYB_IF_ETH1) : nullptr;
  if (!e0 || !e1) {
    systemlog_event(SYSTEMLOG_TRVX_ERROR, "%s.%d no network configuration\n", __FUNCTION__, __LINE__);
    return;
  }
  if (e1->is_enabled != 0 && e0->mode == KYB_BRIDGE_MODE) {
    systemlog_print(SYSTEMLOG_TRVX_INFO, "%s.%d KYB Network BRIDGE OK  \n", __FUNCTION__, __LINE__);
    return;
  }
  e0->is_enabled = 1;
  e0->mode = KYB_BRIDGE_MODE;
  e1->is_enabled = 1;
  e0->Write();
  e1->Write();
  systemlog_print(SYSTEMLOG_TRVX_INFO, "%s.%d reboot after set network as Bridge \n", __FUNCTION__, __LINE__);
  std::printf("%s.%d **********************reboot after set network as Bridge \n", __FUNCTION__, __LINE__);
  std::fflush(stdout);
  OS_Reboot();  // runs "sync" first
}
