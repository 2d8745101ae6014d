// The test console of the whole board program: the real qbrx.out started
// with two arguments in this test's private network namespace, driven as a
// person at a terminal would through tmux (send-keys types, capture-pane
// reads the screen), byte-exact through a python3 pseudo-terminal, and with
// its standard input closed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "storage_test_util.h"
#include "v4l2sim.h"
#include "console_golden.h"
#include "qbrx_program.h"
#include "test_peer.h"
#include "unit_wait.h"

namespace {

using unit_test::have_tool;
using unit_test::wait_until;
using unit_test::probe_video;

constexpr int kHeartbeatPort = 30010;
constexpr int kCamera = 8;  // the simulated camera /dev/video5 (1280x720 at 30 fps)
constexpr int kUdpPort = 5000;
constexpr int kSensorModeRecords = 10;  // the stored sensor modes (sensor_mode_setup)
constexpr int kVstartPort = 1234;  // vstart's fixed destination
constexpr const char* kVstartAddress = "192.168.0.130";
constexpr const char* kPrompt = "imx > ";

struct UdpListener {
  int fd = -1;
  explicit UdpListener(int port, const char* address = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~UdpListener() {
    if (fd >= 0) ::close(fd);
  }
  size_t recv(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (fd < 0 || ::poll(&p, 1, ms) != 1) return 0;
    char b[2048];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  void drain() {
    while (recv(0) > 0) {
    }
  }
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

std::string shell_quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

std::string hex_of(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
    out += ' ';
  }
  return out;
}

// A tmux server on its own socket with one session "con": send-keys types,
// capture-pane reads the screen.
class Tmux {
 public:
  std::string sock_;
  ~Tmux() {
    if (!sock_.empty()) tmux({"kill-server"});
  }
  // Starts the session running `cmd` in a terminal of 220 x 50.
  void start(const std::string& cmd) {
    tmux({"start-server", ";", "set-option", "-g", "history-limit", "20000", ";", "set-option", "-g",
          "remain-on-exit", "on", ";", "new-session", "-d", "-s", "con", "-x", "220", "-y", "50", cmd});
  }
  pid_t pane_pid() { return std::atoi(tmux({"list-panes", "-t", "con", "-F", "#{pane_pid}"}).c_str()); }

  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", sock_, "-f", "/dev/null"});
    std::string out;
    cmdr_opts o;
    o.flags = CMDR_CAPTURE;
    o.out = &out;
    o.timeout_ms = 20000;
    cmdr_run(args, o);
    return out;
  }

  // The whole pane with its history, one screen line per line.
  std::string screen() { return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "con"}); }

  // Types a line and Enter, then waits for the next prompt.
  std::string type(const std::string& text, int prompt_ms = 30000) {
    const size_t prompts = count_of(screen(), kPrompt);
    tmux({"send-keys", "-t", "con", "-l", text});
    tmux({"send-keys", "-t", "con", "Enter"});
    EXPECT_TRUE(wait_until([&] { return count_of(screen(), kPrompt) > prompts; }, prompt_ms))
        << "no prompt after " << text << "\n" << screen();
    return reply_of(text);
  }

  // What the console printed for the last statement `text` (between its
  // echo and the next prompt), trailing blanks of each line removed.
  std::string reply_of(const std::string& text) {
    const std::string s = screen();
    const std::string echo = std::string(kPrompt) + text + "\n";
    const size_t at = s.rfind(echo);
    if (at == std::string::npos) return "<no echo of " + text + ">";
    const size_t from = at + echo.size();
    const size_t to = s.find(kPrompt, from);
    std::string body = s.substr(from, to == std::string::npos ? std::string::npos : to - from);
    std::istringstream in(body);
    std::string out;
    for (std::string l; std::getline(in, l);) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      out += l + "\n";
    }
    return out;
  }

  // Exit status of the program once its pane is dead, or -1.
  int pane_exit(int ms) {
    std::string st;
    wait_until(
        [&] {
          st = tmux({"list-panes", "-t", "con", "-F", "#{pane_dead} #{pane_dead_status}"});
          return st.rfind("1 ", 0) == 0;
        },
        ms, 100);
    return st.rfind("1 ", 0) == 0 ? std::atoi(st.c_str() + 2) : -1;
  }

};

class ConsoleProgram : public unit_test::QbrxProgram {
 protected:
  void SetUp() override {
    QbrxProgram::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!have_tool("tmux")) GTEST_SKIP() << "tmux is not installed";
    tm_.sock_ = root_.at("/tmux.sock");
    // No streaming server: its start-up line on standard output would land
    // in the middle of the console's screen.
    cfg_->at<rtsp_setup>(SLOT_rtsp_setup)->mode = 0;
  }
  void TearDown() override {
    if (!tm_.sock_.empty()) tm_.tmux({"kill-server"});
    tm_.sock_.clear();
    QbrxProgram::TearDown();
  }
  std::string tmux(const std::vector<std::string>& args) { return tm_.tmux(args); }
  std::string screen() { return tm_.screen(); }
  std::string type(const std::string& text, int prompt_ms = 30000) { return tm_.type(text, prompt_ms); }
  int pane_exit(int ms) { return tm_.pane_exit(ms); }
  int pty_transcript(std::string& got, const std::string& lines = "");

  // The environment of the program, as the harness gives it.
  std::string env_words() {
    std::string e = "UNIT_ROOT=" + shell_quote(root_.path());
    for (const auto& kv : program_env()) e += " " + shell_quote(kv);
    return e;
  }

  // qbrx.out a b in a detached tmux session, on a raw terminal without echo.
  void start_console() {
    write_cfg();
    const std::string cmd = "cd " + shell_quote(root_.path()) + " && stty raw -echo && exec env " + env_words() +
                            " " + shell_quote(QBRX_PATH) + " a b 2>" + shell_quote(root_.at("/stderr.txt"));
    tm_.start(cmd);
    ASSERT_TRUE(wait_until([&] { return screen().find(kPrompt) != std::string::npos; }, 90000))
        << screen() << "\n" << err();
    pane_pid_ = tm_.pane_pid();
    ASSERT_GT(pane_pid_, 0);
  }

  Tmux tm_;
  pid_t pane_pid_ = -1;
};

