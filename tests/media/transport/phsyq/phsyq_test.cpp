// Physical frame queue element without the decode server process: the
// request record, the frame area, the receiving side against a server played
// by the test on "33333"/"33334" (request fields, empty-output rule, slot
// range, stop message, queue removal), a server that is absent or silent,
// start counting, the sending side without its queues, and is_active(int).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "block.h"
#include "framemem.h"
#include "phsyq/phsyq.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "unit_paths.h"

// Checks the element from outside, with the test taking the part of the other process. In the
// receiving tests one thread does this in a fixed order: create the server's two queues, open and
// start the element, answer its request, then announce slots and take the resulting blocks from
// the connected FIFOs. An announcement can only follow the request, because the element creates
// the queue that carries it. Queue names derive from fixed port numbers and outlive a process, so
// they are removed around the tests that rely on them. The last test needs no element: it starts
// processes that carry chosen arguments and asks is_active(int) about them.
extern char** environ;

namespace bip = boost::interprocess;
namespace bpt = boost::posix_time;

namespace {

// The four characters in little-endian order: 4E 56 31 32 reads "NV12".
constexpr uint32_t kNV12 = 0x3231564E;

// Boost's timed_receive takes an absolute UTC time, not a duration, so the deadline is worked out
// at the moment of the call.
bpt::ptime in_ms(int ms) { return bpt::microsec_clock::universal_time() + bpt::milliseconds(ms); }
bool shm_exists(const std::string& name) { return access(("/dev/shm/" + name).c_str(), F_OK) == 0; }

bool wait_inactive(phsyq_t* q, int ms) {
  return unit_test::wait_until([q] { return q->is_active(q) == 0; }, ms, 20);
}

TEST(PhsyqRecords, RequestLayoutAndUrlCut) {
  static_assert(offsetof(phsyq_params_net_msg_t, magic) == 0);
  static_assert(offsetof(phsyq_params_net_msg_t, mux_id) == 4);
  static_assert(offsetof(phsyq_params_net_msg_t, udp_port) == 8);
  static_assert(offsetof(phsyq_params_net_msg_t, url) == 12);
  static_assert(offsetof(phsyq_frame_msg_t, fourcc) == 16);
  struct Case {
    size_t len;
    // 98, 99 and 100 lie around the cut: 100 characters keep 99, which leaves room for the
    // terminating zero.
    size_t kept;
  } cases[] = {{0, 0}, {12, 12}, {98, 98}, {99, 99}, {100, 99}, {150, 99}};
  for (const Case& c : cases) {
    std::string url(c.len, 'u');
    phsyq_params_net_msg_t m;
    // The non-zero fill makes any byte that phsyq_make_request leaves unwritten show up in the
    // loop below.
    memset(&m, 0xEE, sizeof(m));
    phsyq_make_request(&m, 3, 33343, url);
    EXPECT_EQ(m.magic, 0x12345678u);
    EXPECT_EQ(m.mux_id, 3);
    EXPECT_EQ(m.udp_port, 33343);
    EXPECT_EQ(strnlen(m.url, sizeof(m.url)), c.kept) << c.len;
    // The whole tail has to be zero, not just one terminator: for a length of 12 the check starts
    // at byte 12 and runs to the end of the field.
    for (size_t i = c.kept; i < sizeof(m.url); ++i) ASSERT_EQ(m.url[i], 0) << c.len << " byte " << i;
  }
}

TEST(PhsyqRecords, ChannelAreas) {
  EXPECT_EQ(phsyq_slot_phys(0, 0), 0x43801000u);
  EXPECT_EQ(phsyq_slot_phys(0, 3), 0x43801000u + 3 * 0x400000u);
  EXPECT_EQ(phsyq_slot_phys(3, 0), 0x43801000u + 48u * 1024 * 1024);
  // A channel step is 0x1000000 and a slot step 0x400000, so four slots fill a channel. Channel 2,
  // slot 1 gives 0x43801000 + 0x2000000 + 0x400000 = 0x45C01000.
  EXPECT_EQ(phsyq_slot_phys(2, 1), 0x43801000u + 2 * 0x1000000u + 0x400000u);
}

class PhsyqRx : public ::testing::Test {
 protected:
  void SetUp() override {
    // A queue left by an aborted run would make create_only throw. The element uses two names: its
    // port, and its port plus 50 (33342 and 33392).
    for (const char* n : {"33333", "33334", "33342", "33392"}) bip::message_queue::remove(unit_shared_name(n).c_str());
    ASSERT_EQ(framemem_open(), 0);
  }
  void TearDown() override {
    // Two calls, because a test that stops early may leave two uses on the element. fclose clears
    // q with the last use, hence the second null check. The FIFOs go only after the element that
    // fills them.
    if (q) q->fclose(q);
    if (q) q->fclose(q);
    block_FifoRelease(a);
    block_FifoRelease(b);
    for (const char* n : {"33333", "33334", "33342", "33392"}) bip::message_queue::remove(unit_shared_name(n).c_str());
    framemem_close();
  }
  void make_server_queues() {
    // The maximum message size is exactly one record. Dropping the pointer later only closes the
    // handle; the name stays until it is removed.
    req = std::make_unique<bip::message_queue>(bip::create_only, unit_shared_name("33333").c_str(), 10, sizeof(phsyq_params_net_msg_t));
    ans = std::make_unique<bip::message_queue>(bip::create_only, unit_shared_name("33334").c_str(), 10, sizeof(phsyq_ack_msg_t));
  }
  void open_rx(int channel = 2, int port = 33342) {
    phsyq_params_t p{};
    p.mode = PHSYQ_MODE_RX;
    p.channel = channel;
    p.port = port;
    p.url = "udp://@:1237";
    q = phsyq_open(&p);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_NE(q, nullptr);
  }
  // Takes the request, checks it and answers with `code`.
  void serve(uint32_t code) {
    phsyq_params_net_msg_t m{};
    bip::message_queue::size_type got = 0;
    unsigned prio = 0;
    // If no request comes within 3 s, this returns without sending an answer.
    ASSERT_TRUE(req->timed_receive(&m, sizeof(m), got, prio, in_ms(3000)));
    EXPECT_EQ(got, sizeof(m));
    EXPECT_EQ(m.magic, PHSYQ_MAGIC);
    // The expected values are the defaults of open_rx, so a test that opens another channel or
    // port can't use this helper as it stands.
    EXPECT_EQ(m.mux_id, 2);
    EXPECT_EQ(m.udp_port, 33342);
    EXPECT_STREQ(m.url, "udp://@:1237");
    // The requester created its queues before it asked.
    EXPECT_TRUE(shm_exists(unit_shared_name("33342")));
    EXPECT_TRUE(shm_exists(unit_shared_name("33392")));
    phsyq_ack_msg_t a{PHSYQ_MAGIC, code};
    ans->send(&a, sizeof(a), 0);
  }
  void post(int slot, int size, int w, int h) {
    // open_only throws when the queue does not exist, so a call belongs after serve(), which has
    // seen the element's queues.
    bip::message_queue dq(bip::open_only, unit_shared_name("33342").c_str());
    phsyq_frame_msg_t m{slot, size, w, h, 0x33424752 /* any code: the receiver marks NV12 */};
    dq.send(&m, sizeof(m), 0);
  }

