// Request loop and per-channel workers of the decode server.
#include "decode_server.h"

#include <pthread.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/permissions.hpp>

#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "systemlog.h"
#include "unit_paths.h"
#include "os_thread.h"

namespace bip = boost::interprocess;
namespace bpt = boost::posix_time;

std::atomic<int> g_active{1};

namespace {

std::unordered_set<int> active_decode_flags;
std::mutex active_flags_mutex;

// The elements of the running workers (under active_flags_mutex), so that the
// end of the server can stop them; a worker takes its element out of the map
// before it closes it.
std::map<int, phsyq_t*> running_elements;

// Worker threads; finished ones are joined on every turn of the request loop,
// the rest once the server stops.
struct worker_t {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};
std::list<worker_t> workers;

void join_finished_workers() {
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

// Ends every worker: each element's task is told to stop (it leaves its loop
// within one frame wait), then every worker is joined.
void stop_workers() {
  {
    std::lock_guard<std::mutex> g(active_flags_mutex);
    for (auto& [channel, q] : running_elements) {
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d stop mux_id(%d)\n\r", __FUNCTION__, __LINE__, channel);
      q->stop(q);
    }
  }
  for (auto& w : workers) w.thread.join();
  workers.clear();
}

bpt::ptime deadline_ms(int ms) { return bpt::microsec_clock::universal_time() + bpt::milliseconds(ms); }

}  // namespace

bool decode_server_channel_active(int channel) {
  std::lock_guard<std::mutex> g(active_flags_mutex);
  return active_decode_flags.count(channel) != 0;
}

void handle_request(std::shared_ptr<phsyq_params_net_msg_t> request) {
  try {
    phsyq_params_t p{};
    p.mode = PHSYQ_MODE_TX;
    p.channel = request->mux_id;
    p.url = std::string(request->url, strnlen(request->url, sizeof(request->url)));
    p.port = request->udp_port;
    phsyq_t* q = phsyq_open(&p);
    if (q) {
      bool go = false;
      {
        std::lock_guard<std::mutex> g(active_flags_mutex);
        // The server may already be stopping: then the channel is not started.
        if (g_active) {
          q->start(q);
          running_elements[request->mux_id] = q;
          go = true;
        }
      }
      if (go) q->wait_finish(q);
      {
        std::lock_guard<std::mutex> g(active_flags_mutex);
        running_elements.erase(request->mux_id);
      }
      q->fclose(q);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d exception mux_id(%d)\n\r", __FUNCTION__, __LINE__, request->mux_id);
  }
  std::lock_guard<std::mutex> g(active_flags_mutex);
  active_decode_flags.erase(request->mux_id);
}

void decode_server(int port) {
  const std::string req_name = unit_shared_name(std::to_string(port));
  const std::string ans_name = unit_shared_name(std::to_string(port + 1));
  int last_mux = 0;
  try {
    bip::message_queue::remove(req_name.c_str());
    bip::message_queue::remove(ans_name.c_str());
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d 1. port(%d)\n\r", __FUNCTION__, __LINE__, port);
    bip::message_queue req(bip::create_only, req_name.c_str(), 10, sizeof(phsyq_params_net_msg_t),
                           bip::permissions(0644));
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d 2. port(%d)\n\r", __FUNCTION__, __LINE__, port);
    bip::message_queue ans(bip::create_only, ans_name.c_str(), 10, sizeof(phsyq_ack_msg_t), bip::permissions(0644));
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d 3. port(%d)\n\r", __FUNCTION__, __LINE__, port);
    while (g_active) {
      join_finished_workers();
      phsyq_params_net_msg_t buf{};
      bip::message_queue::size_type got = 0;
      unsigned prio = 0;
      if (!req.timed_receive(&buf, sizeof(buf), got, prio, deadline_ms(100))) continue;
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d 4. port(%d) recvd_size(%d)\n\r", __FUNCTION__, __LINE__, port,
                      static_cast<int>(got));
      auto request = std::make_shared<phsyq_params_net_msg_t>(buf);
      last_mux = request->mux_id;
      phsyq_ack_msg_t ack{PHSYQ_MAGIC, 0};
      std::lock_guard<std::mutex> g(active_flags_mutex);
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d 5. mux_id(%d)\n\r", __FUNCTION__, __LINE__, request->mux_id);
      if (active_decode_flags.count(request->mux_id)) {
        ack.ack_id = PHSYQ_ACK_BUSY;
        systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d busy 7. mux_id(%d)\n\r", __FUNCTION__, __LINE__,
                        request->mux_id);
      } else {
        systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d 6. mux_id(%d)\n\r", __FUNCTION__, __LINE__, request->mux_id);
        ack.ack_id = PHSYQ_ACK_STARTED;
        active_decode_flags.insert(request->mux_id);
        systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d success 7. mux_id(%d)\n\r", __FUNCTION__, __LINE__,
                        request->mux_id);
        try {
          auto done = std::make_shared<std::atomic<bool>>(false);
          std::thread t = OS_StartThread("decode_request", [request, done] {
            pthread_setname_np(pthread_self(), "decode_worker");
            handle_request(request);
            done->store(true);
          });
          workers.push_back(worker_t{std::move(t), done});
        } catch (const std::system_error&) {
          active_decode_flags.erase(request->mux_id);
          ack.ack_id = PHSYQ_ACK_BUSY;
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d cannot start worker mux_id(%d)\n\r", __FUNCTION__, __LINE__,
                          request->mux_id);
        }
      }
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d tx ack 8. mux_id(%d)\n\r", __FUNCTION__, __LINE__,
                      request->mux_id);
      // A requester that gave up leaves its answer queued; a full answer
      // queue must not stop the server (and the workers waiting for the lock).
      if (!ans.timed_send(&ack, sizeof(ack), 0, deadline_ms(DECODE_SERVER_ANSWER_WAIT_MS)))
        systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d answer queue full, answer dropped mux_id(%d)\n\r",
                        __FUNCTION__, __LINE__, request->mux_id);
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d tx_ack 9. mux_id(%d)\n\r", __FUNCTION__, __LINE__,
                      request->mux_id);
    }
  } catch (const bip::interprocess_exception&) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d In Main ERROR Exception mux_id(%d)\n\r", __FUNCTION__, __LINE__,
                    last_mux);
  }
  // The workers end before the queues go, so none of them is left serving a
  // channel of a server that no longer exists.
  stop_workers();
  bip::message_queue::remove(req_name.c_str());
  bip::message_queue::remove(ans_name.c_str());
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d end port(%d)\n\r", __FUNCTION__, __LINE__, port);
}
