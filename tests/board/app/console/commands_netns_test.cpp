// The console's commands in-process, without a board core: the registered
// table as HELP lists it, the small helpers, loginweb against python3's MD5
// and the serial bridge test between two python3 pseudo-terminal peers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/cli.h"
#include "console/cli_io.h"
#include "console/console_commands.h"
#include "console_golden.h"
#include "merid/merid_manager.h"
#include "pty_peer.h"
#include "systemlog.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

using unit_test::wait_until;

// Everything the console wrote, its zero bytes and CR dropped.
class Out {
 public:
  // Capture goes to an anonymous in-memory file, and the console gets -1 as input, so nothing is
  // read from the test's own terminal. The redirection is shared by the whole process: keep one
  // Out alive at a time, declared before the first command whose output matters.
  Out() {
    fd_ = ::memfd_create("console_out", 0);
    cli_io_set_fds(-1, fd_);
  }
  // The console goes back to descriptors 0 and 1 before the file is closed, so that later output
  // does not go to a closed or reused descriptor.
  ~Out() {
    cli_io_set_fds(0, 1);
    ::close(fd_);
  }
  // Returns what was written since the previous call and empties the file, so each expectation
  // sees just the commands run in between. Reading with pread leaves the shared file offset alone;
  // the truncate and the rewind then go together, because a writer keeping its old offset would
  // leave a hole in front of the next output.
  std::string take() {
    std::string all;
    char b[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(fd_, b, sizeof b, off)) > 0) {
      for (ssize_t i = 0; i < n; ++i)
        if (b[i] != 0 && b[i] != '\r') all.push_back(b[i]);
      off += n;
    }
    (void)!::ftruncate(fd_, 0);
    ::lseek(fd_, 0, SEEK_SET);
    return all;
  }

 private:
  int fd_ = -1;
};

// Gives the command's standard output. An empty string comes back both for a command that printed
// nothing and for a shell that could not be started; the exit status is dropped.
std::string shell_out(const std::string& cmd) {
  std::string r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return r;
  char b[512];
  size_t n;
  while ((n = std::fread(b, 1, sizeof b, f)) > 0) r.append(b, n);
  ::pclose(f);
  return r;
}

TEST(ConsoleCommands, HelpListsTheTableInItsOrder) {
  Out out;
  TesttoolInit();
  EXPECT_EQ(RegisterDebug(), 0);
  cli_execute("HELP");
  EXPECT_EQ(out.take(), console_golden::help_listing());
  cli_execute("HELP record");
  EXPECT_EQ(out.take(), "record       - <mux> <on/off>\n");
  // Without a board core the board commands do nothing and say nothing.
  cli_execute("record 1 1");
  cli_execute("vstart 0 8");
  EXPECT_EQ(out.take(), "");
  cli_execute("recsetup 9 1");  // a mux outside 0..7: nothing
  EXPECT_EQ(out.take(), "");
  cli_execute("gpset 5");
  const std::string marker = out.take();
  // rfind with position 0 can match at the very start and nowhere else, so a result of 0 is a
  // prefix test. The middle of the marker line is left unchecked.
  EXPECT_EQ(marker.rfind("cli_gps_merid_set_params.", 0), 0u) << marker;
  EXPECT_EQ(marker.substr(marker.size() - 2), " \n") << marker;
}

TEST(ConsoleCommands, MeridStreamHookWithoutAMeridEdition) {
  // No Merid edition runs: the stream hook answers -1 and starts none.
  ASSERT_EQ(p_merid, nullptr);
  EXPECT_EQ(merid_stream_operation(0, 1, "127.0.0.1", 5000), -1);
  EXPECT_EQ(p_merid, nullptr);
}

