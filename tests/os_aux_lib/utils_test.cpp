/*
 * Exercises the general helpers: checksums, password scrambling, random texts, splitting and
 * replacing, path and mount queries, shell commands, process lookup, whole-file reads and
 * mounting. Most tests are tables of input and expected result. Those that touch the system work
 * in a temporary root, with child processes of their own or on a loop image, and clean up through
 * destructors. The command tests point UNIT_CMD_LOG at a file and compare the commands recorded
 * there, so the variable has to be set before the helper runs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "aux_utils.h"
#include "cmd_runner.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty text, so a missing command log looks the same as
// an empty one.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Sets an environment variable for the length of a scope and then restores the earlier value, or
// removes the variable if there was none. Just the pointer to the name is kept, so the name must
// outlive the object; a string literal does.
struct EnvSet {
  EnvSet(const char* n, const std::string& v) : name(n) {
    // The old value is copied before setenv(), which may invalidate the pointer that getenv()
    // returned.
    if (const char* o = getenv(n)) had = true, old = o;
    setenv(n, v.c_str(), 1);
  }
  ~EnvSet() {
    if (had)
      setenv(name, old.c_str(), 1);
    else
      unsetenv(name);
  }
  const char* name;
  bool had = false;
  std::string old;
};

TEST(Crc, TablesAndKnownVectors) {
  EXPECT_EQ(crc8_table[1], 0xF7);
  EXPECT_EQ(crc16_table[1], 0xC0C1);
  EXPECT_EQ(crc16_table[255], 0x4040);
  EXPECT_EQ(crc32_tab[1], 0x77073096u);
  EXPECT_EQ(crc32_tab[255], 0x2D02EF8Du);

  EXPECT_EQ(crc8("abc", 3, 0), 0x78);
  // 0xCBF43926 is the standard check value of CRC-32 for the nine digits.
  EXPECT_EQ(crc32(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32(0, "", 0), 0u);
  // With length 0 the seed comes back unchanged, whatever the data pointer holds.
  EXPECT_EQ(crc32(0x12345678u, "abc", 0), 0x12345678u);
  // Continuing from an earlier result equals one pass over the whole data.
  EXPECT_EQ(crc32(crc32(0, "1234", 4), "56789", 5), 0xCBF43926u);
  // The 16-bit table driven over a 32-bit accumulator that is never cut:
  // {01 00} from 0 gives 0xC0C1, then (0xC0C1 << 8) ^ table[0xC0] = 0xC0C100 ^ 0x5000.
  const uint8_t two[] = {0x01, 0x00};
  EXPECT_EQ(crc16(0, two, 1), 0xC0C1u);
  EXPECT_EQ(crc16_table[0xC0], 0x5000);
  EXPECT_EQ(crc16(0, two, 2), 0xC09100u);
  // The top byte of the seed survives, which a cut to 16 bits would lose.
  EXPECT_EQ(crc16(0xAB000000u, two, 0), 0xAB000000u);
}

TEST(Scrambler, StoredFormatAndRoundTrip) {
  // The stored form: byte i XOR (i + 0x5A).
  char t[] = "abc";
  ASSERT_EQ(encrypt_string(t), 0);
  EXPECT_EQ((uint8_t)t[0], (uint8_t)('a' ^ 0x5A));
  EXPECT_EQ((uint8_t)t[1], (uint8_t)('b' ^ 0x5B));
  EXPECT_EQ((uint8_t)t[2], (uint8_t)('c' ^ 0x5C));
  EXPECT_EQ(decrypt_string(t), 0);
  EXPECT_STREQ(t, "abc");

  // Three hundred characters take i + SCRAMBLE_K past 255, so the round trip also covers the 8-bit
  // wrap.
  std::string long_pw;
  for (int i = 0; i < 300; ++i) {
    char c = (char)('!' + (i * 7) % 90);
    // A character equal to the low byte of i + SCRAMBLE_K would scramble to zero and the text
    // would be refused, so such a one is moved up by one.
    if ((uint8_t)c == (uint8_t)(i + SCRAMBLE_K)) c = (char)(c + 1);
    long_pw += c;
  }
  for (std::string pw : {std::string(""), std::string("admin"), std::string("p@ss w0rd!"), long_pw}) {
    std::string buf = pw;
    ASSERT_EQ(encrypt_string(buf.data()), 0) << pw;
    // strlen() stops at the first zero byte, so an equal length proves that scrambling put none
    // inside the text.
    EXPECT_EQ(std::strlen(buf.c_str()), pw.size()) << "scrambling must not cut the text";
    if (!pw.empty()) {
      EXPECT_NE(buf, pw);
    }
    ASSERT_EQ(decrypt_string(buf.data()), 0);
    EXPECT_EQ(buf, pw);
  }
}

TEST(Scrambler, RefusesATextThatWouldBeCut) {
  // Position i holding the byte (i + k) & 0xFF would scramble to zero.
  std::string wrap(300, 'x');
  // With k = 0x5A, position 260 gives 350 = 0x15E, whose low byte is 0x5E. A check that forgot the
  // wrap would miss this one.
  wrap[260] = (char)(uint8_t)(260 + SCRAMBLE_K);  // past the 8-bit wrap of i + k
  std::string first = "Zpassword";               // 'Z' == 0x5A at position 0
  std::string mid = "abc";
  // Here the byte is 2 + 0x5A = 0x5C, at the last position of the text.
  mid[2] = (char)(uint8_t)(2 + SCRAMBLE_K);
  for (const std::string& pw : {wrap, first, mid}) {
    std::string buf = pw;
    EXPECT_FALSE(can_scramble_string(buf.c_str()));
    EXPECT_EQ(encrypt_string(buf.data()), -1);
    EXPECT_EQ(buf, pw) << "a refused text stays unchanged";
  }
  EXPECT_TRUE(can_scramble_string("admin"));
}

TEST(RandString, AlphabetLengthAndForcedPositions) {
  for (int n : {0, 1, 3, 4, 7, 10, 12, 64}) {
    // The buffer is longer than needed and full of '#', so a missing terminating zero shows as a
    // wrong length.
    std::string buf(n + 8, '#');
    rand_string(buf.data(), n);
    ASSERT_EQ(std::strlen(buf.c_str()), (size_t)n);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(std::isalnum((unsigned char)buf[i])) << n << ":" << i;
    // Positions 3, 6 and 9 are fixed to a lower-case letter, a capital and a digit, but only where
    // the text reaches them. The lengths sit on these borders: 7 has positions 0..6 and so the
    // first two, while 3 has none.
    if (n > 3) {
      EXPECT_TRUE(std::islower((unsigned char)buf[3]));
    }
    if (n > 6) {
      EXPECT_TRUE(std::isupper((unsigned char)buf[6]));
    }
    if (n > 9) {
      EXPECT_TRUE(std::isdigit((unsigned char)buf[9]));
    }
  }
}

// Five hundred calls take far less time than their number in seconds, so a generator seeded anew
// from the clock's seconds would repeat itself.
TEST(RandString, CallsInTheSameSecondDifferAndCoverTheAlphabet) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 500; ++i) {
    char b[33];
    rand_string(b, 32);
    seen.insert(b);
    for (int j = 0; j < 32; ++j)
      if (j != 3 && j != 6 && j != 9) chars.insert(b[j]);
  }
  EXPECT_EQ(seen.size(), 500u) << "random texts repeat";
  EXPECT_EQ(chars.size(), 62u);
}

TEST(Split, ByCharacterAndByString) {
  using V = std::vector<std::string>;
  // An empty piece is kept at the start and in the middle but dropped at the end, so "a,,b," gives
  // three pieces. An empty text gives no piece at all.
  struct C {
    std::string text;
    char sep;
    V want;
  } cc[] = {
      {"a,,b,", ',', {"a", "", "b"}},
      {"", ',', {}},
      {"abc", ',', {"abc"}},
      {",a", ',', {"", "a"}},
      {"a,b,c", ',', {"a", "b", "c"}},
  };
  for (const auto& c : cc) EXPECT_EQ(split(c.text, c.sep), c.want) << c.text;
  // The same rules hold for a separator of several characters. An empty separator splits nothing
  // and returns the text whole.
  struct S {
    std::string text, sep;
    V want;
  } cs[] = {
      {"a::b::", "::", {"a", "b"}},
      {"a::::b", "::", {"a", "", "b"}},
      {"abc", "", {"abc"}},
      {"", "::", {}},
      {"x--y--z", "--", {"x", "y", "z"}},
  };
  for (const auto& c : cs) EXPECT_EQ(split(c.text, c.sep), c.want) << c.text;
}

TEST(ReplaceStrstr, FirstOccurrenceOnly) {
  struct C {
    std::string s, pat, rep, want;
  } cases[] = {
      {"rtsp://HOST/x/HOST", "HOST", "10.0.0.1", "rtsp://10.0.0.1/x/HOST"},
      {"no pattern", "HOST", "x", "no pattern"},
      {"abc", "abc", "", ""},
      {"aaa", "a", "aa", "aaaa"},
  };
  // Each row is copied, because replace_strstr() changes its first argument in place. "aaa"
  // becomes "aaaa": one "a" is replaced, and the inserted text is not searched again.
  for (auto c : cases) {
    replace_strstr(c.s, c.pat, c.rep);
    EXPECT_EQ(c.s, c.want);
  }
}

TEST(Paths, ExistAndMounted) {
  unit_test::TempRoot root;
  EXPECT_EQ(is_path_exist(root.path()), 1);
  EXPECT_EQ(is_path_exist(root.path() + "/missing"), 0);
  EXPECT_EQ(is_path_exist(std::string("/proc/self")), 1);
  EXPECT_EQ(is_mounted(root.path() + "/missing"), 0);
  fs::create_directories(root.at("/sub"));
  EXPECT_EQ(is_mounted(root.at("/sub")), 0);
  EXPECT_EQ(is_mounted("/proc"), 1);
  std::string long_proc;
  while (long_proc.size() < 80) long_proc += "/.";
  // Forty times "/." and then "/proc" make 85 characters that still lead to /proc, so the path
  // exists and its length alone decides the answer.
  long_proc += "/proc";
  EXPECT_EQ(is_path_exist(long_proc), 1);
  EXPECT_EQ(is_mounted(long_proc), 0) << "paths of 80 characters or more count as not mounted";
}

TEST(Commands, SystemCmdEchoesStatusAndCommand) {
  unit_test::TempRoot root;
  EnvSet log("UNIT_CMD_LOG", root.at("/cmd.log"));
  testing::internal::CaptureStdout();
  int a = system_cmd("true");
  int b = system_cmd(std::string("exit 3"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(a, 0);
  // The result is the exit code itself, not the raw wait status, which would be 768 for exit code
  // 3.
  EXPECT_EQ(b, 3);
  EXPECT_EQ(out, "0 =  [true]\n\r3 =  [exit 3]\n\r");
  EXPECT_EQ(slurp(root.at("/cmd.log")), "true\nexit 3\n");
}

TEST(Commands, QuietFormKeepsTheSecretOutOfEchoAndLog) {
  unit_test::TempRoot root;
  EnvSet log("UNIT_CMD_LOG", root.at("/cmd.log"));
  std::string file = root.at("/out");
  std::string cmd = "echo S3cretPw > " + file;
  testing::internal::CaptureStdout();
  int rc = system_cmd_quiet(cmd.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(slurp(file), "S3cretPw\n") << "the command must still run";
  EXPECT_EQ(out.find("S3cretPw"), std::string::npos);
  EXPECT_EQ(slurp(root.at("/cmd.log")).find("S3cretPw"), std::string::npos);
}

TEST(Commands, ExecCmdCapturesWholeOutput) {
  EXPECT_EQ(exec_cmd("printf 'abc\\ndef'"), "abc\ndef");
  // The numbers 1..2000 with their line ends make 8893 bytes, so the output cannot be caught by
  // one small read, and the last line end must be kept.
  std::string want;
  for (int i = 1; i <= 2000; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ(exec_cmd("seq 1 2000"), want);
  EXPECT_EQ(exec_cmd("true"), "");
}

// A child running `sleep` under a chosen first argument.
struct ProbeChild {
  explicit ProbeChild(const std::vector<std::string>& argv) {
    pid = fork();
    if (pid == 0) {
      // The pointers lead into the strings of argv, which stay alive in the child until execv()
      // replaces it.
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execv("/bin/sleep", a.data());
      // Reached when execv() fails: the child must end here and not go on running the parent's
      // test.
      _exit(127);
    }
    // Wait until the new command line is visible.
    std::string want = argv[0];
    // Until execv() has taken effect, the child's cmdline is still that of the test program, and a
    // lookup by the new name would miss it.
    unit_test::wait_until([&] {
      std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
      std::string cl((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      return cl.rfind(want, 0) == 0;
    }, 1000, 2);
  }
  ~ProbeChild() {
    // A pid of -1 must not reach kill(), where it means every process the caller may signal.
    if (pid <= 0) return;  // already ended and reaped
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
  }
  pid_t pid;
};

TEST(Processes, ProcFindAndProcessArgs) {
  // The test's own pid in the name keeps parallel runs from finding each other's children.
  const std::string tag = "probe_" + std::to_string(getpid());
  ProbeChild exact({tag, "30"});
  ProbeChild path({"/opt/x/" + tag + "_bin", "30", "1"});
  EXPECT_EQ(proc_find(tag.c_str()), exact.pid);
  EXPECT_EQ(proc_find((tag + "_bin").c_str()), -1) << "only an exact first word matches";
  EXPECT_EQ(proc_find("no_such_program_here"), -1);

  // Unlike proc_find(), this lookup also accepts the name as part of a longer first word, so it
  // returns both children.
  auto list = get_process_args(tag);
  std::set<int> pids;
  for (const auto& p : list) {
    pids.insert(p.pid);
    if (p.pid == path.pid) {
      std::string want = "/opt/x/" + tag + "_bin";
      // In /proc each argument ends with a zero byte, the last one too. The bytes are appended
      // singly because a literal would end at the first of them.
      want += '\0';
      want += "30";
      want += '\0';
      want += "1";
      want += '\0';
      EXPECT_EQ(p.cmdline, want);
    }
  }
  EXPECT_EQ(pids, (std::set<int>{exact.pid, path.pid}));
  EXPECT_TRUE(get_process_args("no_such_program_here_" + tag).empty());
}

// The descriptors this process has open.
size_t open_fds() {
  size_t n = 0;
  // The descriptor that the iteration itself opens is counted as well. It is there in both counts,
  // so comparing them stays correct.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A read error is a failed read with its errno, never an exception (which
// would end the program): the whole-file read over what the unit meets.
TEST(WholeFileRead, ReadErrorsAreFailedReadsWithTheirErrno) {
  unit_test::TempRoot root;
  std::string big(70000, 'v');
  big[3] = '\0';  // binary files keep their zero bytes
  big.back() = 'e';
  root.write("/big.bin", big);
  root.write("/empty.bin", "");
  fs::create_directories(root.at("/dir"));
  struct Row {
    const char* what;
    std::string path;
    bool ok;
    int err;
    std::string text;
  };
  const Row rows[] = {
      {"regular file", root.at("/big.bin"), true, 0, big},
      {"empty file", root.at("/empty.bin"), true, 0, ""},
      {"directory", root.at("/dir"), false, EISDIR, ""},
      {"missing", root.at("/none.bin"), false, ENOENT, ""},
  };
  const size_t fds_before = open_fds();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // All three results start with wrong values, so each row proves that the call sets them: a
    // failed read must empty the text, and a good one must set the error to 0.
    std::string out = "left from before";
    int err = -1;
    bool ok = !r.ok;
    EXPECT_NO_THROW(ok = read_whole_file(r.path, out, &err));
    EXPECT_EQ(ok, r.ok);
    EXPECT_EQ(err, r.err);
    EXPECT_EQ(out, r.text);
  }
  EXPECT_EQ(open_fds(), fds_before) << "a read left its file open";
}

// Files whose size is not known beforehand (pipes, /proc): read to their
// end; the /proc entry of a process that ended after the open fails ESRCH.
TEST(WholeFileRead, UnsizedFilesAndAProcessThatEndedAfterTheOpen) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // More than a pipe holds by default, so the writer blocks until the other side reads. That is
  // why it runs in a thread of its own.
  std::string sent(200000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  // The read end is closed before the writer is joined: a read that stops
  // short ends the writer with EPIPE (SIGPIPE blocked in its thread) instead
  // of leaving it blocked on a full pipe.
  std::thread writer([&] {
    sigset_t pipe_sig;
    sigemptyset(&pipe_sig);
    sigaddset(&pipe_sig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);
    for (size_t done = 0; done < sent.size();) {
      const ssize_t n = ::write(p[1], sent.data() + done, sent.size() - done);
      // write() may take just a part, so the loop continues from what was accepted and gives up on
      // an error.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(p[1]);
  });
  std::string got;
  EXPECT_TRUE(read_whole_fd(p[0], got));
  ::close(p[0]);
  writer.join();
  EXPECT_EQ(got, sent);

  ProbeChild child({"probe_ended_" + std::to_string(getpid()), "30"});
  // Opened while the child lives. The descriptor stays valid after the child is gone, and the
  // failure comes from the read.
  const int fd = ::open(("/proc/" + std::to_string(child.pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  kill(child.pid, SIGKILL);
  int st = 0;
  ASSERT_EQ(waitpid(child.pid, &st, 0), child.pid);  // reaped: its entry is gone
  // Tells the destructor that nothing is left to kill or reap; the number may already belong to
  // another process.
  child.pid = -1;
  std::string out = "left from before";
  int err = 0;
  bool ok = true;
  EXPECT_NO_THROW(ok = read_whole_fd(fd, out, &err));
  ::close(fd);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, ESRCH);
  EXPECT_EQ(out, "");
}

TEST(Mount, DryRunPassesPathsAsSingleArguments) {
  unit_test::TempRoot root;
  // An empty plain file stands for the device: it has to exist, but with UNIT_CMD_DRY set the
  // result is 0 without a real mount.
  root.write("/dev/fake disk", "");
  EnvSet log("UNIT_CMD_LOG", root.at("/cmd.log"));
  EnvSet dry("UNIT_CMD_DRY", "1");
  // The space, the semicolon and the $(...) would each mean something to a shell; the log must
  // show the whole path inside one pair of single quotes.
  std::string dir = root.at("/media/a;b $(reboot)");
  EXPECT_EQ(mount(root.at("/dev/fake disk").c_str(), dir.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(dir)) << "missing mount point is created";
  EXPECT_EQ(slurp(root.at("/cmd.log")),
            "mount -o sync '" + root.at("/dev/fake disk") + "' '" + dir + "'\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(mount(root.at("/dev/none").c_str(), dir.c_str()), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error device [" + root.at("/dev/none") + "] not exist"), std::string::npos) << out;
}

TEST(Mount, UnmountNeverDeletesContentOfANonMountPoint) {
  unit_test::TempRoot root;
  EnvSet log("UNIT_CMD_LOG", root.at("/cmd.log"));
  // umount fails on a plain directory; its files must survive.
  root.write("/sd1/keep/file.ts", "data");
  // The result is 0 even though umount failed, so callers learn nothing about the mount from it.
  EXPECT_EQ(unmount(root.at("/sd1").c_str()), 0);
  EXPECT_EQ(root.read("/sd1/keep/file.ts"), "data");
  // An empty directory that is not a mount point is removed.
  fs::create_directories(root.at("/sda1"));
  EXPECT_EQ(unmount(root.at("/sda1").c_str()), 0);
  EXPECT_FALSE(root.exists("/sda1"));
  EXPECT_EQ(unmount(root.at("/never").c_str()), 0);
  // Two lines for three calls: for the path that does not exist no umount is started.
  EXPECT_EQ(slurp(root.at("/cmd.log")), "umount " + root.at("/sd1") + "\numount " + root.at("/sda1") + "\n");
}

TEST(Mount, MountAndUnmountALoopImage) {
  unit_test::LoopImage img(32, false);
  if (!img.ok()) GTEST_SKIP() << img.why();
  unit_test::TempRoot root;
  std::string dir = root.at("/media/disk 1/rec");
  ASSERT_EQ(mount(img.device().c_str(), dir.c_str()), 0);
  EXPECT_EQ(is_mounted(dir), 1);
  std::string mounts = slurp("/proc/self/mounts");
  // The kernel writes a space in this table as \040, so "disk 1" appears as disk\0401, where the
  // last 1 belongs to the name.
  std::string escaped = root.at("/media/disk\\0401/rec");
  // The spaces on both sides make the match cover the whole mount point field and not the
  // beginning of a longer path.
  auto pos = mounts.find(" " + escaped + " ");
  ASSERT_NE(pos, std::string::npos) << mounts;
  std::string line = mounts.substr(pos, mounts.find('\n', pos) - pos);
  EXPECT_NE(line.find("sync"), std::string::npos) << line;
  {
    std::ofstream f(dir + "/clip.ts");
    f << "frame";
  }
  // Busy: umount fails, the disk stays mounted and nothing is deleted.
  int busy = open((dir + "/clip.ts").c_str(), O_RDONLY);
  ASSERT_GE(busy, 0);
  // Returns 0 for a refused umount too, so the state is checked through is_mounted() and the
  // file's content.
  EXPECT_EQ(unmount(dir.c_str()), 0);
  EXPECT_EQ(is_mounted(dir), 1);
  EXPECT_EQ(slurp(dir + "/clip.ts"), "frame");
  close(busy);
  // Held only for a moment (another process passing through the mount):
  // the hold ends once the first umount has been refused and the next one
  // starts; unmounted then, and the empty mount point removed.
  const std::string cmd_log = root.at("/umount.log");
  // Set after the busy case, so the log counts just the attempts of the next unmount.
  EnvSet log("UNIT_CMD_LOG", cmd_log);
  busy = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(busy, 0);
  std::thread release([busy, &cmd_log] {
    unit_test::wait_until([&] {
      const std::string l = slurp(cmd_log);
      // Each attempt logs one line, so the second line means that the first umount was refused and
      // another has begun. An unmount() without a retry would leave the disk mounted and fail the
      // checks below.
      return std::count(l.begin(), l.end(), '\n') >= 2;
    }, 10000, 5);
    close(busy);
  });
  EXPECT_EQ(unmount(dir.c_str()), 0);
  release.join();
  EXPECT_EQ(is_mounted(dir), 0);
  EXPECT_FALSE(fs::exists(dir));
  // The data is still on the image.
  ASSERT_EQ(mount(img.device().c_str(), dir.c_str()), 0);
  EXPECT_EQ(slurp(dir + "/clip.ts"), "frame");
  EXPECT_EQ(unmount(dir.c_str()), 0);
}

}  // namespace
