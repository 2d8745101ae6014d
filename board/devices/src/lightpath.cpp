/*
 * Sends commands to the thermal core one at a time through a single worker thread. The lightpath_
 * commands build a checksummed frame and pass it to lightpath_set_resp, which queues it, starts
 * the worker if there is none and waits on done_cv. The worker opens the port for each exchange,
 * collects the answer and marks the exchange done. One mutex guards the queue, the stop flag and
 * the results.
 */
#include "devices/lightpath.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "systemlog.h"
#include "uart.h"
#include "os_thread.h"

using namespace thermal;

namespace {

// Shared by the caller and the worker, so it outlives whichever lets go first: a caller that times
// out leaves while the worker may still be writing the answer.
struct exchange {
  std::vector<unsigned char> frame;
  unsigned char answer[ANSWER_SIZE] = {};
  bool done = false;
  int result = -1;
};

struct worker_state {
  std::mutex m;
  std::condition_variable cv;       // new work, stop
  std::condition_variable done_cv;  // an exchange finished
  std::deque<std::shared_ptr<exchange>> queue;
  std::thread thread;
  bool stopping = false;
};

// Never destroyed: a worker may still run while the process exits.
worker_state& state() {
  static worker_state* s = new worker_state;
  return *s;
}

// One exchange, as the core expects it: open, write, collect six bytes, close.
int run_exchange(exchange& x) {
  worker_state& s = state();
  uart_params_t p{};
  p.index = 0;
  std::snprintf(p.device, sizeof p.device, "%s", DEVICE);
  p.speed = SPEED;
  p.data_bits = 8;
  p.parity = 0;
  p.stop_bits = 1;
  p.flow_control = 0;
  void* h = Uart_Open_Params(&p);
  if (!h) {
    std::printf("Uart Open Fail \n\r");
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR Open \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  const int len = static_cast<int>(x.frame.size());
  if (UART_writeBuf(h, x.frame.data(), len) < len) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR Write  \n\r", __FUNCTION__, __LINE__);
    UART_Close(h);
    return -1;
  }
  int got = 0;
  int polls = ANSWER_POLLS;
  // The answer may arrive in pieces, so reading goes on until six bytes are there. 100000 polls of
  // 1 ms allow roughly 100 seconds, far beyond the caller's 2 seconds; the stop flag is checked
  // before each poll so that lightpath_stop need not wait that long.
  while (got < ANSWER_SIZE && polls > 0) {
    {
      std::lock_guard<std::mutex> lk(s.m);
      if (s.stopping) break;
    }
    --polls;
    if (UART_isHaveChar_ms(h, 1) > 0) {
      const int n = UART_readBuf(h, x.answer + got, ANSWER_SIZE - got);
      if (n > 0) got += n;
    }
  }
  UART_Close(h);
  if (got >= ANSWER_SIZE) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d success Timeout %d\n\r", __FUNCTION__, __LINE__, polls);
    return 0;
  }
  systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR Timeout %d (command 0x%02X, %d answer bytes)\n\r", __FUNCTION__,
                  __LINE__, polls, x.frame.size() > 1 ? x.frame[1] : 0, got);
  return -1;
}

void worker_loop() {
  worker_state& s = state();
  std::unique_lock<std::mutex> lk(s.m);
  for (;;) {
    s.cv.wait(lk, [&] { return s.stopping || !s.queue.empty(); });
    if (s.stopping) break;
    std::shared_ptr<exchange> x = s.queue.front();
    s.queue.pop_front();
    // Released during the exchange, because run_exchange takes the same non-recursive mutex to
    // check for a stop, and callers must be able to queue meanwhile.
    lk.unlock();
    const int rc = run_exchange(*x);
    lk.lock();
    x->result = rc;
    x->done = true;
    // Callers share one condition variable, so all are woken and each checks the done flag of its
    // own exchange.
    s.done_cv.notify_all();
  }
  // Exchanges that were never started are failed here, so their callers return at once instead of
  // waiting for the time-out.
  for (auto& x : s.queue) {
    x->result = -1;
    x->done = true;
  }
  s.queue.clear();
  s.done_cv.notify_all();
}

}  // namespace