  unit_test::TempRoot root;
  std::unique_ptr<bip::message_queue> req, ans;
  phsyq_t* q = nullptr;
  block_fifo_t* a = nullptr;
  block_fifo_t* b = nullptr;
};

TEST_F(PhsyqRx, AnnouncedSlotsBecomeBlocksOnEmptyOutputsAndStopIsSent) {
  make_server_queues();
  open_rx();
  a = block_FifoNew();
  b = block_FifoNew();
  q->connect(q, a);
  q->connect(q, b);
  q->connect(q, a);  // listed once
  q->start(q);
  // The same thread answers, so start() must return without waiting for the server. The answer has
  // to follow promptly, as the element gives up after about a second.
  serve(PHSYQ_ACK_STARTED);

  // The frame the server would have decoded into slot 1 of channel 2.
  const int w = 64, h = 32, size = w * h * 3 / 2;
  // A 64x32 NV12 frame takes 64 * 32 * 3 / 2 = 3072 bytes. It is written before the slot is
  // announced.
  uint8_t* slot1 = static_cast<uint8_t*>(framemem_phys_to_virt(static_cast<uint32_t>(phsyq_slot_phys(2, 1)), size));
  ASSERT_NE(slot1, nullptr);
  for (int i = 0; i < size; ++i) slot1[i] = static_cast<uint8_t>(i * 7 + 3);

  post(1, size, w, h);
  block_t* f = block_FifoGetTimeout(a, 2000);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->fourcc, kNV12);
  EXPECT_EQ(f->width, w);
  EXPECT_EQ(f->height, h);
  EXPECT_EQ(f->i_buffer, size);
  EXPECT_EQ(f->mux_id, 2);
  EXPECT_EQ(f->phys_addr, phsyq_slot_phys(2, 1));
  EXPECT_EQ(f->p_buffer, slot1);  // no copy
  EXPECT_EQ(memcmp(f->p_buffer, slot1, size), 0);
  block_Release(f);

