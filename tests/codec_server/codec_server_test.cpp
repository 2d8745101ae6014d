// vexa_codec.out started as the supervisor starts it ("-s aa"): requests on
// "33333" answered 3 then 2 for a busy channel, a UDP MPEG-TS source sent by
// the ffmpeg command line decoded into the channel's frame slots with pixels
// that match ffmpeg's own decode, the media library's receiving side of the
// frame queue, the stop message freeing the channel, signals.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "block.h"
#include "cmd_runner.h"
#include "framemem.h"
#include "phsyq/phsyq.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "unit_paths.h"

extern char** environ;

namespace bip = boost::interprocess;
namespace bpt = boost::posix_time;

namespace {

constexpr int kW = 320, kH = 240;
constexpr size_t kFrameBytes = size_t(kW) * kH * 3 / 2;
constexpr uint32_t kNV12 = 0x3231564E;
const char* const kQueues[] = {"33333", "33334", "33340", "33390", "33341", "33391", "33345", "33395", "33346", "33396"};

bpt::ptime in_ms(int ms) { return bpt::microsec_clock::universal_time() + bpt::milliseconds(ms); }

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::vector<uint8_t> read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool shm_exists(const std::string& name) { return access(("/dev/shm/" + name).c_str(), F_OK) == 0; }

// The demultiplexer hands the packets it read while probing the input to the
// decoder in one burst, and its FIFO limit drops part of that burst: pictures
// are compared once the source has run this long past the first picture and
// key frames (every 10 pictures) have repaired the stream.
constexpr auto kSettle = std::chrono::milliseconds(2500);

// Best PSNR of an NV12 picture against the reference frames (planar 4:2:0).
double best_psnr(const uint8_t* nv12, const std::vector<uint8_t>& ref) {
  const size_t luma = size_t(kW) * kH;
  const size_t n = ref.size() / kFrameBytes;
  size_t best = 0;
  double best_se = -1;
  for (size_t k = 0; k < n; ++k) {
    const uint8_t* r = ref.data() + k * kFrameBytes;
    double se = 0;
    for (size_t i = 0; i < luma; i += 7) {
      double d = double(nv12[i]) - double(r[i]);
      se += d * d;
    }
    if (best_se < 0 || se < best_se) {
      best_se = se;
      best = k;
    }
  }
  const uint8_t* r = ref.data() + best * kFrameBytes;
  double se = 0;
  for (size_t i = 0; i < luma; ++i) {
    double d = double(nv12[i]) - double(r[i]);
    se += d * d;
  }
  for (size_t i = 0; i < luma / 4; ++i) {
    double du = double(nv12[luma + 2 * i]) - double(r[luma + i]);
    double dv = double(nv12[luma + 2 * i + 1]) - double(r[luma + luma / 4 + i]);
    se += du * du + dv * dv;
  }
  double mse = se / double(kFrameBytes);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class CodecServer : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    for (const char* q : kQueues) bip::message_queue::remove(unit_shared_name(q).c_str());
    // A stale request queue of another geometry, as a killed server leaves it.
    { bip::message_queue stale(bip::create_only, unit_shared_name("33333").c_str(), 1, 8); }
    ASSERT_EQ(framemem_open(), 0);
    server_log = root.at("/server.log");
    server = spawn({VEXA_CODEC_PATH, "-s", "aa"}, server_log);
    ASSERT_GT(server, 0);
    unit_test::wait_until([&] { return server_ready(); }, 5000, 50);
    ASSERT_TRUE(server_ready()) << "server queues not created";
  }
  bool server_ready() {
    try {
      bip::message_queue q(bip::open_only, unit_shared_name("33334").c_str());
      bip::message_queue r(bip::open_only, unit_shared_name("33333").c_str());
      return r.get_max_msg_size() == sizeof(phsyq_params_net_msg_t) && q.get_max_msg_size() == 8;
    } catch (...) {
      return false;
    }
  }
  void TearDown() override {
    if (sender > 0) {
      kill(sender, SIGKILL);
      waitpid(sender, nullptr, 0);
    }
    if (server > 0) {
      kill(server, SIGKILL);
      waitpid(server, nullptr, 0);
    }
    for (const char* q : kQueues) bip::message_queue::remove(unit_shared_name(q).c_str());
    framemem_close();
  }
  // A looping UDP MPEG-TS source on port 1235 and ffmpeg's decode of it.
  void start_source() {
    const std::string ts = root.at("/src.ts"), yuv = root.at("/ref.yuv");
    ASSERT_EQ(cmdr_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "8",
                        "-c:v", "libx264", "-g", "10", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "mpegts", ts}),
              0);
    ASSERT_EQ(cmdr_run({"ffmpeg", "-v", "error", "-y", "-i", ts, "-f", "rawvideo", "-pix_fmt", "yuv420p", yuv}), 0);
    ref = read_file(yuv);
    ASSERT_GE(ref.size(), 100 * kFrameBytes);
    sender = spawn({"ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i", ts, "-c", "copy", "-f", "mpegts",
                    "udp://127.0.0.1:1235?pkt_size=1316"},
                   root.at("/sender.log"));
    ASSERT_GT(sender, 0);
  }
  // Sends a request and returns the answer code (0 without an answer in 3 s).
  uint32_t request(int channel, int port, const std::string& url, uint32_t magic = PHSYQ_MAGIC) {
    bip::message_queue req(bip::open_only, unit_shared_name("33333").c_str());
    bip::message_queue ans(bip::open_only, unit_shared_name("33334").c_str());
    phsyq_params_net_msg_t m;
    phsyq_make_request(&m, channel, port, url);
    m.magic = magic;
    req.send(&m, sizeof(m), 0);
    phsyq_ack_msg_t a{};
    bip::message_queue::size_type got = 0;
    unsigned prio = 0;
    if (!ans.timed_receive(&a, sizeof(a), got, prio, in_ms(3000))) return 0;
    EXPECT_EQ(got, sizeof(a));
    EXPECT_EQ(a.magic, PHSYQ_MAGIC);
    return a.ack_id;
  }
  // Requests until the answer is 3 (the channel was freed), within a bound.
  bool wait_started(int channel, int port) {
    return unit_test::wait_until([&] { return request(channel, port, "udp://@:1299") == PHSYQ_ACK_STARTED; }, 5000,
                                 100);
  }

  unit_test::TempRoot root;
  std::string server_log;
  pid_t server = -1, sender = -1;
  std::vector<uint8_t> ref;
};

