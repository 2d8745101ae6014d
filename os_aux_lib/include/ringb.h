// Single-producer single-consumer byte ring and the stream spacing monitor.
#pragma once

#include <cstdint>

struct ringb_t;

ringb_t* ringb_alloc(int size);
ringb_t* ringb_alloc(void* buf, int size);
void ringb_free(ringb_t*& rb);
int ringb_put(ringb_t* rb, const void* src, unsigned len);
int ringb_get(ringb_t* rb, void* dst, unsigned len);
unsigned ringb_dsize(ringb_t* rb);
unsigned ringb_freespace(ringb_t* rb);
unsigned ringb_cont_dsize(ringb_t* rb);
unsigned ringb_length(ringb_t* rb);
void* ringb_addr(ringb_t* rb);
unsigned ringb_dstart(ringb_t* rb);
int ringb_return(ringb_t* rb, unsigned n);

typedef void (*stream_monitor_notify_t)(void* ctx, int mux_id, const char* name, int line, int alarm, int delta_ms,
                                        int count_limit);

class StreamMonitor {
 public:
  StreamMonitor(int delta_ms, int count_limit, int mux_id, const char* name, int line);
  void update(int has_frame);
  void set_notify(stream_monitor_notify_t fn, void* c) {
    notify = fn;
    ctx = c;
  }

  int64_t last;
  int32_t late_count;
  int32_t count_limit;
  int32_t delta_ms;
  bool alarm;
  const char* name;
  int32_t line;
  int32_t mux_id;
  void* ctx = nullptr;
  stream_monitor_notify_t notify = nullptr;
};
