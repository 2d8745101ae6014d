// A filter plug-in for the filter bridge test: records what the bridge hands it.
#include <cstdint>
#include <cstring>

extern "C" {

struct test_filter_state_t {
  uint32_t last_params[15];
  int opens;
  int closes;
  uint32_t last_closed;
  int set_mode_calls;
  int last_x, last_y;
  int last_a, last_b, last_c;
  intptr_t last_d;
  uint32_t next_instance;
  int fail_open;
};

__attribute__((visibility("default"))) test_filter_state_t test_filter_state = {};

static uint32_t f_open(const uint32_t params[15]) {
  if (test_filter_state.fail_open) return 0;
  std::memcpy(test_filter_state.last_params, params, sizeof test_filter_state.last_params);
  ++test_filter_state.opens;
  return ++test_filter_state.next_instance + 0x100;
}
static void f_close(uint32_t inst) {
  ++test_filter_state.closes;
  test_filter_state.last_closed = inst;
}
static int f_process(uint32_t, int a, int b, int c, intptr_t d) {
  test_filter_state.last_a = a;
  test_filter_state.last_b = b;
  test_filter_state.last_c = c;
  test_filter_state.last_d = d;
  return a + b + c;
}
static int f_set_mode(uint32_t, int x, int y) {
  ++test_filter_state.set_mode_calls;
  test_filter_state.last_x = x;
  test_filter_state.last_y = y;
  return 7;
}

struct api_t {
  uint32_t (*open)(const uint32_t*);
  void (*close)(uint32_t);
  int (*process)(uint32_t, int, int, int, intptr_t);
  int (*set_mode)(uint32_t, int, int);
};
extern const api_t test_filter_api;
const api_t test_filter_api = {f_open, f_close, f_process, f_set_mode};
}