TEST_F(CodecServer, StartedThenBusyFramesInSlotsAndStopFreesTheChannel) {
  start_source();
  bip::message_queue dq(bip::create_only, unit_shared_name("33340").c_str(), 10, sizeof(phsyq_frame_msg_t));
  bip::message_queue cq(bip::create_only, unit_shared_name("33390").c_str(), 10, sizeof(phsyq_ack_msg_t));
  EXPECT_EQ(request(0, 33340, "udp://@:1235"), PHSYQ_ACK_STARTED);
  // The same channel again (magic is not examined): busy, nothing new starts.
  EXPECT_EQ(request(0, 33340, "udp://@:1235", 0xDEADBEEF), PHSYQ_ACK_BUSY);

  const uint8_t* area = static_cast<const uint8_t*>(framemem_phys_to_virt(phsyq_slot_phys(0, 0), 4 * PHSYQ_SLOT_SIZE));
  ASSERT_NE(area, nullptr);
  int frames = 0, last_slot = -1;
  std::vector<uint8_t> copy(kFrameBytes);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  std::chrono::steady_clock::time_point first{};
  while (frames < 12 && std::chrono::steady_clock::now() < until) {
    phsyq_frame_msg_t m{};
    bip::message_queue::size_type got = 0;
    unsigned prio = 0;
    if (!dq.timed_receive(&m, sizeof(m), got, prio, in_ms(100))) continue;
    ASSERT_EQ(got, sizeof(m));
    ASSERT_GE(m.slot, 0);
    ASSERT_LT(m.slot, 4);
    memcpy(copy.data(), area + size_t(m.slot) * PHSYQ_SLOT_SIZE, kFrameBytes);
    EXPECT_EQ(m.size, int(kFrameBytes));
    EXPECT_EQ(m.width, kW);
    EXPECT_EQ(m.height, kH);
    EXPECT_EQ(m.fourcc, kNV12);
    if (last_slot >= 0) {
      EXPECT_EQ(m.slot, (last_slot + 1) % 4);  // a drained queue misses nothing
    }
    last_slot = m.slot;
    if (first == std::chrono::steady_clock::time_point{}) first = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - first < kSettle) continue;
    EXPECT_GE(best_psnr(copy.data(), ref), 35.0) << "frame " << frames << " slot " << m.slot;
    frames++;
  }
  EXPECT_EQ(frames, 12);

  // A control message other than stop changes nothing.
  phsyq_ack_msg_t other{PHSYQ_MAGIC, 7};
  cq.send(&other, sizeof(other), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(request(0, 33340, "udp://@:1235"), PHSYQ_ACK_BUSY);
  phsyq_frame_msg_t m{};
  bip::message_queue::size_type got = 0;
  unsigned prio = 0;
  while (dq.try_receive(&m, sizeof(m), got, prio)) {
  }
  EXPECT_TRUE(dq.timed_receive(&m, sizeof(m), got, prio, in_ms(2000))) << "decoding stopped without a stop message";

  // The stop message ends the channel; a later request is accepted again.
  phsyq_ack_msg_t stop{PHSYQ_MAGIC, PHSYQ_ACK_STOP};
  cq.send(&stop, sizeof(stop), 0);
  EXPECT_TRUE(wait_started(0, 33340));
  cq.send(&stop, sizeof(stop), 0);
}