  // b never drains: it keeps the first block and gets nothing more. A slot
  // number outside 0..3 is counted and dropped.
  post(2, size, w, h);
  ASSERT_NE(f = block_FifoGetTimeout(a, 2000), nullptr);
  block_Release(f);
  post(4, size, w, h);
  post(-1, size, w, h);
  // Messages of equal priority arrive in order, so once slot 3 comes out, both bad slots have
  // already been handled.
  post(3, size, w, h);
  ASSERT_NE(f = block_FifoGetTimeout(a, 2000), nullptr);
  EXPECT_EQ(f->phys_addr, phsyq_slot_phys(2, 3));
  block_Release(f);
  EXPECT_EQ(block_FifoGetTimeout(a, 200), nullptr) << "the bad slots made blocks";
  EXPECT_EQ(block_FifoCount(b), 1);
  phsyq_counters_t c{};
  q->get_counters(q, &c);
  // Slots 1, 2, 4, -1 and 3: the counter includes the two that were dropped.
  EXPECT_EQ(c.frames, 5u);
  EXPECT_EQ(c.n_outputs, 2u);

  // Two users: one fclose releases one use and leaves the element running.
  q->start(q);
  q->fclose(q);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->is_active(q), 1);

  // The last one sends {magic, 1} on the control queue and removes both queues.
  phsyq_ack_msg_t stop{};
  // The receive runs beside fclose, because the last fclose also removes the control queue and its
  // name could not be opened afterwards.
  std::thread reader([&] {
    bip::message_queue cq(bip::open_only, unit_shared_name("33392").c_str());
    bip::message_queue::size_type got = 0;
    unsigned prio = 0;
    cq.timed_receive(&stop, sizeof(stop), got, prio, in_ms(3000));
  });
  q->disconnect(q, b);
  q->fclose(q);
  // The join comes before stop is read, since the thread writes it.
  reader.join();
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(stop.magic, PHSYQ_MAGIC);
  EXPECT_EQ(stop.ack_id, PHSYQ_ACK_STOP);
  EXPECT_FALSE(shm_exists(unit_shared_name("33342")));
  EXPECT_FALSE(shm_exists(unit_shared_name("33392")));
  block_FifoEmpty(b);
}

TEST_F(PhsyqRx, BusyAnswerIsTakenLikeAStartedOne) {
  make_server_queues();
  open_rx();
  a = block_FifoNew();
  q->connect(q, a);
  q->start(q);
  serve(PHSYQ_ACK_BUSY);
  // The element is also active while it still waits for an answer, so it gets time to act on this
  // one first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(q->is_active(q), 1);
  post(0, 1024, 32, 16);
  block_t* f = block_FifoGetTimeout(a, 2000);
  ASSERT_NE(f, nullptr);
  block_Release(f);
}

TEST_F(PhsyqRx, NoServerEndsAtOnceAndLeavesNoQueue) {
  open_rx();
  q->start(q);
  EXPECT_TRUE(wait_inactive(q, 2000));
  EXPECT_FALSE(shm_exists(unit_shared_name("33342")));
  EXPECT_FALSE(shm_exists(unit_shared_name("33392")));
  q->fclose(q);
  EXPECT_EQ(q, nullptr);
}

TEST_F(PhsyqRx, SilentServerEndsAfterItsSecondAndTheRequestStaysQueued) {
  make_server_queues();
  open_rx();
  const auto t0 = std::chrono::steady_clock::now();
  q->start(q);
  EXPECT_TRUE(wait_inactive(q, 4000));
  // 900 ms leaves a margin below the one-second wait.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_FALSE(shm_exists(unit_shared_name("33342")));
  EXPECT_FALSE(shm_exists(unit_shared_name("33392")));
  EXPECT_EQ(req->get_num_msg(), 1u);
  // An answer that comes too late is left for the next requester.
  phsyq_ack_msg_t late{PHSYQ_MAGIC, PHSYQ_ACK_STARTED};
  // Sent before the second element exists. That element can reuse port 33342 because the first has
  // already removed its queues.
  ans->send(&late, sizeof(late), 0);
  phsyq_t* second = nullptr;
  {
    phsyq_params_t p{};
    p.mode = PHSYQ_MODE_RX;
    p.channel = 2;
    p.port = 33342;
    p.url = "udp://@:1237";
    second = phsyq_open(&p);
  }
  second->start(second);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(second->is_active(second), 1) << "the queued answer was not taken";
  // After 300 ms an unanswered element would still be waiting, so it is the empty queue that shows
  // the answer was taken.
  EXPECT_EQ(ans->get_num_msg(), 0u);
  second->fclose(second);
  EXPECT_EQ(second, nullptr);
}

