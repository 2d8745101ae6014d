// DEF STAN 00-82 output of a live channel (start bit 0x10 with streaming
// protocol 6): the channel's raw frames go to a stan0082_enc sender.
//
// The stage's task owns the sender; the channel's stop clears
// its stream run flag and waits for the stream bit, which the task clears
// last, after the capture was given back.
#include <thread>

#include "oslite.h"
#include "stan0082/rfc4175.h"
#include "stan0082/stan0082.h"
#include "systemlog.h"
#include "video_path/video_path.h"
#include "os_thread.h"

namespace {

constexpr int kPollMs = 30;

void stan0082_task(liveimp* ch, stan0082_enc::net_params_t np) {
  try {
    block_fifo_t* in = live_fifo(ch, live_fifo_id::video_source);
    {
      stan0082_enc enc(ch->mux_id, in, np);
      enc.start();
      while (live_running(ch, live_run_id::stream)) OS_MSleep(kPollMs);
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux_id(%d) start_stan0082 try doing disconnect \n\r",
                      __FUNCTION__, __LINE__, ch->mux_id);
      enc.stop();
    }
    stop_vcapture(ch, in);
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d before block_FifoRelease\tvideo_cap_2_video_enc (0x%x) \n\r",
                    __FUNCTION__, __LINE__, static_cast<unsigned>(reinterpret_cast<uintptr_t>(in)));
    // The FIFO goes with the output unless a stream pipeline took it over.
    {
      std::lock_guard<std::mutex> g(live_outputs_mutex(ch));
      if (live_fifo(ch, live_fifo_id::video_source) == in && live_pipeline_users(ch) == 0)
        live_fifo_drop(ch, live_fifo_id::video_source);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) DEF STAN task failed\n\r", __FUNCTION__, __LINE__, ch->mux_id);
  }
  live_run_clear(ch, live_run_id::stream);
  live_clear_active(ch, LIVE_STREAM);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  start_stan0082 exit task ---mux(%d) \n\r", __FUNCTION__, __LINE__,
                  ch->mux_id);
  live_task_release(ch);
}

int start_stan0082(liveimp* ch, unsigned) {
  if (live_running(ch, live_run_id::stream)) return 0;
  stream_params_t sp;
  ch->read_record(VEXA_REC_STREAM, &sp);
  const int r = start_vcapture(ch, live_fifo_make(ch, live_fifo_id::video_source), 0);
  if (r != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  start_vcapture failed, ret(%d) \n\r", __FUNCTION__, __LINE__, r);
    return -1;
  }
  live_run_set(ch, live_run_id::stream);
  live_set_active(ch, LIVE_STREAM);
  stan0082_enc::net_params_t np{sp.dest_ip, sp.dest_port & 0xFFFF, static_cast<uint32_t>(sp.ttl),
                                static_cast<uint32_t>(sp.mcast_loop), sp.mcast_if, sp.sap_ip,
                                static_cast<uint32_t>(stan::DEFAULT_MTU)};
  live_task_hold(ch);
  try {
    OS_StartThread("stan0082_task", stan0082_task, ch, np).detach();
  } catch (...) {
    live_task_release(ch);
    live_run_clear(ch, live_run_id::stream);
    live_clear_active(ch, LIVE_STREAM);
    stop_vcapture(ch, live_fifo(ch, live_fifo_id::video_source));
    return -1;
  }
  return 0;
}

}  // namespace

extern const live_stage_ops_t live_stage_stan_ops = {"stan0082", start_stan0082, nullptr, nullptr, nullptr};