TEST(ConsoleCommands, TimeTextAtAPinnedZone) {
  const char* old = std::getenv("TZ");
  // The value is copied because a later setenv may invalidate the pointer that getenv returned.
  // After that, old serves just to tell a variable that was unset from one that was set but empty.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(convertTimeFromEpochToString(0), "00:00:00 01/01/1970");
  EXPECT_EQ(convertTimeFromEpochToString(1700000000), "22:13:20 14/11/2023");
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  // EST5 is five hours behind UTC, so the same second reads 17:13:20 instead of 22:13:20. This
  // shows that the text follows the zone of the process.
  EXPECT_EQ(convertTimeFromEpochToString(1700000000), "17:13:20 14/11/2023");
  // 2^60 seconds is more than thirty billion years, beyond what the int year of struct tm can
  // hold, so the conversion to calendar time fails and the fallback text must appear.
  EXPECT_EQ(convertTimeFromEpochToString(static_cast<time_t>(1) << 60), "Invalid time");
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(ConsoleCommands, FastEncodingMaskTable) {
  struct Case {
    int a, b, c, d;
    uint32_t mask;
  };
  // The first four columns are bitrate, frame rate, width and height, with -1 for a value not
  // given. Bit 1 stands for the bitrate, 2 for the frame rate and 4 for the size, which needs both
  // width and height: 640 with -1 gives mask 0. Zero counts as given, so four zeros give 1+2+4 =
  // 7.
  const Case cases[] = {
      {-1, -1, -1, -1, 0}, {1000, -1, -1, -1, 1}, {-1, 25, -1, -1, 2}, {-1, -1, 640, 480, 4},
      {-1, -1, 640, -1, 0}, {-1, -1, -1, 480, 0}, {0, 0, 0, 0, 7},      {2000, 30, 1280, 720, 7},
  };
  for (const auto& c : cases) {
    const enc_fast_params_t e = cli_enc_fast_params(c.a, c.b, c.c, c.d);
    EXPECT_EQ(e.mask, c.mask) << c.a << " " << c.b << " " << c.c << " " << c.d;
    // The values are carried over unchanged even where their bit is clear, so the mask alone tells
    // which of them count.
    EXPECT_EQ(e.bitrate, c.a);
    EXPECT_EQ(e.frame_rate, c.b);
    EXPECT_EQ(e.width, c.c);
    EXPECT_EQ(e.height, c.d);
  }
}

TEST(ConsoleCommands, JpegNameFromSixCharacters) {
  struct Case {
    std::string typed;
    bool passed;
  };
  // Five and six characters sit on either side of the limit. The name of 49 characters must come
  // back whole, not cut.
  const Case cases[] = {{"", false}, {"abcde", false}, {"abcdef", true}, {std::string(49, 'n'), true}};
  for (const auto& c : cases) {
    const char* name = cli_jpeg_name(c.typed);
    if (c.passed) {
      // A fatal check, because building a std::string from a null pointer on the next line would
      // be undefined.
      ASSERT_NE(name, nullptr) << c.typed;
      EXPECT_EQ(std::string(name), c.typed);
    } else {
      EXPECT_EQ(name, nullptr) << c.typed;
    }
  }
}

// ---- loginweb ----

// A UDP socket on the log collector's port (this test's own namespace).
struct LogCatcher {
  // Stays -1 when the port could not be bound; drain then returns an empty text at once instead of
  // failing.
  int fd = -1;
  LogCatcher() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4100);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~LogCatcher() {
    if (fd >= 0) ::close(fd);
  }
  std::string drain() {
    std::string all;
    // Larger than the biggest UDP payload, so no datagram is cut.
    std::vector<char> b(65536);
    pollfd p{fd, POLLIN, 0};
    // Collects datagrams until 50 ms pass without one, which also gives lines still on their way a
    // moment to arrive. The datagrams are joined without a separator.
    while (fd >= 0 && ::poll(&p, 1, 50) == 1) {
      const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      if (n > 0) all.append(b.data(), static_cast<size_t>(n));
    }
    return all;
  }
};

// Builds one line of the password file, user:merid:MD5(user:merid:password), with the newline that
// print adds. Both arguments go into the shell command unquoted, so they must be plain words.
std::string md5_line(const std::string& user, const std::string& password) {
  const std::string py = "python3 -c 'import hashlib,sys; u,p=sys.argv[1:3]; "
                         "print(u+\":merid:\"+hashlib.md5((u+\":merid:\"+p).encode()).hexdigest())' " +
                         user + " " + password;
  return shell_out(py);
}