TEST_F(ConsoleProgram, HelpValuesStatementsAndExit) {
  install_library();
  UdpListener hb(kHeartbeatPort);
  ASSERT_NO_FATAL_FAILURE(start_console());

  // HELP, its abbreviation and a single command's line.
  std::string listing;
  {
    std::istringstream in(console_golden::help_listing());
    for (std::string l; std::getline(in, l);) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      listing += l + "\n";
    }
  }
  EXPECT_EQ(type("HELP"), listing);
  EXPECT_EQ(type("he"), listing);
  EXPECT_EQ(type("HELP record"), "record       - <mux> <on/off>\n");

  // Values read back through the console: recsetup prints the integer.
  struct Case {
    const char* expr;
    int value;
  };
  const Case cases[] = {{"#1f", 31}, {"$101", 5},  {"o17", 15},    {"+10", 10},    {"-10", -16}, {"o", 0},
                        {"2*3+4", 14}, {"10-2-3", 17}, {"-5-3", -2}, {"7/0", 0}, {"7%0", 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(type(std::string("n = ") + c.expr), "") << c.expr;
    EXPECT_EQ(type("recsetup 0 n"), "rec mux[0].container_type (" + std::to_string(c.value) + ")\n") << c.expr;
  }
  EXPECT_EQ(type("n = 1 +2"), "Unrecognised assignment statement\n");
  EXPECT_EQ(type("x = 1.5"), "");
  EXPECT_EQ(type("x = 2"),
            "Cannot insert \"x\" in symbol table - name clash within current scope\nAssignment of \"x\" failed\n");
  EXPECT_EQ(type("s = \"ab\"+\"cd\""), "");
  const std::string played = type("playf s");
  EXPECT_NE(played.find("=play(abcd) dir=0 speed=2"), std::string::npos) << played;
  EXPECT_EQ(type("k = 1"), "");
  EXPECT_EQ(type("IF k==1"), "");
  EXPECT_EQ(type("ELSE"), "");
  EXPECT_EQ(type("IF k == 1"), "");
  EXPECT_EQ(type("IF k=1"), "illegal comparison\n");
  EXPECT_EQ(type("ELSE"), "");  // a failing IF keeps the earlier acceptance
  EXPECT_EQ(type("FOR i 1 5 1"), "");
  EXPECT_EQ(type("ELSE"), "ELSE not allowed without IF\n");
  EXPECT_EQ(type("recsetup 0 i"), "rec mux[0].container_type (5)\n");
  EXPECT_EQ(type("FOR i 5 1 1"), "invalid or inconsistent loop step value\n");
  EXPECT_EQ(type("FOR i 3 3 -1"), "");
  EXPECT_EQ(type("recsetup 0 i"), "rec mux[0].container_type (3)\n");
  EXPECT_EQ(type("WHILE 1"), "");
  EXPECT_EQ(type("; recsetup 0 1"), "");
  EXPECT_EQ(type("nothing"), "Unrecognised command statement\n");
  EXPECT_EQ(type("vstart 0 8"), "");
  // The stream player: plays starts it, statplay shows it, stopplayf ends it
  // (first the player that playf opened above).
  EXPECT_NE(type("stopplayf").find("=stop play\n"), std::string::npos);
  EXPECT_EQ(type("statplay"), "status(0)\n");
  type("plays");
  EXPECT_TRUE(wait_until([&] { return type("statplay") == "status(1)\n"; }, 20000, 200)) << screen();
  EXPECT_EQ(type("stopplayf"), "0=stop play\n");
  EXPECT_EQ(type("statplay"), "status(0)\n");

  // exit ends the console: what is typed afterwards is not read.
  tmux({"send-keys", "-t", "con", "-l", "exit"});
  tmux({"send-keys", "-t", "con", "Enter"});
  ASSERT_TRUE(wait_until([&] { return screen().find(std::string(kPrompt) + "exit\n") != std::string::npos; }, 10000));
  tmux({"send-keys", "-t", "con", "-l", "HELP"});
  tmux({"send-keys", "-t", "con", "Enter"});
  // The heartbeat goes on; nothing answers HELP.
  hb.drain();
  ASSERT_GT(hb.recv(5000), 0u);
  ASSERT_GT(hb.recv(5000), 0u);
  EXPECT_EQ(count_of(screen(), "The following commands"), 2u) << screen();
  ::kill(pane_pid_, SIGTERM);
  EXPECT_EQ(pane_exit(30000), 0) << screen() << err();
  EXPECT_EQ(count_of(err(), "die ***************"), 1u);
}