TEST_F(CodecServer, UndrainedDescriptorQueueHoldsTenAndSlotsKeepCycling) {
  start_source();
  bip::message_queue dq(bip::create_only, unit_shared_name("33340").c_str(), 10, sizeof(phsyq_frame_msg_t));
  bip::message_queue cq(bip::create_only, unit_shared_name("33390").c_str(), 10, sizeof(phsyq_ack_msg_t));
  ASSERT_EQ(request(0, 33340, "udp://@:1235"), PHSYQ_ACK_STARTED);
  // 25 pictures a second: well past ten within three seconds.
  unit_test::wait_until([&] { return dq.get_num_msg() >= 10; }, 15000, 100);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // and no more come
  ASSERT_EQ(dq.get_num_msg(), 10u);
  for (int i = 0; i < 10; ++i) {
    phsyq_frame_msg_t m{};
    bip::message_queue::size_type got = 0;
    unsigned prio = 0;
    ASSERT_TRUE(dq.try_receive(&m, sizeof(m), got, prio));
    EXPECT_EQ(m.slot, i % 4);
  }
  // Frames went on while nothing was announced: the next one is not slot 10 % 4
  // by necessity, but decoding still runs.
  phsyq_frame_msg_t m{};
  bip::message_queue::size_type got = 0;
  unsigned prio = 0;
  EXPECT_TRUE(dq.timed_receive(&m, sizeof(m), got, prio, in_ms(2000)));
  phsyq_ack_msg_t stop{PHSYQ_MAGIC, PHSYQ_ACK_STOP};
  cq.send(&stop, sizeof(stop), 0);
  EXPECT_TRUE(wait_started(0, 33340));
  cq.send(&stop, sizeof(stop), 0);
}

TEST_F(CodecServer, ReceivingSideOfTheMediaLibraryGetsMatchingFrames) {
  start_source();
  phsyq_params_t p{};
  p.mode = PHSYQ_MODE_RX;
  p.channel = 1;
  p.port = 33341;
  p.url = "udp://@:1235";
  phsyq_t* q = phsyq_open(&p);
  ASSERT_NE(q, nullptr);
  block_fifo_t* fifo = block_FifoNew();
  q->connect(q, fifo);
  q->start(q);
  int frames = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  std::chrono::steady_clock::time_point first{};
  while (frames < 12 && std::chrono::steady_clock::now() < until) {
    block_t* b = block_FifoGetTimeout(fifo, 100);
    if (!b) continue;
    if (first == std::chrono::steady_clock::time_point{}) first = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - first < kSettle) {
      block_Release(b);
      continue;
    }
    EXPECT_EQ(b->fourcc, kNV12);
    EXPECT_EQ(b->width, kW);
    EXPECT_EQ(b->height, kH);
    EXPECT_EQ(b->i_buffer, int(kFrameBytes));
    EXPECT_EQ(b->mux_id, 1);
    // The block points into one of channel 1's slots, without a copy.
    const uint64_t off = b->phys_addr - phsyq_slot_phys(1, 0);
    EXPECT_LT(off, 4ull * PHSYQ_SLOT_SIZE);
    EXPECT_EQ(off % PHSYQ_SLOT_SIZE, 0u);
    EXPECT_EQ(b->p_buffer, framemem_phys_to_virt(static_cast<uint32_t>(b->phys_addr), kFrameBytes));
    EXPECT_GE(best_psnr(b->p_buffer, ref), 35.0) << "frame " << frames;
    block_Release(b);
    frames++;
  }
  EXPECT_EQ(frames, 12);
  EXPECT_EQ(q->is_active(q), 1);
  phsyq_counters_t c{};
  q->get_counters(q, &c);
  EXPECT_GE(c.frames, 12u);
  EXPECT_EQ(c.n_outputs, 1u);
  // Closing sends the stop message and removes the channel's queues.
  q->fclose(q);
  EXPECT_EQ(q, nullptr);
  EXPECT_FALSE(shm_exists(unit_shared_name("33341")));
  EXPECT_FALSE(shm_exists(unit_shared_name("33391")));
  block_FifoRelease(fifo);
  EXPECT_TRUE(wait_started(1, 33341));
}