std::vector<unsigned char> lightpath_frame(unsigned char code, bool with_arg, int value) {
  std::vector<unsigned char> f{HEADER, code, static_cast<unsigned char>(with_arg ? 2 : 0)};
  if (with_arg) {
    // Only the low 16 bits travel: 0x12345 is sent as 23 45, and -1 as FF FF.
    f.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
    f.push_back(static_cast<unsigned char>(value & 0xFF));
  }
  unsigned sum = 0;
  for (unsigned char b : f) sum += b;
  // The checksum brings the sum of all bytes to zero modulo 256. For NUC with value 0x0102 the
  // bytes 01 27 02 01 02 add up to 0x2D, so the last byte is 0xD3.
  f.push_back(static_cast<unsigned char>(-sum & 0xFF));
  return f;
}

int lightpath_set_resp(const unsigned char* frame, int length, unsigned char* answer) {
  if (!frame || length <= 0) return -1;
  worker_state& s = state();
  auto x = std::make_shared<exchange>();
  x->frame.assign(frame, frame + length);
  std::unique_lock<std::mutex> lk(s.m);
  // The limit counts waiting exchanges only; the one in progress has already left the queue.
  if (s.queue.size() >= static_cast<size_t>(QUEUE_CAP)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d thermal core busy, command 0x%02X refused\n\r", __FUNCTION__, __LINE__,
                    length > 1 ? frame[1] : 0);
    return -1;
  }
  if (!s.thread.joinable()) {
    s.stopping = false;
    s.thread = OS_StartThread("thermal_core", [] {
      pthread_setname_np(pthread_self(), "thermal_core");
      worker_loop();
    });
  }
  s.queue.push_back(x);
  s.cv.notify_all();
  // The wait gives up the mutex, which is what lets the worker take the exchange. After a time-out
  // the exchange is not withdrawn, so a command reported as -1 may still reach the core.
  if (!s.done_cv.wait_for(lk, std::chrono::milliseconds(CALLER_WAIT_MS), [&] { return x->done; })) {
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d no answer within %d ms, the exchange goes on\n\r", __FUNCTION__,
                    __LINE__, CALLER_WAIT_MS);
    return -1;
  }
  if (answer && x->result == 0) std::memcpy(answer, x->answer, ANSWER_SIZE);
  return x->result;
}

void lightpath_stop() {
  worker_state& s = state();
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(s.m);
    s.stopping = true;
    // The thread is moved out under the lock but joined without it, since the worker needs the
    // mutex to see the flag and fail the remaining queue.
    t = std::move(s.thread);
  }
  s.cv.notify_all();
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lk(s.m);
  s.stopping = false;
}

static int send_cmd(unsigned char code, bool with_arg, int value) {
  const auto f = lightpath_frame(code, with_arg, value);
  unsigned char answer[ANSWER_SIZE];
  return lightpath_set_resp(f.data(), static_cast<int>(f.size()), answer);
}

int lightpath_nuc(int value) { return send_cmd(CMD_NUC, true, value); }
int lightpath_black_hot_polarity() { return send_cmd(CMD_BLACK_HOT, false, 0); }
int lightpath_white_hot_polarity() { return send_cmd(CMD_WHITE_HOT, false, 0); }
int lightpath_ice_mode_high_freq_threshold(int value) { return send_cmd(CMD_ICE_HF_THRESHOLD, true, value); }
int lightpath_manual_gain(int value) { return send_cmd(CMD_MANUAL_GAIN, true, value); }
int lightpath_manual_level(int value) { return send_cmd(CMD_MANUAL_LEVEL, true, value); }
int lightpath_gain_bias(int value) { return send_cmd(CMD_GAIN_BIAS, true, value); }