TEST_F(ConsoleProgram, EditorKeysOfATerminalAndStopWhileWaiting) {
  install_library();
  ASSERT_NO_FATAL_FAILURE(start_console());
  // Backspace is C-h; tmux's BSpace sends DEL, which deletes under the cursor.
  tmux({"send-keys", "-t", "con", "-l", "recsetup 0 5X"});
  tmux({"send-keys", "-t", "con", "C-h", "Enter"});
  ASSERT_TRUE(wait_until([&] { return screen().find("container_type (5)") != std::string::npos; }, 20000)) << screen();
  // Left onto the 7, DEL removes it; the line shows as corrected.
  tmux({"send-keys", "-t", "con", "-l", "recsetup 0 67"});
  tmux({"send-keys", "-t", "con", "Left", "BSpace", "Enter"});
  ASSERT_TRUE(wait_until([&] { return screen().find("container_type (6)") != std::string::npos; }, 20000)) << screen();
  // (the blank is the one written where the 7 was)
  EXPECT_NE(screen().find(std::string(kPrompt) + "recsetup 0 6 \n"), std::string::npos) << screen();
  // Tab: overwrite mode; the 1 replaces the 8.
  tmux({"send-keys", "-t", "con", "-l", "recsetup 0 82"});
  tmux({"send-keys", "-t", "con", "Left", "Left", "Tab", "1", "Tab", "Enter"});
  ASSERT_TRUE(wait_until([&] { return screen().find("container_type (18)") != std::string::npos; }, 20000)) << screen();
  // Up recalls the last line.
  tmux({"send-keys", "-t", "con", "Up", "Enter"});
  ASSERT_TRUE(wait_until([&] { return count_of(screen(), "container_type (18)") == 2; }, 20000)) << screen();
  // A stop signal while the console waits for a key ends the program.
  ::kill(pane_pid_, SIGTERM);
  EXPECT_EQ(pane_exit(30000), 0) << screen() << err();
  EXPECT_EQ(count_of(err(), "die ***************"), 1u) << err();
}

// python3 at the far end of a pseudo-terminal: the exact bytes the console
// writes, CR LF and the writer's zero bytes included.
const char* kPtyDriver = R"PY(
import os, pty, sys, time, tty, select, signal
prog, outpath, errpath = sys.argv[1], sys.argv[2], sys.argv[3]
pid, fd = pty.fork()
if pid == 0:
    tty.setraw(0)
    os.dup2(os.open(errpath, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 2)
    os.execv(prog, [prog, 'a', 'b'])
buf = b''
def read_until(marker, count, limit=90):
    global buf
    end = time.monotonic() + limit
    while buf.count(marker) < count and time.monotonic() < end:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try:
                buf += os.read(fd, 65536)
            except OSError:
                break
read_until(b'imx > ', 1)
start = len(buf)
steps = [b'HELP record\r', b'ab\x1b[D\x7f\x08\r', b'\r\n', b'recsetup 0 #1f\r']
if len(sys.argv) > 4:  # the lines of a file instead, each typed with CR
    steps = [l.encode() + b'\r' for l in open(sys.argv[4]).read().splitlines()]
n = 1
for s in steps:
    os.write(fd, s)
    n += 2 if s == b'\r\n' else 1
    read_until(b'imx > ', n, 30)
open(outpath, 'wb').write(buf[start:])
os.kill(pid, signal.SIGTERM)
_, st = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(st))
)PY";

// The whole program under the python3 driver: its exit status and the bytes
// the console wrote after its first prompt (`lines`: a file of lines to type
// instead of the driver's own steps).
int ConsoleProgram::pty_transcript(std::string& got, const std::string& lines) {
  install_library();
  write_cfg();
  const std::string script = root_.at("/pty_driver.py"), out = root_.at("/transcript.bin");
  std::ofstream(script) << kPtyDriver;
  std::vector<std::string> argv{"env", "-C", root_.path()};
  for (const auto& kv : program_env()) argv.push_back(kv);
  for (const std::string& a : {std::string(unit_test::python3()), script, std::string(QBRX_PATH), out, root_.at("/stderr.txt")})
    argv.push_back(a);
  if (!lines.empty()) argv.push_back(lines);
  // The driver bounds each of its waits; the peer's bound only ends a driver
  // that hangs.
  unit_test::RunOptions o;
  o.timeout_ms = 600000;
  const int rc = unit_test::run_peer(argv, nullptr, o);
  got = root_.exists("/transcript.bin") ? root_.read("/transcript.bin") : "";
  return rc;
}

TEST_F(ConsoleProgram, ByteExactTranscriptThroughAPseudoTerminal) {
  if (!have_tool("python3")) GTEST_SKIP() << "python3 missing";
  std::string got;
  EXPECT_EQ(pty_transcript(got), 0) << err();
  ASSERT_FALSE(got.empty());
  using namespace std::string_literals;
  const std::string want =
      "HELP record\r\nrecord       - <mux> <on/off>\r\n\0imx > "s
      // "ab", left, DEL removes the b, BS then removes the a: nothing left.
      "ab\b \b\b \b\r\nimx > "s
      // CR LF: two prompts.
      "\r\nimx > \r\nimx > "s
      "recsetup 0 #1f\r\nrec mux[0].container_type (31) \r\n\0\r\0imx > "s;
  EXPECT_EQ(got, want) << hex_of(got);
}