TEST_F(CodecServer, WorkerWithoutChannelQueuesEndsAndFreesTheChannel) {
  // Nobody created 33346/33396: the worker's task and watcher fail and end.
  EXPECT_EQ(request(6, 33346, "udp://@:1299"), PHSYQ_ACK_STARTED);
  EXPECT_TRUE(wait_started(6, 33346));
}

// Two units with different roots on one machine: each decode server has
// queues of its own, so the second unit's start and stop leave the first
// one's server serving. On the board (no root) the names are the plain ones.
TEST_F(CodecServer, UnitsWithDifferentRootsServeSideBySide) {
  const std::string first_req = unit_shared_name("33333"), first_ans = unit_shared_name("33334");
  {
    unit_test::TempRoot other;
    const std::string req = unit_shared_name("33333"), ans = unit_shared_name("33334");
    EXPECT_NE(req, first_req);
    EXPECT_NE(ans, first_ans);
    EXPECT_EQ(req.rfind("33333_", 0), 0u) << req;
    bip::message_queue::remove(req.c_str());
    bip::message_queue::remove(ans.c_str());
    pid_t second = spawn({VEXA_CODEC_PATH, "-s", "aa"}, other.at("/server.log"));
    ASSERT_GT(second, 0);
    ASSERT_TRUE(unit_test::wait_until([&] { return shm_exists(req) && shm_exists(ans); }, 10000));
    EXPECT_EQ(request(7, 33347, "udp://@:1299"), PHSYQ_ACK_STARTED);
    ::kill(second, SIGTERM);
    int st = 0;
    EXPECT_EQ(::waitpid(second, &st, 0), second);
    EXPECT_FALSE(shm_exists(req));
  }
  EXPECT_TRUE(shm_exists(first_req)) << "the other unit's server took this unit's request queue";
  EXPECT_EQ(request(6, 33346, "udp://@:1299"), PHSYQ_ACK_STARTED);
  const char* root = std::getenv("UNIT_ROOT");
  const std::string saved = root ? root : "";
  ::unsetenv("UNIT_ROOT");
  EXPECT_EQ(unit_shared_name("33333"), "33333");
  ::setenv("UNIT_ROOT", saved.c_str(), 1);
}

