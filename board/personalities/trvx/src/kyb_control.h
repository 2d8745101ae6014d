// KYBControl: the KYB command receiver, power-up and its worker threads, the
// status frame, the per-unit settings file and the network check.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "block.h"
#include "kyb_overlay.h"
#include "kyb_shared.h"

class qbrx_imp;

// Wire constants of the KYB protocol.
constexpr uint16_t KYB_SYNC = 0xA5A5;
constexpr uint8_t KYB_OP_POWER_UP = 0x11;
constexpr uint8_t KYB_OP_OVERLAY = 0x12;
constexpr uint8_t KYB_OP_STATUS = 0x21;
constexpr int KYB_HEADER = 7;           // sync, opcode, length, sequence
constexpr int KYB_MIN_FRAME = 9;        // header and CRC
constexpr int KYB_STATUS_LEN = 34;
constexpr int KYB_PORT = 8999;
constexpr int KYB_RX_BUF = 8192;
constexpr int KYB_CFG_MAX = 4096;
constexpr int KYB_APP_VERSION = 1011;
constexpr int KYB_HOT_DEGREES = 80;

// Status flag bits (status byte 25) and link flag bits (status byte 26).
constexpr uint8_t KYB_ST_HOT = 0x01;
constexpr uint8_t KYB_ST_NO_VIDEO = 0x04;
constexpr uint8_t KYB_ST_NO_OVERLAY = 0x08;
constexpr uint8_t KYB_ST_NO_CFG = 0x10;
constexpr uint8_t KYB_ST_BAD_CFG = 0x20;
constexpr uint32_t KYB_LINK_OVERLAY = 0x01;
constexpr uint32_t KYB_LINK_VIDEO = 0x02;

// Output ids and pools.
constexpr int KYB_OUT_STAN = 0;
constexpr int KYB_OUT_HD = 1;
constexpr int KYB_OUT_ANALOG = 2;
constexpr int KYB_POOL_YUYV = 3;
constexpr int KYB_POOLS = 6;
constexpr int KYB_POOL_BUFS = 4;
constexpr int KYB_MAX_W = 1920;
constexpr int KYB_MAX_H = 1080;

// Worker thread slots, in start order.
enum kyb_worker : int {
  KYB_W_OVERLAY = 0,
  KYB_W_INPUT,
  KYB_W_OUTPUT,
  KYB_W_STATUS,
  KYB_W_HDSDI,
  KYB_W_DRAW_STAN,
  KYB_W_DRAW_HD,
  KYB_WORKERS,
};

class KYBControl {
 public:
  explicit KYBControl(qbrx_imp* core);
  ~KYBControl();
  KYBControl(const KYBControl&) = delete;
  KYBControl& operator=(const KYBControl&) = delete;

  int start();
  int stop();
  void powerUp();
  void powerDown();
  void getCommands();
  int isMsgValid(uint8_t* frame, int length);
  void sendKeepAliveMsg();
  void updateTemperature();
  void loadCFGFile();
  void setNetwork();
  void getOverlayCommands();
  // One datagram as the receiver handles it (also the fuzzer's entry).
  void handle_datagram(uint8_t* data, int length, uint32_t src_ip, int src_port);
  // The status frame as the status thread sends it next (fills `out`).
  void build_status(uint8_t out[KYB_STATUS_LEN]);

  // Video paths.
  void manageInputVideo();
  void TXVideo(int output_bit, int output_id, block_fifo_t* input);
  void manageOutputVideo();
  void transmitHDSDI();
  void transmitAnalog();
  block_t* convert2YUV(void* handle, int output_id, block_t* rgba);
  block_t* convert2RGB(void* handle, int output_id, block_t* yuyv);
  block_t* cloneVideoBlock(void* handle, int pool_index, block_t* frame);
  int startEth2HD(uint32_t fourcc, int width, int height, int fps);
  int startEth2Analog(uint32_t fourcc, int width, int height, int fps);

  KYBOverlay* overlay() { return overlay_; }
  uint8_t status_flags() const { return status_flags_.load(); }
  uint32_t link_flags() const { return link_flags_.load(); }
  int unit_id() const { return unit_id_.load(); }
  int settings_version() const { return settings_version_; }
  int stream_id_hd() const { return hd_stream_id_.load(); }
  int stream_id_analog() const { return analog_stream_id_.load(); }
  const std::string& gige_rx_ip() const { return gige_rx_ip_; }
  int gige_rx_port() const { return gige_rx_port_; }
  bool powered() const { return power_run_.load() != 0; }
  bool pool_present(int i) const { return i >= 0 && i < KYB_POOLS && pools_[i] != nullptr; }
  block_fifo_t* fifo_hd_sdi() const { return fifo_hd_sdi_; }
  uint8_t input_frames() const { return input_frames_.load(); }
  uint8_t overlay_msgs() const { return overlay_msgs_.load(); }

 private:
  void set_status(uint8_t bit, bool on);
  void set_link(uint32_t bit, bool on);
  void transmit(block_fifo_t* fifo, std::atomic<int>& stream_id, bool analog);
  static uint32_t mac_checksum();

  qbrx_imp* core_;
  std::thread receiver_;
  std::thread workers_[KYB_WORKERS];

  block_fifo_t* fifo_output_;
  block_fifo_t* fifo_overlay_;
  block_fifo_t* fifo_draw_stan_;
  block_fifo_t* fifo_draw_hd_;
  block_fifo_t* fifo_hd_sdi_;
  block_fifo_t* fifo_analog_;

  std::atomic<int32_t> power_run_{0};
  std::atomic<int32_t> rx_run_{0};
  KYBOverlay* overlay_;
  std::atomic<uint32_t> link_flags_{0};
  std::atomic<uint8_t> overlay_msgs_{0};
  std::atomic<uint8_t> input_frames_{0};
  std::atomic<uint8_t> third_counter_{0};
  int32_t settings_version_ = 0;
  int32_t overlay_port_ = KYB_PORT;
  std::atomic<uint8_t> temperature_{0};
  std::atomic<uint8_t> status_flags_{0};
  std::atomic<uint16_t> last_seq_{0};
  uint32_t status_seq_ = 1;
  std::atomic<int> socket_{0};
  std::mutex dest_mutex_;  // status destination
  uint32_t dest_ip_ = 0;
  uint16_t dest_port_ = 0;
  std::atomic<int> unit_id_{0};
  std::atomic<int> analog_stream_id_{0};
  std::atomic<int> hd_stream_id_{0};
  std::string analog_ip_ = "192.168.1.40";
  int analog_port_ = 2345;
  int stan_src_ = 2;
  int hd_src_ = 1;
  int analog_src_ = 0;
  kyb_buf_pool_t* pools_[KYB_POOLS] = {};
  int gige_rx_port_ = 12221;
  std::string gige_rx_ip_ = "232.0.0.40";
  std::string stan_ip_ = "224.2.128.254";
  int stan_port_ = 5004;
  std::string sap_ip_ = "224.2.127.254";
  int overlay_drops_ = 0;
};