// Variables up to the symbol table's capacity in the program itself, where
// the registered commands share the table: the warning from 1090 symbols of
// 1100, refusal of the symbol that would take the last entry, and the
// variables made before it still read back.
TEST_F(ConsoleProgram, VariablesUpToTheSymbolTablesCapacity) {
  if (!have_tool("python3")) GTEST_SKIP() << "python3 missing";
  const std::string lines = root_.at("/lines.txt");
  {
    std::ofstream f(lines);
    for (int k = 0; k < 1100; ++k) f << "v" << k << " = " << k << "\n";
    f << "recsetup 0 v5\n";
  }
  std::string got;
  EXPECT_EQ(pty_transcript(got, lines), 0) << err();
  const size_t warn = got.find("Warning: Symbol table nearly full - (");
  ASSERT_NE(warn, std::string::npos) << got.substr(0, 2000);
  const std::string first = "Warning: Symbol table nearly full - (1090 of 1100 entries)";
  EXPECT_EQ(got.compare(warn, first.size(), first), 0) << got.substr(warn, 80);
  // Every symbol after it warns again, up to the last entry but one.
  EXPECT_EQ(count_of(got, "Warning: Symbol table nearly full"), 10u);
  EXPECT_NE(got.find("(1099 of 1100 entries)"), std::string::npos);
  const size_t full = got.find("Cannot insert \"v");
  ASSERT_NE(full, std::string::npos) << got.substr(got.size() > 3000 ? got.size() - 3000 : 0);
  const size_t name_end = got.find('"', full + 15);
  const std::string name = got.substr(full + 15, name_end - full - 15);
  const std::string refused = "\" in symbol table - table is full!";
  EXPECT_EQ(got.compare(name_end, refused.size(), refused), 0) << got.substr(full, 120);
  EXPECT_NE(got.find("Assignment of \"" + name + "\" failed"), std::string::npos);
  // The variable that was refused is the first after the one that took the
  // warning at 1099; every later one is refused too.
  EXPECT_EQ(count_of(got, "table is full!"), static_cast<size_t>(1100 - std::stoi(name.substr(1))));
  EXPECT_NE(got.find("rec mux[0].container_type (5)"), std::string::npos);
}

TEST_F(ConsoleProgram, ClosedInputEndsTheConsoleAndTheProgramIdles) {
  install_library();
  UdpListener hb(kHeartbeatPort);
  const int saved = ::dup(0);
  const int nul = ::open("/dev/null", O_RDONLY);
  ::dup2(nul, 0);
  start({"a", "b"});
  ::dup2(saved, 0);
  ::close(saved);
  ::close(nul);
  ASSERT_GT(hb.recv(60000), 0u) << err();
  ASSERT_TRUE(wait_until([&] { return out().find(kPrompt) != std::string::npos; }, 60000)) << out() << err();
  // The main thread's CPU time stays flat while the program runs on.
  auto main_ticks = [&] {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::string w;
    long utime = 0, stime = 0;
    for (int k = 3; in >> w; ++k) {
      if (k == 14) utime = std::atol(w.c_str());
      if (k == 15) {
        stime = std::atol(w.c_str());
        break;
      }
    }
    return utime + stime;
  };
  const long before = main_ticks();
  ::usleep(3000 * 1000);  // nothing more may happen: the main thread only idles
  const long after = main_ticks();
  EXPECT_LT(after - before, 30) << "main thread spins";
  EXPECT_EQ(count_of(out(), kPrompt), 1u) << out();
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0);
  hb.drain();
  EXPECT_GT(hb.recv(5000), 0u);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(30000), 0) << err();
}

