// A board core for the streaming, encoder, AI and extended commands that
// only records what it was asked, with results a test may set.
#pragma once

#include <string>
#include <vector>

#include "control_board.h"

namespace ctl_test {

struct media_log {
  std::vector<std::string> calls;  // "name arg arg ..."
  int result = 0;                  // what most operations return
  int stream_result = 0;           // start_streaming
  int radio_result = -2;           // Microhard streaming (-2: no radio object)
  unsigned char player_mask = 0x05;
  uint32_t active[8] = {1, 3, 0, 8, 64, 0, 0, 2};
  const char* display_text = "1920x1080@60";
  int partition_result = 0;
  std::vector<std::string> stan_list = {"cam-a", "cam-b"};
  // Joined calls whose text begins with prefix.
  std::string only(const std::string& prefix) const;
};
media_log& media_recorded();
// Installs the recording table (and clears the log).
void install_recording_media();

}  // namespace ctl_test