TEST_F(CodecServer, FullAnswerQueueDoesNotStopTheServer) {
  // Ten answers nobody reads (channels outside the frame area end at once).
  bip::message_queue req(bip::open_only, unit_shared_name("33333").c_str());
  bip::message_queue ans(bip::open_only, unit_shared_name("33334").c_str());
  for (int ch = 20; ch < 31; ++ch) {
    phsyq_params_net_msg_t m;
    phsyq_make_request(&m, ch, 33340 + ch, "udp://@:1299");
    req.send(&m, sizeof(m), 0);
  }
  // The eleventh answer finds the queue full and is dropped after its wait.
  unit_test::wait_until([&] { return req.get_num_msg() == 0 && ans.get_num_msg() >= 10; }, 10000, 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the eleventh never comes
  EXPECT_EQ(ans.get_num_msg(), 10u);
  phsyq_ack_msg_t a{};
  bip::message_queue::size_type got = 0;
  unsigned prio = 0;
  int drained = 0;
  while (ans.try_receive(&a, sizeof(a), got, prio)) {
    EXPECT_EQ(a.ack_id, PHSYQ_ACK_STARTED);
    drained++;
  }
  EXPECT_EQ(drained, 10);
  EXPECT_FALSE(ans.timed_receive(&a, sizeof(a), got, prio, in_ms(300))) << "the dropped answer came late";
  // Still serving.
  EXPECT_EQ(request(5, 33345, "udp://@:1299"), PHSYQ_ACK_STARTED);
  EXPECT_EQ(waitpid(server, nullptr, WNOHANG), 0);
}

TEST_F(CodecServer, SigpipeIsIgnoredSigtermEndsWithStatusZero) {
  kill(server, SIGPIPE);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(waitpid(server, nullptr, WNOHANG), 0) << "SIGPIPE ended the server";
  EXPECT_EQ(request(2, 33342, "udp://@:1299"), PHSYQ_ACK_STARTED);
  ASSERT_EQ(kill(server, SIGTERM), 0);
  int status = 0;
  pid_t r = -1;
  unit_test::wait_until([&] { return (r = waitpid(server, &status, WNOHANG)) != 0; }, 5000, 100);
  ASSERT_EQ(r, server);
  server = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string log;
  {
    std::ifstream f(server_log);
    log.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(log.find("Received signal 15\n"), std::string::npos) << log;
  // The fixture removed every queue before the start: nothing of the server stays.
  EXPECT_FALSE(shm_exists(unit_shared_name("33333")));
  EXPECT_FALSE(shm_exists(unit_shared_name("33334")));
}

TEST_F(CodecServer, StopSignalWhileDecodingEndsTheWorkerAndRemovesTheQueues) {
  start_source();
  bip::message_queue dq(bip::create_only, unit_shared_name("33340").c_str(), 10, sizeof(phsyq_frame_msg_t));
  bip::message_queue cq(bip::create_only, unit_shared_name("33390").c_str(), 10, sizeof(phsyq_ack_msg_t));
  ASSERT_EQ(request(0, 33340, "udp://@:1235"), PHSYQ_ACK_STARTED);
  // The worker is decoding: a frame descriptor arrives.
  phsyq_frame_msg_t m{};
  bip::message_queue::size_type got = 0;
  unsigned prio = 0;
  ASSERT_TRUE(unit_test::wait_until([&] { return dq.timed_receive(&m, sizeof(m), got, prio, in_ms(100)); },
                                    20000));
  for (int sig : {SIGTERM, SIGTERM}) ASSERT_EQ(kill(server, sig), 0);  // a second signal changes nothing
  int status = 0;
  ASSERT_TRUE(unit_test::wait_until([&] { return waitpid(server, &status, WNOHANG) == server; },
                                    10000));
  server = -1;
  ASSERT_TRUE(WIFEXITED(status)) << root.read("/server.log");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(shm_exists(unit_shared_name("33333")));
  EXPECT_FALSE(shm_exists(unit_shared_name("33334")));
  // The channel queues belong to the requester and stay.
  EXPECT_TRUE(shm_exists(unit_shared_name("33340")));
}

TEST(CodecServerCommandLine, ArgumentsThatRunNothingReturnZero) {
  unit_test::TempRoot root;
  struct Case {
    std::vector<std::string> args;
    bool wrong;
  };
  const Case cases[] = {
      {{}, false},
      {{"-d", "2"}, false},                    // a channel without a port
      {{"-d", "2", "-p", "0"}, false},         // port 0
      {{"-d", "x2", "-p", "33342"}, true},     // not a number
      {{"-p", "33342", "-d", "99999999999"}, true},
      {{"-q"}, true},
      {{"-s"}, true},                          // -s without its argument
      // The test requester with no server to ask, and the one-channel
      // decoding mode with no requester queues: both end by themselves.
      {{"-d", "2", "-p", "33342"}, false},
      {{"-d", "2", "-p", "33342", "-u", "udp://@:1237"}, false},
  };
  for (const char* q : kQueues) bip::message_queue::remove(unit_shared_name(q).c_str());
  for (const Case& c : cases) {
    std::vector<std::string> args = {VEXA_CODEC_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string log = root.at("/cl.log");
    pid_t pid = spawn(args, log);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string out = root.read("/cl.log");
    EXPECT_EQ(out.find("Worng Command Line") != std::string::npos, c.wrong) << out;
  }
  EXPECT_FALSE(shm_exists(unit_shared_name("33342")));
  EXPECT_FALSE(shm_exists(unit_shared_name("33392")));
}

}  // namespace