TEST_F(ConsoleProgram, StreamAndCameraCommandsReachTheBoardCore) {
  if (!have_tool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  install_library();
  auto* ch = channel(0);
  ch->video_uuid = kCamera;
  ch->protocol = 1;  // MPEG-TS over UDP
  ch->ip = "127.0.0.1";
  ch->port = kUdpPort;
  ch->ttl = 1;
  ASSERT_NO_FATAL_FAILURE(start_console());
  type("stream 1 0");
  const std::string probe = probe_video("udp://127.0.0.1:5000");
  EXPECT_EQ(probe, "h264,1280,720") << log();
  type("stream 0 0");
  UdpListener ts(kUdpPort);
  ASSERT_GE(ts.fd, 0);
  // Within a few turns of the scheduler the stream stops; then nothing comes.
  ASSERT_TRUE(wait_until(
      [&] {
        ts.drain();
        return ts.recv(1500) == 0;
      },
      30000))
      << log();
  // vstop ends it as well.
  type("stream 1 0");
  ASSERT_TRUE(wait_until([&] { return ts.recv(1000) > 0; }, unit_test::kPeerStartMs)) << log();
  type("vstop 0");
  ASSERT_TRUE(wait_until(
      [&] {
        ts.drain();
        return ts.recv(1500) == 0;
      },
      30000))
      << log();
  // The cameras' lines.
  const std::string chinfo = type("chinfo");
  EXPECT_NE(chinfo.find("fps(30) devid("), std::string::npos) << chinfo;
  EXPECT_NE(chinfo.find("w(1280),h( 720)"), std::string::npos) << chinfo;
  const std::string csi = type("csilist");
  EXPECT_NE(csi.find("dev(00) mode(00)="), std::string::npos) << csi;
  type("getsenscnt");
  type("getdevlist");
  type("getsensmodes 0");
  type("getcamlist");
  ASSERT_TRUE(wait_until([&] { return err().find("cli_get_cam_list.") != std::string::npos; }, 10000)) << err();
  const std::string e = err();
  EXPECT_NE(e.find("cli_get_sensor_count."), std::string::npos);
  EXPECT_NE(e.find(" cnt("), std::string::npos);
  EXPECT_NE(e.find("cli_get_sensor_dev_list."), std::string::npos);
  EXPECT_NE(e.find("sensor_idx(0) mode_idx(9)"), std::string::npos);
  EXPECT_NE(e.find("w(1280) h(720) fps(30)"), std::string::npos) << e;
  ::kill(pane_pid_, SIGTERM);
  EXPECT_EQ(pane_exit(30000), 0) << err();
}

// The live stream id that the stand-in's log shows for a mux, or 0.
int live_id_of(const std::vector<std::string>& opens, int mux) {
  for (const auto& l : opens) {
    int type = -1, param = -1, r = -1, id = 0;
    if (std::sscanf(l.c_str(), "lib StreamOpen %d %d -> %d id %d", &type, &param, &r, &id) == 4 && type == 0 &&
        param == mux && r == 0)
      return id;
  }
  return 0;
}

TEST_F(ConsoleProgram, CystopSelcamAndVstartReachTheBoardCore) {
  if (!have_tool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  // vstart streams to its fixed address: here an address of this namespace.
  ASSERT_EQ(unit_test::add_test_interface("vst0", std::string(kVstartAddress) + "/24", false), 0);
  install_library();
  auto* ch = channel(2);
  ch->video_uuid = kCamera;
  ch->protocol = 1;
  ch->ip = "127.0.0.1";
  ch->port = kUdpPort + 2;
  ch->ttl = 1;
  // Video source 3 is the first bridge's fourth input: the bridge sends its
  // inputs line-multiplexed (mode 2), and input 3 gets a signal (an input
  // without one stops its mux on the default lost-input setting).
  {
    v4l2sim_bridge_desc_t br;
    br.width = br.out_width = 720;
    br.height = br.out_height = 576;
    br.fps = 25;
    br.mode = 2;
    br.lock = 1;
    br.channel_mask = 0x9;  // inputs 0 and 3
    ASSERT_EQ(v4l2sim_write_bridge(0, br), 0);
  }
  ASSERT_NO_FATAL_FAILURE(start_console());

  // cystop 2: the record event 2 goes to mux 2's live stream.
  type("stream 1 2");
  int id2 = 0;
  ASSERT_TRUE(wait_until([&] { return (id2 = live_id_of(lines_with("lib StreamOpen"), 2)) != 0; }, 30000)) << log();
  EXPECT_TRUE(lines_with("lib RecordEvent").empty()) << log();
  EXPECT_EQ(type("cystop 2"), "");
  const std::string want = "lib RecordEvent " + std::to_string(id2) + " 2";
  EXPECT_TRUE(wait_until([&] { return lines_with(want).size() == 1; }, 10000)) << log();
  type("vstop 2");

  // selcam 0 1: sensor 0's mode 1 as csilist lists it becomes the stored mode.
  const std::string csi = type("csilist");
  int w = 0, h = 0, fps = 0;
  {
    const size_t at = csi.find("dev(00) mode(01)=");
    ASSERT_NE(at, std::string::npos) << csi;
    const size_t wat = csi.find("w(", at);
    ASSERT_EQ(std::sscanf(csi.c_str() + wat, "w(%d),h(%d) fps(%d)", &w, &h, &fps), 3) << csi;
  }
  auto stored_mode = [&] {
    qbxr_cfg c;
    c.read_cfg();
    for (int i = 0; i < kSensorModeRecords; ++i) {
      auto* r = c.at<sensor_mode_setup>(SLOT_sensor_mode_setup + i);
      if (r->mode_no == 1 && r->res_width == w && r->res_height == h && r->fps == fps && r->video_uuid != 0) return i;
    }
    return -1;
  };
  ASSERT_EQ(stored_mode(), -1);
  EXPECT_EQ(type("selcam 0 1"), "");
  EXPECT_TRUE(wait_until([&] { return stored_mode() >= 0; }, 10000)) << err();
  EXPECT_NE(err().find(" vid_i(0) mode_i(1) "), std::string::npos) << err();

  // vstart 0 1: mux 1 from video source 0 with the row's values: MPEG-TS
  // reaches 192.168.0.130:1234.
  EXPECT_EQ(type("vstart 0 1"), "0 Start Stream\n");
  const std::string probe = probe_video("udp://" + std::string(kVstartAddress) + ":" + std::to_string(kVstartPort));
  EXPECT_NE(probe.find("h264,"), std::string::npos) << probe << log() << err();
  // The values live in memory only: the settings file keeps mux 1 as written.
  {
    qbxr_cfg c;
    c.read_cfg();
    auto* s1 = c.at<streaming_channel>(SLOT_streaming_channel + 1);
    EXPECT_EQ(s1->video_uuid, -1);
    EXPECT_NE(s1->ip, "192.168.0.130");
  }
  // vstop 1 ends it.
  type("vstop 1");
  {
    UdpListener rx(kVstartPort, kVstartAddress);  // closed before the next probe binds the port
    ASSERT_GE(rx.fd, 0);
    EXPECT_TRUE(wait_until(
        [&] {
          rx.drain();
          return rx.recv(1500) == 0;
        },
        30000));
  }
  // vstart 3 1: the same row on video source 3 (the bridge's input 3): the
  // board core opens and starts mux 1 again and its picture reaches the same
  // address; vstop 1 stops and closes it.
  const size_t mark = log().size();
  auto since = [&] { return log().substr(mark); };
  EXPECT_EQ(type("vstart 3 1"), "0 Start Stream\n");
  int id1 = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        std::vector<std::string> opens;
        std::istringstream in(since());
        for (std::string l; std::getline(in, l);) opens.push_back(l);
        return (id1 = live_id_of(opens, 1)) != 0;
      },
      30000))
      << log();
  const std::string id = std::to_string(id1);
  EXPECT_TRUE(wait_until([&] { return since().find("lib Control " + id + " 101 ") != std::string::npos; }, 30000))
      << log();
  const std::string probe3 = probe_video("udp://" + std::string(kVstartAddress) + ":" + std::to_string(kVstartPort));
  EXPECT_NE(probe3.find("h264,720,576"), std::string::npos) << probe3 << log() << err();
  EXPECT_EQ(type("vstop 1"), "");
  EXPECT_TRUE(wait_until([&] { return since().find("lib StreamClose " + id + "\n") != std::string::npos; }, 30000))
      << log();
  EXPECT_NE(since().find("lib Control " + id + " 102 "), std::string::npos) << log();
  ::kill(pane_pid_, SIGTERM);
  EXPECT_EQ(pane_exit(30000), 0) << err();
}