TEST(ConsoleLogin, LoginwebTable) {
  UNIT_REQUIRE_NETNS();
  if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  unit_test::TempRoot root;
  Out out;
  LogCatcher log;
  systemlog_set_mask(~0ull);  // every class, so that nothing hides in a filtered one
  TesttoolInit();
  RegisterDebug();
  // umask can be read just by setting it, so it is set to any value and put back at once.
  const mode_t before = ::umask(022);
  ::umask(before);
  // The status belongs to the last command run, so it is read straight after the execution.
  auto login = [&](const std::string& args) {
    cli_execute(("loginweb " + args).c_str());
    return cli_last_status();
  };
  EXPECT_EQ(login("\"admin\" \"pw1\" \"newu\" \"newpw\" \"newpw\""), -7);  // no file yet
  // The admin entry comes second, so the search has to get past another user's line.
  root.write("/etc/lighttpd/passwd_temp", "other:merid:0123\n" + md5_line("admin", "pw1"));
  const std::string original = root.read("/etc/lighttpd/passwd_temp");
  struct Case {
    const char* args;
    long status;
  };
  // -2 stands for input refused before any lookup: an empty text, or one with the colon that
  // separates the file's fields. -1 is a new password typed differently twice, -5 an unknown user,
  // -6 a wrong old password.
  const Case cases[] = {
      {"\"\" \"pw1\" \"newu\" \"newpw\" \"newpw\"", -2},
      {"\"admin\" \"pw1\" \"newu\" \"\" \"\"", -2},
      {"\"admin\" \"pw1\" \"ne:wu\" \"newpw\" \"newpw\"", -2},
      {"\"admin\" \"p:w1\" \"newu\" \"newpw\" \"newpw\"", -2},
      {"\"admin\" \"pw1\" \"newu\" \"newpw\" \"newpX\"", -1},
      {"\"nobody\" \"pw1\" \"newu\" \"newpw\" \"newpw\"", -5},
      {"\"admin\" \"wrong\" \"newu\" \"newpw\" \"newpw\"", -6},
      {"admin pw1 newu newpw newpw", -2},  // unquoted words are no texts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(login(c.args), c.status) << c.args;
    // A refused change must leave the file byte for byte as it was; the next case also relies on
    // that starting state.
    EXPECT_EQ(root.read("/etc/lighttpd/passwd_temp"), original) << c.args;
  }
  const std::string msgs = out.take();
  EXPECT_NE(msgs.find("Passwords do not match"), std::string::npos);
  EXPECT_NE(msgs.find("Found user+realm, but hash mismatch (wrong old password)"), std::string::npos);
  EXPECT_NE(msgs.find("Invalid input (empty string/contains ':'"), std::string::npos);

  // The read-only folder: the temporary file cannot be made; the old file stays.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on each path, so it runs neither the rest of the tests nor the
  // destructors, one of which belongs to the root folder the parent still uses. Exit code 77 means
  // the mounts could not be set up, 0 that the expected -3 came back, 1 any other result.
  if (pid == 0) {
    const std::string dir = root.at("/etc/lighttpd");
    // Making the whole tree private keeps the mounts below from spreading back to the parent's
    // namespace, where the folder must stay writable for the success case.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    // The folder is first bound onto itself to become a mount of its own; the remount can then
    // make that one mount read-only without touching the file system around it.
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      ::_exit(77);
    const int r = login_web_change("admin", "pw1", "newu", "newpw", "newpw");
    ::_exit(r == -3 ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) {
    ADD_FAILURE() << "no private mount namespace for the read-only case";
  } else {
    EXPECT_EQ(WEXITSTATUS(st), 0) << "read-only folder did not give -3";
  }
  EXPECT_EQ(root.read("/etc/lighttpd/passwd_temp"), original);
  EXPECT_FALSE(root.exists("/etc/lighttpd/passwd_temp.tmp"));

  // Success: the whole file becomes the one new line, mode 0640, and the
  // process's file-creation mask is the one it had.
  EXPECT_EQ(login("\"admin\" \"pw1\" \"newu\" \"newpw\" \"newpw\""), 0);
  EXPECT_EQ(root.read("/etc/lighttpd/passwd_temp"), md5_line("newu", "newpw"));
  struct stat sb{};
  ASSERT_EQ(::stat(root.at("/etc/lighttpd/passwd_temp").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
  const mode_t after = ::umask(022);
  ::umask(after);
  EXPECT_EQ(after, before);
  // The new password now opens the door.
  EXPECT_EQ(login("\"newu\" \"newpw\" \"admin\" \"pw2\" \"pw2\""), 0);
  EXPECT_NE(out.take().find("Old username/password matches (OK)"), std::string::npos);

  // The log carries the user names, never a password.
  const std::string logged = log.drain();
  // Finding the user name also proves that the catcher received the log, without which the
  // searches for passwords below would pass on an empty text.
  EXPECT_NE(logged.find("newu"), std::string::npos);
  for (const char* secret : {"pw1", "newpw", "newpX", "pw2", "wrong"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

// ---- Wi-Fi ----

TEST(ConsoleWifi, StatusScanBoundAndStartWithoutThePassword) {
  UNIT_REQUIRE_NETNS();
  unit_test::TempRoot root;
  // Every outside command only recorded.
  const std::string cmdlog = root.at("/cmd.log");
  ::setenv("UNIT_CMD_LOG", cmdlog.c_str(), 1);
  ::setenv("UNIT_CMD_DRY", "1", 1);
  Out out;
  LogCatcher log;
  systemlog_set_mask(~0ull);
  TesttoolInit();
  RegisterDebug();
  // The console's manager looks for the adapter from its first use and
  // finds none (status 5): no status line, and the bus listing is asked for.
  cli_execute("wifistatus");
  EXPECT_EQ(out.take(), "");
  EXPECT_TRUE(wait_until([&] { return root.exists("/cmd.log") && root.read("/cmd.log").find("lsusb") != std::string::npos; },
                         10000));
  // Nothing scanned: the wait ends at its bound with count 0.
  console_set_wifi_scan_bound_ms(1500);
  const auto t0 = std::chrono::steady_clock::now();
  cli_execute("wifiscan");
  const auto waited = std::chrono::steady_clock::now() - t0;
  console_set_wifi_scan_bound_ms(0);
  // Just the lower bound is checked, since a loaded machine may take longer.
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  const std::string scan = out.take();
  EXPECT_EQ(scan.rfind("cli_wifi_scan.", 0), 0u) << scan;
  EXPECT_NE(scan.find(" scan networks count(0):\n"), std::string::npos) << scan;
  // A hotspot start: the range from the address, the password nowhere.
  cli_execute("wifistart 2 \"10.0.0.1\" \"255.255.255.0\" \"10.0.0.1\" \"hs_name\" \"pw-5ecret\"");
  const std::string started = out.take();
  EXPECT_EQ(started.rfind("cli_wifi_start.", 0), 0u) << started;
  cli_execute("wifistatus");  // a start is requested: no line for that state
  EXPECT_EQ(out.take(), "");
  const std::string logged = log.drain();
  EXPECT_NE(logged.find("range[10.0.0.100 - 10.0.0.200]"), std::string::npos) << logged;
  EXPECT_NE(logged.find("ssid[hs_name]"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("5ecret"), std::string::npos);
  // Without a command log there is nothing to search, and npos stands in for "not found".
  EXPECT_EQ(root.exists("/cmd.log") ? root.read("/cmd.log").find("5ecret") : std::string::npos, std::string::npos);
  // No "." in the address: no range.
  cli_execute("wifistart 2 \"nodots\" \"\" \"\" \"hs_name\" \"pw-5ecret\"");
  out.take();
  EXPECT_NE(log.drain().find("ip[nodots] mask[] gw[] ssid[hs_name] range[ - ]"), std::string::npos);
  // The program's stop ends the manager's thread.
  console_commands_stop();
  EXPECT_EQ(unit_test::threads_named("wifi_manage"), 0);
  ::unsetenv("UNIT_CMD_LOG");
  ::unsetenv("UNIT_CMD_DRY");
}

// ---- the serial bridge test ----

int thread_count() {
  // Each entry of /proc/self/task is one thread of this process; the dot entries are skipped. The
  // result is 0 if the folder cannot be opened.
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The modem side checks every frame it receives with CRC-16/AUG-CCITT.
const char* kModemBody = R"PY(
import binascii
buf = b''
seq = 0
def on_rx(data):
    global buf, seq
    log('rx', now_ms(), hexs(data))
    buf += data
    while seq < 26 and buf and buf[0] == 0x8E:
        got = None
        for n in (17, 21):
            if len(buf) >= n and buf[n - 1] == 0xAE and \
                    binascii.crc_hqx(buf[1:n - 3], 0x1D0F) == (buf[n - 3] << 8 | buf[n - 2]):
                got = n
                break
        if got is None:
            if len(buf) >= 21:
                log('frame', seq, 'bad', hexs(buf[:21]))
                buf = b''
            return
        frame = buf[:got]
        log('frame', seq, 'ok' if frame[5] == seq else 'bad', hexs(frame))
        buf = buf[got:]
        seq += 1
)PY";

TEST(ConsoleBridge, CannedFramesThenBytesBothWaysAndStop) {
  if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  unit_test::TempRoot root;
  int count = 0;
  const unsigned char* frames = bridge_canned_frames(&count);
  // The count is in bytes, not in frames.
  ASSERT_EQ(count, BRIDGE_FRAMES_BYTES);
  ASSERT_NE(frames, nullptr);
  pty_test::PyPeer modem(root, "/dev/ttyUSB2", kModemBody);
  pty_test::PyPeer usb(root, "/dev/ttyGS0", "");
  ASSERT_TRUE(modem.ready());
  ASSERT_TRUE(usb.ready());
  Out out;
  TesttoolInit();
  RegisterDebug();
  // Taken after the registration and before bstart, so that the comparison at the end covers just
  // the threads the bridge adds.
  const int threads_before = thread_count();
  cli_execute("bstart");
  EXPECT_TRUE(wait_until([] { return bridge_threads_running() == 3; }, 10000));
  cli_execute("bstart");  // a second start starts nothing
  // 26 frames, 100 ms apart.
  EXPECT_TRUE(wait_until([&] { return modem.lines("frame").size() >= 26; }, 30000)) << modem.log();
  // The modem script logs a number, "ok" or "bad", and the bytes for each frame. "ok" needs a
  // matching CRC and the frame's number in byte 5. It stops parsing after 26 frames, so the bytes
  // sent later cannot show up here as bad ones.
  const auto checked = modem.lines("frame");
  ASSERT_EQ(checked.size(), 26u);
  for (size_t k = 0; k < checked.size(); ++k)
    EXPECT_EQ(checked[k].rfind(std::to_string(k) + " ok ", 0), 0u) << checked[k];
  EXPECT_EQ(bridge_threads_running(), 3);
  // Then bytes flow both ways.
  usb.send_hex("41542B4353510D");  // AT+CSQ from the computer
  // A search rather than an equality, because the modem side has already received the 26 frames.
  // The computer's side below has received nothing before, so there the whole text must match.
  EXPECT_TRUE(wait_until([&] { return modem.received().find("41542B4353510D") != std::string::npos; }, 10000));
  modem.send_hex("2B4353513A2031352C39390D0A");
  EXPECT_TRUE(wait_until([&] { return usb.received() == "2B4353513A2031352C39390D0A"; }, 10000)) << usb.received();
  const std::string started = out.take();
  EXPECT_EQ(started.find("cli_sierra_start."), 0u) << started;
  // The marker appears twice: the second bstart reports itself too, although the number of threads
  // stays at three.
  EXPECT_NE(started.find(" enable(1)\ncli_sierra_start."), std::string::npos) << started;
  cli_execute("bstop");
  EXPECT_TRUE(wait_until([] { return bridge_threads_running() == 0; }, 10000));
  // Checks the threads of the process itself and not just the bridge's own counter, so a thread
  // that has signed off but not yet ended is waited for.
  EXPECT_TRUE(wait_until([&] { return thread_count() == threads_before; }, 10000));
  const std::string stopped = out.take();
  EXPECT_EQ(stopped.rfind("Stop test \ncli_sierra_stop.", 0), 0u) << stopped;
  EXPECT_NE(stopped.find(" enable(0)\n"), std::string::npos) << stopped;
  // After the stop neither terminal may still be held open.
  EXPECT_EQ(pty_test::open_count(modem.tty()), 0);
  EXPECT_EQ(pty_test::open_count(usb.tty()), 0);
}

}  // namespace
