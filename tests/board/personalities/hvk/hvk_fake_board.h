// A scripted board for the HVK tests: camera table, display bits, GPIO,
// temperature, board id and configuration CRC; display requests recorded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hvk/hvk_main.h"
#include "vexa_control.h"

namespace hvk_fake {

struct camera {
  int kind = 0;
  int present = 0;
};

struct board {
  std::mutex m;
  int board_id = 0x1234;
  int temperature = 47;  // -1: unreadable
  std::map<int, int> gpio{{120, 1}, {121, 0}, {151, 1}};  // missing pin: unreadable
  uint32_t crc = 0xDEADBEEF;
  std::map<int, camera> cameras;       // by camera id
  std::map<int, int> mux_camera;       // mux -> camera id
  std::map<int, std::string> mux_url;  // mux -> url
  uint32_t active[2] = {0, 0};
  std::vector<std::string> calls;
};

inline board& the() {
  static board b;
  return b;
}

inline const hvk_board_ops_t* ops() {
  static const hvk_board_ops_t t = {
      [](int& id) {
        id = the().board_id;
        return 0;
      },
      [](int& d) {
        std::lock_guard<std::mutex> g(the().m);
        d = the().temperature;
        return d < 0 ? -1 : 0;
      },
      [](int pin) {
        std::lock_guard<std::mutex> g(the().m);
        auto it = the().gpio.find(pin);
        return it == the().gpio.end() ? -1 : it->second;
      },
      [] { return the().crc; },
      [](int id, cam_info_t* info) {
        std::lock_guard<std::mutex> g(the().m);
        auto it = the().cameras.find(id);
        if (it == the().cameras.end()) return -1;
        info->id = id;
        info->kind = it->second.kind;
        info->present = it->second.present;
        return 0;
      },
      [](int mux) {
        std::lock_guard<std::mutex> g(the().m);
        return mux >= 0 && mux < 2 ? the().active[mux] : 0u;
      },
      [](int mux) {
        std::lock_guard<std::mutex> g(the().m);
        the().calls.push_back("start " + std::to_string(mux));
        return 0;
      },
      [](int mux) {
        std::lock_guard<std::mutex> g(the().m);
        the().calls.push_back("stop " + std::to_string(mux));
        return 0;
      },
      [](int mux) {
        std::lock_guard<std::mutex> g(the().m);
        auto it = the().mux_camera.find(mux);
        return it == the().mux_camera.end() ? -1 : it->second;
      },
      [](int mux) {
        std::lock_guard<std::mutex> g(the().m);
        auto it = the().mux_url.find(mux);
        return it == the().mux_url.end() ? std::string() : it->second;
      },
  };
  return &t;
}

}  // namespace hvk_fake