// MD5 of a text as python3's hashlib writes it.
std::string md5_hex(const std::string& text) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  o.timeout_ms = 30000;
  cmdr_run({"python3", "-c", "import hashlib,sys; print(hashlib.md5(sys.argv[1].encode()).hexdigest(), end='')", text}, o);
  return out;
}

// Threads of the program with this name.
int program_threads_named(pid_t pid, const std::string& name) {
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream f(e.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) ++n;
  }
  return n;
}

std::string umask_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(f, l);)
    if (l.rfind("Umask:", 0) == 0) return l;
  return "";
}

TEST_F(ConsoleProgram, GpsMeridHooksAndLoginweb) {
  if (!have_tool("python3")) GTEST_SKIP() << "python3 missing";
  install_library();
  root_.write("/etc/lighttpd/passwd_temp",
              "admin:merid:" + md5_hex("admin:merid:old-secret") + "\n");
  ASSERT_NO_FATAL_FAILURE(start_console());
  const std::string umask_before = umask_of(pane_pid_);
  ASSERT_FALSE(umask_before.empty());

  // The GPS receiver on its defaults: its reader runs until gpsstop.
  type("gpsstart");
  EXPECT_TRUE(wait_until([&] { return program_threads_named(pane_pid_, "gps_reader") == 1; }, 10000));
  type("gpsstop");
  EXPECT_TRUE(wait_until([&] { return program_threads_named(pane_pid_, "gps_reader") == 0; }, 10000));
  EXPECT_EQ(type("gpsstop"), "");  // harmless

  // gpsinfo: its marker, then the hook's values (zeros), the line cut at
  // 127 characters as every print.
  const std::string info = type("gpsinfo");
  EXPECT_NE(info.find("cli_gps_get_info."), std::string::npos) << info;
  EXPECT_NE(info.find(" Location: ,lat(0.000000),lon(0.000000),elv(0.000000),spd(0.000000)."), std::string::npos)
      << info;
  // From here a Merid edition runs (the hooks start one) and writes to the
  // same terminal: the markers are looked for on the whole screen.
  type("stm D6");
  EXPECT_TRUE(wait_until([&] { return screen().find("cli_stm_msg.") != std::string::npos; }, 10000)) << screen();
  ASSERT_TRUE(wait_until([&] { return err().find("merid_send_cmd_stm.") != std::string::npos; }, 10000)) << err();
  EXPECT_NE(err().find("err no stm"), std::string::npos) << err();
  type("meridrec 0 1");
  type("meridstream 0 \"127.0.0.1\" +5000");
  type("meridcmd \"AT\"");
  type("gpsupdatefile");
  type("gpset 1");
  EXPECT_TRUE(wait_until([&] { return screen().find("cli_gps_merid_set_params.") != std::string::npos; }, 10000));
  EXPECT_NE(screen().find("cli_gps_merid_update_file."), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return err().find("cli_merid_cmd.") != std::string::npos; }, 10000)) << err();
  const std::string e = err();
  EXPECT_NE(e.find(" mux(0) action(1)"), std::string::npos) << e;
  EXPECT_NE(e.find("cli_merid_start_stream."), std::string::npos) << e;
  EXPECT_NE(e.find(" ret(0) ip[127.0.0.1] port(5000)"), std::string::npos) << e;
  EXPECT_NE(e.find("merid_stream_operation."), std::string::npos) << e;
  EXPECT_NE(e.find(" cmd[AT]"), std::string::npos) << e;

  // loginweb changes the digest file; the program's file-creation mask stays.
  type("loginweb \"admin\" \"old-secret\" \"oper\" \"new-secret\" \"new-secret\"");
  EXPECT_TRUE(wait_until([&] { return screen().find("Old username/password matches (OK)") != std::string::npos; }, 10000));
  EXPECT_EQ(root_.read("/etc/lighttpd/passwd_temp"),
            "oper:merid:" + md5_hex("oper:merid:new-secret") + "\n");
  EXPECT_EQ(umask_of(pane_pid_), umask_before);
  EXPECT_EQ(err().find("secret"), std::string::npos);
  EXPECT_EQ(log().find("secret"), std::string::npos);

  ::kill(pane_pid_, SIGTERM);
  EXPECT_EQ(pane_exit(60000), 0) << err();
  EXPECT_EQ(count_of(err(), "die ***************"), 1u) << err();
}

