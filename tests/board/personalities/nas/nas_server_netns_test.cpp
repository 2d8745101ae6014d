// The NAS control server on TCP 3343 in a private network namespace, against
// the python3 client written from the protocol tables. A stand-in partition
// manager records every call; one test runs the board's own manager on a
// sparse disk image linked as the USB disk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd_runner.h"
#include "nas/nas_server.h"
#include "storage_test_util.h"
#include "test_peer.h"
#include "unit_test_support.h"
#include "unit_wait.h"


namespace {

std::mutex g_mutex;
std::vector<std::string> g_calls;
int g_results[5] = {};  // add, remove, remove_all, format, rename

void note(const std::string& s) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_calls.push_back(s);
}
std::vector<std::string> calls() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_calls;
}

const nas_partition_ops_t kRecorded = {
    [](uint64_t size, const std::string& n, const std::string& d) {
      note("add " + std::to_string(size) + " " + n + " " + d);
      return g_results[0];
    },
    [](const std::string& n, const std::string& d) {
      note("delete " + n + " " + d);
      return g_results[1];
    },
    [](const std::string& d) {
      note("delete_all " + d);
      return g_results[2];
    },
    [](const std::string& n, const std::string& d) {
      note("format " + n + " " + d);
      return g_results[3];
    },
    [](const std::string& o, const std::string& n, const std::string& d) {
      note("rename " + o + " " + n + " " + d);
      return g_results[4];
    },
    [] {
      partition_t p{};
      std::strcpy(p.name, "video");
      p.size_gb = 1;
      return std::vector<partition_t>{p};
    },
    [](get_info_response_t* r, const std::string& d) {
      note("disk_info " + d);
      r->disk_size_gb = 2;
      r->free_total_gb = 1;
      r->free_max_gb = 1;
      return 0;
    },
};

struct py_result {
  int status = -1;
  std::string out;
};

// Runs the client with its arguments to its end; its standard output is returned.
py_result run_client(const std::vector<std::string>& args) {
  py_result r;
  std::vector<std::string> full{"python3", std::string(UNIT_TEST_DIR) + "/nas_client.py", "127.0.0.1", "3343"};
  full.insert(full.end(), args.begin(), args.end());
  r.status = unit_test::run_peer(full, &r.out);
  return r;
}

