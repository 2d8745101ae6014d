/*
 * Waits for the helper device, writes the codec registers through it one by one and then loads the
 * sound modules, all on one background thread that audio_patch_thread starts and audio_patch_join
 * collects. audio_patch_run does the work and takes its sleep function as an argument. The module
 * step follows even when the device never opened or a register write failed.
 */
#include "audio_patch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "cmd_runner.h"
#include "oslite.h"
#include "unit_paths.h"
#include "os_thread.h"

// Rows are written in this order, register 15 first and not in numeric order, so sorting the table
// would change the sequence the codec sees.
const wm8960_reg_t wm8960_regs[WM8960_REG_COUNT] = {
    {15, 0},   {0, 291},  {1, 291},  {2, 357},  {3, 357},  {4, 216},  {5, 8},    {6, 0},
    {7, 78},   {8, 457},  {9, 64},   {10, 500}, {11, 500}, {12, 0},   {13, 0},   {14, 0},
    {16, 0},   {17, 123}, {18, 256}, {19, 50},  {20, 0},   {21, 484}, {22, 484}, {23, 455},
    {24, 68},  {25, 320}, {26, 0},   {27, 3},   {28, 8},   {29, 0},   {30, 0},   {31, 0},
    {32, 264}, {33, 0},   {34, 336}, {35, 0},   {36, 0},   {37, 336}, {38, 0},   {39, 0},
    {40, 378}, {41, 378}, {42, 64},  {43, 0},   {44, 0},   {45, 80},  {46, 80},  {47, 0},
    {48, 62},  {49, 55},  {50, 0},   {51, 128}, {52, 8},   {53, 49},  {54, 38},  {55, 233},
    {56, 0},   {57, 0},   {58, 0},   {59, 0},   {60, 0},   {61, 0},   {62, 0},   {63, 0},
};

// The sound modules, loaded in this order; a failure stops the chain.
static const char* const kSoundModules[] = {
    "snd_soc_fsl_micfil", "snd_soc_fsl_aud2htx", "snd_soc_fsl_easrc", "snd_soc_fsl_sai", "snd_soc_fsl_asoc_card",
};

int audio_patch_run(void (*sleep_ms)(unsigned ms)) {
  const std::string dev = unit_path("/dev/imxhlp");
  int fd = -1;
  // Up to ten tries with 100 ms before each give the device about a second to appear.
  for (int i = 0; i < AUDIO_PATCH_OPEN_TRIES && fd <= 0; ++i) {
    sleep_ms(100);
    fd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (fd == 0) {  // never a device of ours: keep it out of the way
      ::close(fd);
      fd = -1;
    }
  }
  int written = 0;
  if (fd > 0) {
    for (int i = 0; i < WM8960_REG_COUNT; ++i) {
      sleep_ms(1);
      imxhlp_reg_req_t req;
      std::memset(&req, 0, sizeof req);
      req.reg = wm8960_regs[i].reg;
      req.value = wm8960_regs[i].value;
      // The first failed write ends the table and the count: a failure at i = 5 returns 5.
      if (::ioctl(fd, IMXHLP_WRITE_REG, &req) < 0) {
        std::fprintf(stderr, "%s.%d audio_patch_thread ERROR Iindex(%d) w reg(0x%x) val(0x%x)\n\r", __FUNCTION__,
                     __LINE__, i, wm8960_regs[i].reg, wm8960_regs[i].value);
        break;
      }
      ++written;
    }
    ::close(fd);
  }
  sleep_ms(100);
  for (const char* m : kSoundModules) {
    if (cmdr_run({"modprobe", m}) != 0) break;
  }
  return written;
}

namespace {
std::thread g_audio_thread;
void os_sleep(unsigned ms) { OS_MSleep(ms); }
}  // namespace

int audio_patch_thread() {
  // A second start while a thread is held reports success; assigning over a joinable std::thread
  // would terminate the program.
  if (g_audio_thread.joinable()) return 0;
  try {
    g_audio_thread = OS_StartThread("audio_patch", [] {
      pthread_setname_np(pthread_self(), "audio_patch");
      try {
        audio_patch_run(os_sleep);
      } catch (...) {
        std::fprintf(stderr, "%s.%d audio set-up ended by an exception\n\r", "audio_patch_thread", __LINE__);
      }
    });
  } catch (...) {
    return -1;
  }
  return 0;
}

void audio_patch_join() {
  if (g_audio_thread.joinable()) g_audio_thread.join();
}