TEST_F(ConsoleProgram, KybStartsAndStopsTheTrvxApplication) {
  if (!have_tool("python3")) GTEST_SKIP() << "python3 missing";
  install_library();
  // The bridge settings of the TRVX application.
  auto* eth0 = cfg_->at<networking_interface>(SLOT_networking_interface + 0);
  auto* eth1 = cfg_->at<networking_interface>(SLOT_networking_interface + 3);
  eth0->mode = 129;
  eth1->is_enabled = 1;
  ASSERT_EQ(eth0->Write(), 0);
  ASSERT_EQ(eth1->Write(), 0);
  root_.write("/management/kyb_cfg_3.json",
              R"({"version": 5, "gige_rx_ip": "127.0.0.1", "stan_ip": "127.0.0.1", "sap_ip": "127.0.0.1"})");
  ASSERT_NO_FATAL_FAILURE(start_console());
  type("kyb 1");
  ASSERT_TRUE(wait_until([] { return unit_test::udp_port_bound(8999); }, 30000)) << err();
  std::string st;
  cmdr_opts opt;
  opt.flags = CMDR_CAPTURE;
  opt.out = &st;
  opt.timeout_ms = 60000;
  cmdr_run({"python3", KYB_CLIENT_PATH, "status", "--unit", "3", "--frames", "2", "--port", "40000"}, opt);
  EXPECT_NE(st.find("\"seq\": 2"), std::string::npos) << st << err();
  EXPECT_NE(st.find("\"crc_ok\": true"), std::string::npos) << st;
  type("kyb 0");
  EXPECT_TRUE(wait_until([] { return !unit_test::udp_port_bound(8999); }, 30000)) << err();
  ASSERT_TRUE(wait_until([&] { return err().find("cli_kyb.") != std::string::npos; }, 10000));
  EXPECT_NE(err().find(" end op(0)"), std::string::npos) << err();
  ::kill(pane_pid_, SIGTERM);
  EXPECT_EQ(pane_exit(60000), 0) << err();
}

TEST_F(ConsoleProgram, WifiCommandsWithoutAnAdapter) {
  install_library();
  ASSERT_NO_FATAL_FAILURE(start_console());
  // The manager finds no adapter (status 5): no status line. (Its thread
  // may write its start line on the same terminal.)
  const std::string st = type("wifistatus");
  EXPECT_EQ(st.find("cli_wifi_status."), std::string::npos) << st;
  // Nothing is ever scanned: the wait ends at its bound of 30 s with count 0.
  const auto t0 = std::chrono::steady_clock::now();
  type("wifiscan", 90000);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(29));
  // (the manager's start line may land inside the echo of what was typed)
  const std::string sc = screen();
  const size_t at = sc.find("cli_wifi_scan.");
  ASSERT_NE(at, std::string::npos) << sc;
  EXPECT_EQ(sc.find(" scan networks count(0):\n", at), sc.find('\n', at) - std::strlen(" scan networks count(0):"))
      << sc;
  type("wifistart 2 \"10.0.0.1\" \"255.255.255.0\" \"10.0.0.1\" \"unit_hs\" \"hs-5ecret\"");
  ASSERT_TRUE(wait_until([&] { return err().find("cli_wifi_start.") != std::string::npos; }, 10000)) << err();
  EXPECT_NE(err().find("range[10.0.0.100 - 10.0.0.200]"), std::string::npos) << err();
  const std::string after = type("wifistatus");  // a start requested, no adapter: no line for either state
  EXPECT_EQ(after.find("cli_wifi_status."), std::string::npos) << after;
  EXPECT_EQ(err().find("5ecret"), std::string::npos);
  EXPECT_EQ(log().find("5ecret"), std::string::npos);
  // (the screen shows it once: the editor's echo of what was typed)
  EXPECT_EQ(count_of(screen(), "5ecret"), 1u);
  ::kill(pane_pid_, SIGTERM);
  EXPECT_EQ(pane_exit(30000), 0) << err();
}

// ---- the Quorril commands on a USB disk ----

uint64_t yuv_bytes(const std::string& dir) {
  uint64_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".yuv") n += it->file_size(ec);
  return n;
}

// qbrx.out a b with no personality on the USB disk harness (short root
// "/srv", ext4 loop image at "/sda1", channel 0 on the simulated camera at 4
// frames a second), no streaming server (nothing else writes on the screen).
class ConsoleUsbDisk : public unit_test::UsbDiskProgram {
 protected:
  void SetUp() override {
    if (!have_tool("tmux")) GTEST_SKIP() << "tmux is not installed";
    ASSERT_NO_FATAL_FAILURE(prepare_root(nullptr, false));
    if (IsSkipped()) return;
    tm_.sock_ = "/srv/tmux.sock";
    std::string cmd = "cd /srv && stty raw -echo && exec env UNIT_ROOT=/srv";
    for (const auto& kv : program_env()) cmd += " " + shell_quote(kv);
    tm_.start(cmd + " " + shell_quote(QBRX_PATH) + " a b 2>/srv/stderr.txt");
    ASSERT_TRUE(wait_until([&] { return tm_.screen().find(kPrompt) != std::string::npos; }, 90000)) << tm_.screen();
    pid_ = tm_.pane_pid();
  }
  void TearDown() override {
    stop_program(pid_, [&](int ms) { return tm_.pane_exit(ms); });
    if (!tm_.sock_.empty()) tm_.tmux({"kill-server"});
    tm_.sock_.clear();
    UsbDiskProgram::TearDown();
  }
  std::string err() { return std::filesystem::exists("/srv/stderr.txt") ? st::slurp("/srv/stderr.txt") : ""; }
  Tmux tm_;
  pid_t pid_ = -1;
};