// A client from `from` (host order; every 127.x.y.z is the namespace's own
// loopback, so each stands for another host).
int connect_once(uint32_t from = INADDR_LOOPBACK) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(from);
  if (::bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(s);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(NAS_PORT);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Connects once the server listens.
int connect_local(uint32_t from = INADDR_LOOPBACK) {
  int s = -1;
  unit_test::wait_until([&] { return (s = connect_once(from)) >= 0; });
  return s;
}

// Whether the server closed the connection (replies waiting are read away).
bool closed_by_server(int s) {
  char buf[256];
  for (;;) {
    const ssize_t k = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
    if (k > 0) continue;
    return k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

int slots_taken() { return __builtin_popcount(nasServer.handle()->client_slots.load()); }

// Type 12, sequence 1, no body: E4 0C 01 0000 and its CRC-8 (0x8C by the
// python client's own CRC); answered with PARTITION_ACK, result 0.
const std::vector<uint8_t> kRequest12 = {0xE4, 12, 1, 0, 0, 0x8C};

// Whether the 14-byte PARTITION_ACK of kRequest12 arrives on `s` within
// `timeout_ms` (false at once when the server closes the connection).
bool acked(int s, int timeout_ms = 15000) {
  uint8_t ack[14] = {};
  size_t got = 0;
  bool closed = false;
  unit_test::wait_until([&] {
    const ssize_t k = ::recv(s, ack + got, sizeof ack - got, MSG_DONTWAIT);
    if (k > 0) got += static_cast<size_t>(k);
    closed = k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    return closed || got == sizeof ack;
  }, timeout_ms);
  int32_t result = -1;
  uint32_t type = 0;
  std::memcpy(&result, ack + 6, sizeof result);
  std::memcpy(&type, ack + 10, sizeof type);
  return got == sizeof ack && ack[0] == NAS_SYNC && ack[1] == PARTITION_ACK && ack[2] == 1 && result == 0 &&
         type == 12;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class NasServer : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
    {
      std::lock_guard<std::mutex> g(g_mutex);
      g_calls.clear();
    }
    root.write("/dev/sda", "");
  }
  void TearDown() override { nasServer.term_server(); }
  void start() { ASSERT_NE(nasServer.init_server(&kRecorded), nullptr); }
  unit_test::TempRoot root;
};

TEST_F(NasServer, EveryRequestTypeAndFramingFault) {
  const int results[5] = {0, 4, 6, 3, 7};
  std::memcpy(g_results, results, sizeof results);
  start();
  const auto r = run_client({"script", "0,4,6,3,7"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("DISK 2 1 1"), std::string::npos) << r.out;
  // Bad names, the bad CRC and the oversized body never reached the manager.
  EXPECT_EQ(calls(), (std::vector<std::string>{"add 1 video /dev/sda", "disk_info /dev/sda", "format video /dev/sda",
                                               "rename video films /dev/sda", "delete films /dev/sda",
                                               "delete_all /dev/sda", "delete video /dev/sda"}));
}

TEST_F(NasServer, NewClientsAreReadAfterTheirPauseWithoutDelayingOthers) {
  start();
  const auto r = run_client({"timed"});
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(NasServer, SdCardServesWhenNoUsbDisk) {
  std::filesystem::remove(root.at("/dev/sda"));
  root.write("/dev/mmcblk1", "");
  start();
  const auto r = run_client({"call", "1", "2", "video"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(calls(), (std::vector<std::string>{"delete video /dev/mmcblk1"}));
}

TEST_F(NasServer, WithoutDiskSessionIdlesAndEndsWhenPeerLeaves) {
  std::filesystem::remove(root.at("/dev/sda"));
  start();
  const int c = connect_local();
  ASSERT_GE(c, 0);
  const uint8_t req[6] = {0xE4, 12, 1, 0, 0, 0};
  ASSERT_EQ(::send(c, req, sizeof req, 0), 6);
  ASSERT_TRUE(unit_test::wait_until([] { return nasServer.handle()->client_slots.load() == 1u; }));
  ::sleep(3);  // past the pause before a new client is read
  const double before = cpu_seconds();
  ::sleep(2);  // nothing may happen meanwhile: the session must not spin
  EXPECT_LT(cpu_seconds() - before, 0.5);
  EXPECT_TRUE(calls().empty());
  ::close(c);
  EXPECT_TRUE(unit_test::wait_until([] { return nasServer.handle()->client_slots.load() == 0u; }));
}

TEST_F(NasServer, TwentyFirstClientIsClosedAndSlotsComeBack) {
  start();
  std::vector<int> held;
  for (int i = 0; i < NAS_MAX_CLIENTS; ++i) {
    held.push_back(connect_local(INADDR_LOOPBACK + 1 + i % 2));
    ASSERT_GE(held.back(), 0);
    ASSERT_TRUE(unit_test::wait_until([&] { return __builtin_popcount(nasServer.handle()->client_slots.load()) == i + 1; }));
  }
  const int extra = connect_local();
  ASSERT_GE(extra, 0);
  char c;
  timeval tv{10, 0};
  ::setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(extra, &c, 1, 0), 0);  // closed by the server
  ::close(extra);
  ::close(held[3]);
  ASSERT_TRUE(unit_test::wait_until([] { return !(nasServer.handle()->client_slots.load() & (1u << 3)); }));
  const int again = connect_local();
  ASSERT_GE(again, 0);
  EXPECT_TRUE(unit_test::wait_until([] { return nasServer.handle()->client_slots.load() == 0xFFFFFu; }));
  // Stopping ends every session and returns.
  nasServer.term_server();
  EXPECT_EQ(::recv(again, &c, 1, 0), 0);
  ::close(again);
  for (int s : held) ::close(s);
}

// 25 silent connections from one address take that address's share of the
// slots only; a client from another address is served while they stay; once
// they close, the same address gets its whole share back and is served.
TEST_F(NasServer, SilentFloodFromOneAddressLocksNoOtherOut) {
  start();
  std::vector<int> flood;
  for (int i = 0; i < 25; ++i) {
    flood.push_back(connect_local(INADDR_LOOPBACK + 1));
    ASSERT_GE(flood.back(), 0);
  }
  int closed = 0;
  EXPECT_TRUE(unit_test::wait_until([&] {
    for (int& s : flood)
      if (s >= 0 && closed_by_server(s)) {
        ::close(s);
        s = -1;
        ++closed;
      }
    return closed == 25 - NAS_MAX_CLIENTS_PER_PEER;
  }, 5000));
  EXPECT_EQ(slots_taken(), NAS_MAX_CLIENTS_PER_PEER);
  // The python client comes from 127.0.0.1.
  const auto r = run_client({"call", "2", "8"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("RESULT 0"), std::string::npos) << r.out;
  EXPECT_EQ(calls(), (std::vector<std::string>{"delete_all /dev/sda"}));
  for (int& s : flood)
    if (s >= 0) {
      ::close(s);
      s = -1;
    }
  ASSERT_TRUE(unit_test::wait_until([] { return slots_taken() == 0; }));
  std::vector<int> again;
  for (int i = 0; i < NAS_MAX_CLIENTS_PER_PEER; ++i) {
    again.push_back(connect_local(INADDR_LOOPBACK + 1));
    ASSERT_GE(again.back(), 0);
  }
  EXPECT_TRUE(unit_test::wait_until([] { return slots_taken() == NAS_MAX_CLIENTS_PER_PEER; }));
  ASSERT_EQ(::send(again.back(), kRequest12.data(), kRequest12.size(), 0), (ssize_t)kRequest12.size());
  EXPECT_TRUE(acked(again.back()));
  int kept = 0;
  for (int s : again) {
    if (!closed_by_server(s)) ++kept;
    ::close(s);
  }
  EXPECT_EQ(kept, NAS_MAX_CLIENTS_PER_PEER);
}

// Once a session reads, a whole request is owed within the set time, and a
// request once begun; a client that has sent one and then waits is never cut.
TEST_F(NasServer, SessionThatCompletesNoRequestInTimeIsClosed) {
  start();
  constexpr int kWaitMs = 500;
  nasServer.handle()->frame_wait_ms.store(kWaitMs);
  const std::vector<uint8_t> ok = kRequest12;
  std::vector<uint8_t> bad_crc = ok;
  bad_crc[5] ^= 0x5A;
  std::vector<uint8_t> ok_then_half = ok;
  ok_then_half.insert(ok_then_half.end(), {0xE4, 12, 2});
  struct row {
    const char* what;
    std::vector<uint8_t> bytes;
    bool trickle;  // then one more byte about every 10 ms
    bool closed;
  } rows[] = {
      {"silent from the start", {}, false, true},
      {"half a header", {0xE4, 12, 1}, false, true},
      {"a header announcing a body that never comes", {0xE4, 12, 1, 4, 0, 0}, false, true},
      {"a long body a byte at a time", {0xE4, 12, 1, 0xA0, 0x0F, 0}, true, true},
      {"a whole request with a wrong crc", bad_crc, false, true},
      {"a whole request, then half of one", ok_then_half, false, true},
      {"a whole request, then waiting", ok, false, false},
  };
  std::vector<int> socks;
  for (const row& r : rows) {
    socks.push_back(connect_local());
    ASSERT_GE(socks.back(), 0);
    if (!r.bytes.empty()) {
      ASSERT_EQ(::send(socks.back(), r.bytes.data(), r.bytes.size(), 0), (ssize_t)r.bytes.size());
    }
  }
  std::vector<bool> closed(socks.size(), false);
  // The pause before a new client is read (2 s), the time, and a margin.
  unit_test::wait_until([&] {
    bool all = true;
    for (size_t i = 0; i < socks.size(); ++i) {
      if (!closed[i]) closed[i] = closed_by_server(socks[i]);
      if (!closed[i] && rows[i].trickle) {
        const uint8_t zero = 0;
        ::send(socks[i], &zero, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (rows[i].closed && !closed[i]) all = false;
    }
    return all;
  }, 2000 + kWaitMs + 8000);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kWaitMs));  // the waiting client outlives the time
  for (size_t i = 0; i < socks.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    // Those to be cut count as cut only while the trickles still ran.
    if (!rows[i].closed) closed[i] = closed_by_server(socks[i]);
    EXPECT_EQ(closed[i], rows[i].closed);
    ::close(socks[i]);
  }
  EXPECT_TRUE(unit_test::wait_until([] { return nasServer.handle()->client_slots.load() == 0u; }));
}

// Time without a disk is not time owed: a client that waited for the disk
// longer than the set time, with its request sent or not yet, is answered
// once the disk is there.
TEST_F(NasServer, TimeOwedStartsAgainWhenTheDiskComesBack) {
  std::filesystem::remove(root.at("/dev/sda"));
  start();
  constexpr int kWaitMs = 1500;
  nasServer.handle()->frame_wait_ms.store(kWaitMs);
  const std::vector<uint8_t> half_before(kRequest12.begin(), kRequest12.begin() + 3);
  const std::vector<uint8_t> half_after(kRequest12.begin() + 3, kRequest12.end());
  struct row {
    const char* what;
    std::vector<uint8_t> before, after;  // sent before and after the disk comes
  } rows[] = {
      {"the request sent while there was no disk", kRequest12, {}},
      {"half of it before, half after", half_before, half_after},
      {"the request sent once the disk is back", {}, kRequest12},
  };
  std::vector<int> socks;
  for (const row& r : rows) {
    socks.push_back(connect_local());
    ASSERT_GE(socks.back(), 0);
    if (!r.before.empty()) {
      ASSERT_EQ(::send(socks.back(), r.before.data(), r.before.size(), 0), (ssize_t)r.before.size());
    }
  }
  ASSERT_TRUE(unit_test::wait_until([&] { return slots_taken() == (int)socks.size(); }));
  // The pause before a new client is read (2 s), then twice the time owed.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000 + 2 * kWaitMs));
  EXPECT_EQ(slots_taken(), (int)socks.size());
  root.write("/dev/sda", "");
  for (size_t i = 0; i < socks.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    if (!rows[i].after.empty()) {
      EXPECT_EQ(::send(socks[i], rows[i].after.data(), rows[i].after.size(), MSG_NOSIGNAL),
                (ssize_t)rows[i].after.size());
    }
  }
  for (size_t i = 0; i < socks.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_TRUE(acked(socks[i]));
    ::close(socks[i]);
  }
}

// Disk size, free sum and largest gap in GiB as "sfdisk -J" and the device's
// size give them, "DISK a b c" (disk_gaps.py).
std::string disk_info_from_sfdisk(const std::string& device) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  o.timeout_ms = 30000;
  cmdr_run({"python3", std::string(UNIT_TEST_DIR) + "/disk_gaps.py", device}, o);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The board's partition manager on a 2 GiB sparse image linked as `disk`.
void partitions_on_image(const std::string& disk) {
  std::string why;
  if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  if (!st::have_tools({"losetup", "sfdisk", "parted", "partprobe", "mkfs.ext4", "blkid"}, &why)) GTEST_SKIP() << why;
  if (!st::private_mounts(&why)) GTEST_SKIP() << why;
  unit_test::TempRoot root;
  st::CmdLog log{root.path(), false};
  st::link_unit("/etc/mtab", "/proc/self/mounts");
  storage_reset_partitions();
  st::DiskImage img(2048, {}, true);
  if (!img.ok()) GTEST_SKIP() << img.why();
  img.link_disk(disk);
  ASSERT_EQ(setup_partition(nullptr), 0);
  ASSERT_NE(nasServer.init_server(), nullptr);

  // Empty: 2 GiB, everything past the first 64 MiB free.
  auto r = run_client({"disk"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string empty = disk_info_from_sfdisk(img.device());
  EXPECT_EQ(empty, "DISK 2 1 1");
  EXPECT_NE(r.out.find(empty + "\n"), std::string::npos) << r.out;
  r = run_client({"call", "0", "1", "video", "1"});
  EXPECT_NE(r.out.find("RESULT 0"), std::string::npos) << r.out;
  r = run_client({"call", "5", "2"});
  EXPECT_NE(r.out.find("PART video 1"), std::string::npos) << r.out;
  r = run_client({"disk"});
  ASSERT_EQ(r.status, 0) << r.out;
  // 1 GiB taken: under 1 GiB left in whole GiB.
  const std::string one = disk_info_from_sfdisk(img.device());
  EXPECT_EQ(one, "DISK 2 0 0");
  EXPECT_NE(r.out.find(one + "\n"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::is_directory(root.at("/nas/video")));
  r = run_client({"call", "4", "3", "video", "clips"});
  EXPECT_NE(r.out.find("RESULT 0"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::is_directory(root.at("/nas/clips")));
  r = run_client({"call", "3", "4", "clips"});
  EXPECT_NE(r.out.find("RESULT 0"), std::string::npos) << r.out;
  log.clear();
  r = run_client({"call", "0", "5", "../x", "1"});
  EXPECT_NE(r.out.find("RESULT 1"), std::string::npos) << r.out;
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("parted"), std::string::npos) << l;
  r = run_client({"call", "1", "6", "clips"});
  EXPECT_NE(r.out.find("RESULT 0"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(root.at("/nas/clips")));
  // The gap is whole again.
  r = run_client({"disk"});
  EXPECT_EQ(disk_info_from_sfdisk(img.device()), empty);
  EXPECT_NE(r.out.find(empty + "\n"), std::string::npos) << r.out;
  r = run_client({"call", "0", "7", "a", "1"});
  EXPECT_NE(r.out.find("RESULT 0"), std::string::npos) << r.out;
  r = run_client({"call", "2", "8"});
  EXPECT_NE(r.out.find("RESULT 0"), std::string::npos) << r.out;
  r = run_client({"call", "5", "9"});
  EXPECT_EQ(r.out.find("PART"), std::string::npos) << r.out;
  nasServer.term_server();
  Stop_Mount_Task();
  st::unmount_below(root.path());
  storage_reset_partitions();
}

TEST(NasOnDisk, PartitionsOnTheImageAsUsbDisk) {
  UNIT_REQUIRE_NETNS();
  partitions_on_image("sda");
}

// The same image as the SD card, with no USB disk present.
TEST(NasOnDisk, PartitionsOnTheImageAsSdCard) {
  UNIT_REQUIRE_NETNS();
  partitions_on_image("mmcblk1");
}

}  // namespace
