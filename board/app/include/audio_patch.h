// Audio codec set-up: the WM8960 register table written through the board's
// helper device "/dev/imxhlp", then the sound modules loaded.
#pragma once

#include <cstdint>

constexpr int WM8960_REG_COUNT = 64;
constexpr unsigned long IMXHLP_WRITE_REG = 0xC0144906ul;
constexpr int AUDIO_PATCH_OPEN_TRIES = 10;

struct wm8960_reg_t {
  uint16_t reg;
  uint16_t value;
};
extern const wm8960_reg_t wm8960_regs[WM8960_REG_COUNT];

// The request argument of IMXHLP_WRITE_REG.
struct imxhlp_reg_req_t {
  uint8_t rsv[8];
  uint32_t reg;
  uint32_t value;
  uint8_t rsv2[4];
};
static_assert(sizeof(imxhlp_reg_req_t) == 20);

// The whole set-up on the calling thread; `sleep_ms` paces it (OS_MSleep on
// the board). Returns the number of registers written.
int audio_patch_run(void (*sleep_ms)(unsigned ms));

// Starts the set-up on its own thread; join waits for it to end.
int audio_patch_thread();
void audio_patch_join();