TEST_F(ConsoleUsbDisk, QuorrilStartStatusAndSave) {
  // Without a recorder an event only takes the next name: "0001" is used up.
  EXPECT_EQ(tm_.type("qrlevent 4"), "");
  EXPECT_EQ(tm_.type("qrlstat"), "");
  tm_.type("qrlstart 2 +30");
  EXPECT_TRUE(wait_until([] { return yuv_bytes("/srv/sda1/mux1") >= 3 * 1280 * 720 * 2; }, 90000))
      << tm_.screen();
  const uint64_t first = yuv_bytes("/srv/sda1/mux1");
  EXPECT_TRUE(wait_until([&] { return yuv_bytes("/srv/sda1/mux1") > first; }, 60000));
  // The media library's threads write on the same terminal: the status line
  // is looked for on the whole screen.
  tm_.type("qrlstat");
  const std::string sc = tm_.screen();
  const size_t at = sc.find("rec_stat(");
  ASSERT_NE(at, std::string::npos) << sc;
  const std::string line = sc.substr(at, sc.find('\n', at) - at);
  EXPECT_EQ(line.rfind("rec_stat(1),is_pause(0),bg_tasks(", 0), 0u) << line;
  EXPECT_NE(line.find("active(0x1),freeMG("), std::string::npos) << line;
  // A save from the cyclic recording takes the next name.
  tm_.type("qrlevent 4");
  EXPECT_TRUE(wait_until([] { return std::filesystem::exists("/srv/sda1/0002"); }, 60000)) << tm_.screen();
  EXPECT_FALSE(std::filesystem::exists("/srv/sda1/0001"));
}


// Regular files below dir whose names end in ext, sorted.
std::vector<std::string> files_ending(const std::string& dir, const std::string& ext) {
  std::vector<std::string> r;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string p = it->path().string();
    if (it->is_regular_file(ec) && p.size() > ext.size() && p.compare(p.size() - ext.size(), ext.size(), ext) == 0)
      r.push_back(p);
  }
  std::sort(r.begin(), r.end());
  return r;
}

// jpeg with a typed name of five characters (passed as none) and of six
// (passed): both reach the board core and take a snapshot. The board core
// keeps the name unused; the file is named by the recording name rule (the
// name itself is checked in-process: ConsoleCommands.JpegNameFromSixCharacters).
TEST_F(ConsoleUsbDisk, JpegWithAndWithoutANameTakesASnapshot) {
  if (!have_tool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  EXPECT_EQ(tm_.type("jpeg 0 \"abcde\""), "");
  EXPECT_TRUE(wait_until([&] { return count_of(err(), "snapshot_task") >= 2 && count_of(err(), " Success ") == 1; },
                         60000))
      << err();
  EXPECT_EQ(tm_.type("jpeg 0 \"abcdef\""), "");
  EXPECT_TRUE(wait_until([&] { return count_of(err(), " Success ") == 2; }, 60000)) << err();
  EXPECT_EQ(count_of(err(), "Start Jpeg [/srv/sda1/mux1/D"), 2u) << err();
  const auto shots = files_ending("/srv/sda1/mux1", "_mux1.jpeg");
  ASSERT_FALSE(shots.empty());
  for (const auto& f : shots) {
    EXPECT_EQ(f.find("abcde"), std::string::npos) << f;
    const std::string probe = probe_video(f);
    EXPECT_NE(probe.find("mjpeg,1280,720"), std::string::npos) << f << ": " << probe;
  }
}

// playf plays a recording made just before, statplay shows the player,
// stopplayf ends it.
TEST_F(ConsoleUsbDisk, PlayfPlaysAnEarlierRecording) {
  EXPECT_EQ(tm_.type("recsetup 0 0"), "rec mux[0].container_type (0)\n");  // MPEG-TS
  tm_.type("record 0 1");
  std::string rec;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto ts = files_ending("/srv/sda1/mux1", ".ts");
        std::error_code ec;
        if (ts.empty() || std::filesystem::file_size(ts[0], ec) < 200000) return false;
        rec = ts[0];
        return true;
      },
      60000))
      << err();
  tm_.type("record 0 0");
  EXPECT_TRUE(wait_until([&] { return !files_ending("/srv/sda1/mux1", ".sdx").empty(); }, 30000)) << err();
  // A name that is no file: the player cannot open it.
  EXPECT_EQ(tm_.type("playf \"/srv/sda1/mux1/none.ts\""), "0=play(/srv/sda1/mux1/none.ts) dir=0 speed=2\n");
  EXPECT_TRUE(wait_until([&] { return err().find("Open input fail /srv/sda1/mux1/none.ts") != std::string::npos; },
                         30000))
      << err();
  EXPECT_EQ(tm_.type("stopplayf"), "0=stop play\n");
  // The recording: the player opens it and shows on the display (its image
  // file) while statplay shows the player.
  constexpr const char* kDisplayImage = "/srv/var/run/display/card1.png";
  std::filesystem::remove(kDisplayImage);
  const std::string played = tm_.type("playf \"" + rec + "\"");
  EXPECT_EQ(played, "0=play(" + rec + ") dir=0 speed=2\n");
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(kDisplayImage); }, 30000)) << err();
  EXPECT_EQ(tm_.type("statplay"), "status(1)\n");
  ::usleep(2000 * 1000);  // nothing more may happen: the open does not fail late
  EXPECT_EQ(err().find("Open input fail " + rec), std::string::npos) << err();
  EXPECT_EQ(tm_.type("stopplayf"), "0=stop play\n");
  EXPECT_EQ(tm_.type("statplay"), "status(0)\n");
}

}  // namespace