TEST(PhsyqModes, OtherModeRunsNoTaskAndClosesAtOnce) {
  phsyq_params_t p{};
  p.mode = 3;
  p.channel = 1;
  p.port = 33341;
  phsyq_t* q = phsyq_open(&p);
  ASSERT_NE(q, nullptr);
  // start() reports success even though no task runs for this mode.
  EXPECT_EQ(q->start(q), 0);
  EXPECT_EQ(q->is_active(q), 0);
  EXPECT_EQ(q->reserved, nullptr);
  q->fclose(q);
  EXPECT_EQ(q, nullptr);
}

TEST(PhsyqModes, SendingSideWithoutItsQueuesEnds) {
  unit_test::TempRoot root;
  ASSERT_EQ(framemem_open(), 0);
  bip::message_queue::remove(unit_shared_name("33344").c_str());
  bip::message_queue::remove(unit_shared_name("33394").c_str());
  phsyq_params_t p{};
  p.mode = PHSYQ_MODE_TX;
  p.channel = 4;
  p.port = 33344;
  p.url = "udp://@:1239";
  phsyq_t* q = phsyq_open(&p);
  ASSERT_NE(q, nullptr);
  q->start(q);
  q->wait_finish(q);  // returns: the task ended by itself
  EXPECT_EQ(q->is_active(q), 0);
  q->fclose(q);
  EXPECT_EQ(q, nullptr);
  framemem_close();
}

TEST(PhsyqModes, ChannelOutsideTheFrameAreaEnds) {
  unit_test::TempRoot root;
  ASSERT_EQ(framemem_open(), 0);
  for (int mode : {PHSYQ_MODE_RX, PHSYQ_MODE_TX}) {
    phsyq_params_t p{};
    p.mode = mode;
    // By the 0x1000000 step, channel 40 would begin at 0x43801000 + 0x28000000 = 0x6B801000.
    p.channel = 40;
    p.port = 33380;
    phsyq_t* q = phsyq_open(&p);
    ASSERT_NE(q, nullptr);
    q->start(q);
    q->wait_finish(q);
    EXPECT_EQ(q->is_active(q), 0) << mode;
    q->fclose(q);
  }
  EXPECT_FALSE(shm_exists(unit_shared_name("33380")));
  framemem_close();
}

// Runs bash from the PATH with args as its argument list, args[0] included. Returns -1 on failure;
// otherwise the caller has to kill and reap the process.
pid_t spawn_named(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "bash", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Whether the spawned shell has become the named process.
bool runs_as_decode_server(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "r");
  if (!f) return false;
  char arg0[64] = {};
  // The arguments in cmdline are separated by zero bytes, so the string built from the buffer ends
  // after the first one. Reading one byte less than the zeroed buffer keeps it terminated.
  size_t n = std::fread(arg0, 1, sizeof(arg0) - 1, f);
  std::fclose(f);
  return n > 0 && std::string(arg0) == "/vexa_codec.out";
}

TEST(PhsyqIsActive, DecodeServerForChannelByArguments) {
  EXPECT_FALSE(is_active(2));
  // A process whose command is "/vexa_codec.out" with the channel's arguments.
  pid_t p12 = spawn_named({"bash", "-c", "exec -a /vexa_codec.out perl -e 'sleep 5' -- -d 12"});
  ASSERT_GT(p12, 0);
  // Until the exec the first argument is still "bash", and the check for channel 2 would pass
  // without testing anything.
  ASSERT_TRUE(unit_test::wait_until([&] { return runs_as_decode_server(p12); }, 10000));
  EXPECT_FALSE(is_active(2)) << "-d 12 counted for channel 2";
  EXPECT_TRUE(is_active(12));
  pid_t p2 = spawn_named({"bash", "-c", "exec -a /vexa_codec.out perl -e 'sleep 5' -- -s aa -d 2"});
  ASSERT_GT(p2, 0);
  ASSERT_TRUE(unit_test::wait_until([&] { return runs_as_decode_server(p2); }, 10000));
  EXPECT_TRUE(is_active(2));
  // The 3 stands before "-d" and nothing follows it, so the option has no value to match.
  pid_t plast = spawn_named({"bash", "-c", "exec -a /vexa_codec.out perl -e 'sleep 5' -- 3 -d"});
  ASSERT_GT(plast, 0);
  ASSERT_TRUE(unit_test::wait_until([&] { return runs_as_decode_server(plast); }, 10000));
  EXPECT_FALSE(is_active(3)) << "\"-d\" as the last argument";
  for (pid_t p : {p12, p2, plast}) {
    kill(p, SIGKILL);
    // Reaping removes the process entry, so the final check sees none of the three.
    waitpid(p, nullptr, 0);
  }
  EXPECT_FALSE(is_active(2));
}

}  // namespace
