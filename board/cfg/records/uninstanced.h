// Records that the holder never creates: their groups stay in the files as
// they are. Each can be constructed over a document when needed; main-file
// classes write their group, side-document classes are read-only.
#pragma once

#include "cfg_table.h"

#include <cstdint>
#include <string>

// qbrx.passes_through
class passes_through : public cfg_record {
 public:
  explicit passes_through(libconfig::Config* cfg);
  int32_t mode = 0;
  int32_t vin2vselect = 0;
  int32_t vselect = 0;
};

// qbrx.qbrx_mode
class mode_cfg : public cfg_record {
 public:
  explicit mode_cfg(libconfig::Config* cfg);
  int32_t mode = 0;
};

// qbrx.streaming_state
class streaming_state : public cfg_record {
 public:
  explicit streaming_state(libconfig::Config* cfg);
  int32_t channel = 0;
};

// qbrx.tw9910_setup.csi_0 / csi_1
class tw9910_driver_setup : public cfg_record {
 public:
  tw9910_driver_setup(libconfig::Config* cfg, int instance);
  int32_t instance = 0;
  int32_t mode = 0;
  int32_t x_delay = 0;
  int32_t x_active = 0;
  int32_t y_delay = 0;
  int32_t y_active = 0;
};

// qbrx.spi_cam
class spi_cam : public cfg_record {
 public:
  explicit spi_cam(libconfig::Config* cfg);
  int32_t mode = 0;
};

// qbrx.camera_ext_setup.csi_0 / csi_1
class camera_ext_setup : public cfg_record {
 public:
  camera_ext_setup(libconfig::Config* cfg, int instance);
  int32_t instance = 0;
  int32_t enable = 0;
  int32_t sync_mode = 0;
  int32_t frame_mode = 0;
  int32_t frame_type = 0;
  int32_t fps = 0;
};

// qbrx.camera_driver.csi_0 / csi_1; defaults by camera type 0, 1 or 2.
class camera_driver_setup : public cfg_record {
 public:
  camera_driver_setup(libconfig::Config* cfg, int type, int instance);
  int32_t type = 0;  // in memory only
  int32_t instance = 0;
  int32_t x_ofs = 0;
  int32_t y_ofs = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t filed_mode = 0;
  int32_t interface_type = 0;
  int32_t bus_witdh = 0;
  int32_t pixel_format = 0;
  int32_t fps = 0;
};

// qbrx.dynamic_encoding_mode
class mh_dynamic_encoding : public cfg_record {
 public:
  explicit mh_dynamic_encoding(libconfig::Config* cfg);
  int32_t dynamic_encoding_mode = 0;
  int32_t manual_val = 0;
};

// qbrx.telmo_setup
class telmo_setup : public cfg_record {
 public:
  explicit telmo_setup(libconfig::Config* cfg);
  int32_t mode = 0;
  std::string filter;
};

// qbrx.feedback_params: the keys stored depend on feedback_mode (0 none,
// 1 network, 2 serial).
class feedback_param : public cfg_record {
 public:
  explicit feedback_param(libconfig::Config* cfg);
  void Read() override;
  int Write() override;
  int32_t feedback_mode = 0;
  int32_t port = 0;
  std::string ip;
  int32_t uart_number = 0;
  int32_t speed = 0;
  int32_t delay = 0;
  int32_t stop_bit = 0;
  int32_t parity = 0;
  int32_t flow_control = 0;
};

// qbrx.gpio2_setup.gpio2_N: one general-purpose pin, an input (io_mode 0) or
// an output (io_mode 1), each with its own keys.
class gpio2_config : public cfg_record {
 public:
  gpio2_config(libconfig::Config* cfg, int item);
  void Read() override;
  int Write() override;
  // Deletes this item's group and rewrites the main file; 0 or -1.
  int remove();
  int32_t item = 0;
  int32_t found = 0;
  int32_t io_mode = 0;
  int32_t number = 0;
  std::string name;
  // input items
  int32_t events = 0;
  int32_t action = 0;
  int32_t mux_event = 0;
  int32_t demux_event = 0;
  int32_t led_ms = 0;
  int32_t click_value = 0;
  int32_t click_ms = 0;
  // output items
  int32_t trigger = 0;
  int32_t trigger_id = 0;
  int32_t pulse_mode = 0;
  int32_t blink_on = 0;
  int32_t blink_off = 0;
  int32_t pulse_value = 0;
  int32_t long_mode = 0;
  int32_t out_led_ms = 0;  // "led_ms" of an output item
};

// qbrx.gpio.gpio_N
class gpio_params_cfg : public cfg_record {
 public:
  gpio_params_cfg(libconfig::Config* cfg, int instance);
  int32_t instance = 0;
  int32_t number = 0;
  int32_t time = 0;
  int32_t function_id = 0;
  int32_t exist = 0;
};

// --- side documents (read-only) ---

constexpr int DISPLAY_FB_NAMES = 10;
constexpr int DISPLAY_MODE_NAMES = 9;

// display.board_N: the frame-buffer outputs of one board.
class display_driver : public cfg_record {
 public:
  display_driver(libconfig::Config* cfg, int instance);
  void Read() override;
  int32_t instance = 0;
  std::string board_name;
  int32_t fb_count[2] = {};
  std::string fb_names[2][DISPLAY_FB_NAMES];
};

// display.driver_N (0-9): one display driver and its modes.
class display_driver_params : public cfg_record {
 public:
  display_driver_params(libconfig::Config* cfg, int instance);
  void Read() override;
  int32_t instance = 0;
  std::string driver_name;
  int32_t count = 0;
  std::string default_mode;  // key "default"
  std::string mode_name[DISPLAY_MODE_NAMES];
  std::string mode_setting[DISPLAY_MODE_NAMES];
};

// gpio.gpio_N
class gpio_func_config : public cfg_record {
 public:
  gpio_func_config(libconfig::Config* cfg, int instance);
  int32_t instance = 0;
  int32_t found = 0;
  std::string func_name;
};

// keyboard.keys_list.key_N
class keyboard_key : public cfg_record {
 public:
  keyboard_key(libconfig::Config* cfg, int instance);
  int32_t instance = 0;
  int32_t found = 0;
  int32_t num = 0;
  std::string text;
  int32_t type = 0;
  int32_t gpio_num = 0;
  int32_t polarity = 0;
};

// keyboard.leds_list.led_N
class keyboard_led : public cfg_record {
 public:
  keyboard_led(libconfig::Config* cfg, int instance);
  int32_t instance = 0;
  int32_t found = 0;
  int32_t gpio_num = 0;
  int32_t index = 0;
  int32_t color = 0;
  std::string text;
};
