/*
 * Runs the thread, lock, signal, sleep, clock and reboot wrappers for real and judges them mostly
 * by elapsed time, with bounds loose enough for a busy machine. The task tests hand small
 * functions to the wrappers and read back what those left in atomics or in /proc. The reboot tests
 * fork, point the child at a dry command runner with a log file, and check both the log and that
 * the child is still alive. The named-thread test holds its threads with g_name_release, which
 * must be cleared before a start and set before the join.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "os_thread.h"
#include "oslite.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

// The clock counts microseconds; the division drops the fraction, so 1999 us gives 1 ms. start_us
// must be an earlier reading of the same clock, or the unsigned difference wraps to a huge value.
uint64_t elapsed_ms(uint64_t start_us) { return (OS_GetMHClock() - start_us) / 1000; }

// Threads that use sem or sig must be joined before the fixture goes out of scope, because its
// destructor deletes both.
struct SigFixture {
  OS_SEMAPHORE sem = OS_AllocSemaphore();
  OS_SIGNAL sig = OS_AllocSignal();
  ~SigFixture() {
    OS_DeleteSignal(sig);
    OS_DeleteSemaphore(sem);
  }
};

TEST(OsSignal, FiniteWaitRunsOutAfterTheTimeOut) {
  SigFixture f;
  // The wait is entered with the semaphore held and comes back with it held, also after a
  // time-out, so the test releases it afterwards.
  OS_WaitSemaphore(f.sem);
  uint64_t t0 = OS_GetMHClock();
  int rc = OS_WaitSignal(f.sig, f.sem, 300);
  uint64_t ms = elapsed_ms(t0);
  OS_SetSemaphore(f.sem);
  EXPECT_EQ(rc, -1);
  EXPECT_GE(ms, 290u) << "a finite wait must last its time-out";
}

TEST(OsSignal, SetSignalWakesAFiniteAndAnEndlessWait) {
  for (unsigned timeout : {10000u, 0xFFFFFFFFu}) {
    SigFixture f;
    // A plain bool is enough: both threads touch it only while they hold the semaphore, and the
    // last read comes after the join.
    bool ready = false;
    std::thread setter([&] {
      OS_MSleep(100);
      OS_WaitSemaphore(f.sem);
      ready = true;
      OS_SetSignal(f.sig);
      OS_SetSemaphore(f.sem);
    });
    OS_WaitSemaphore(f.sem);
    int rc = 0;
    // The loop below goes back to waiting if it is woken while ready is still false, and ends on a
    // time-out because rc is then no longer 0.
    uint64_t t0 = OS_GetMHClock();
    while (!ready && rc == 0) rc = OS_WaitSignal(f.sig, f.sem, timeout);
    uint64_t ms = elapsed_ms(t0);
    OS_SetSemaphore(f.sem);
    setter.join();
    EXPECT_EQ(rc, 0) << "timeout " << timeout;
    EXPECT_TRUE(ready);
    EXPECT_LT(ms, 9000u) << "woken by the setter, not by the time-out";
    EXPECT_EQ(f.sig->count, 1u);
  }
}

TEST(OsSemaphore, ExcludesConcurrentHolders) {
  OS_SEMAPHORE sem = OS_AllocSemaphore();
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 100000; ++i) {
      OS_WaitSemaphore(sem);
      // Read and write are separate steps, so two holders at once would lose an update and the sum
      // would fall short of 3 * 100000.
      long v = counter;
      counter = v + 1;
      OS_SetSemaphore(sem);
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(counter, 300000);
  OS_DeleteSemaphore(sem);
}

TEST(OsSleep, SleepInterruptStopsWithinOneStepOfAClearedFlag) {
  struct Case {
    int total, step, clear_after_ms;  // -1: never cleared
    // want is 1 when the cleared flag cut the sleep short and 0 when the full time passed. In the
    // first row the flag clears at 250 ms and is noticed by about 350 ms at the latest; the limit
    // of 900 still tells that from the full 1000.
    int want;
    uint64_t min_ms, max_ms;
  } cases[] = {
      {1000, 100, 250, 1, 250, 900},
      {400, 100, -1, 0, 390, 5000},
      {1000, 100, 0, 1, 0, 90},  // cleared before the call: no sleep at all
  };
  for (const auto& c : cases) {
    // With clear_after_ms 0 the flag starts out cleared and no thread is made, hence the joinable
    // check before the join.
    volatile int flag = c.clear_after_ms == 0 ? 0 : 1;
    std::thread clr;
    if (c.clear_after_ms > 0)
      clr = std::thread([&] {
        OS_MSleep((unsigned)c.clear_after_ms);
        flag = 0;
      });
    uint64_t t0 = OS_GetMHClock();
    int rc = SleepInterrupt(c.total, c.step, &flag);
    uint64_t ms = elapsed_ms(t0);
    if (clr.joinable()) clr.join();
    EXPECT_EQ(rc, c.want) << c.total << "/" << c.step << "/" << c.clear_after_ms;
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LE(ms, c.max_ms);
  }
}

TEST(OsClock, ClocksAgree) {
  uint64_t us = OS_GetMHClock();
  uint32_t ms = OS_GetKHClock();
  int64_t ns = OS_GetGHClock();
  // Unsigned 32-bit subtraction stays right when the millisecond counter rolls over: 3 minus
  // 0xFFFFFFFE is 5. ms is read after us, so the difference cannot be negative if both clocks
  // share a base.
  EXPECT_LE((uint32_t)(ms - (uint32_t)(us / 1000)), 50u);
  EXPECT_GE(ns / 1000, (int64_t)us);
  EXPECT_LE(OS_GetSystemSeconds() - (int64_t)(us / 1000000), 1);
  int64_t wall = OS_GetSystemTime();
  // One second of slack, since the second may turn between the two readings.
  EXPECT_LE(std::llabs(wall / 1000000 - (int64_t)time(nullptr)), 1);
}

// The sleep comes before the store so that a delete which did not join would find the value still
// 0.
void* store_arg(void* p) {
  OS_MSleep(50);
  static_cast<std::atomic<int>*>(p)->store(42);
  return nullptr;
}

// The pointer itself carries the number of milliseconds and is never dereferenced, so no argument
// has to outlive the caller.
void* sleep_arg_ms(void* p) {
  OS_MSleep((unsigned)(uintptr_t)p);
  return nullptr;
}

TEST(OsTask, CreateAndDeleteJoin) {
  for (int which = 0; which < 2; ++which) {
    std::atomic<int> v{0};
    OS_TASK t = which == 0 ? OS_TaskCreate(64 * 1024, "t", store_arg, 10, &v)
                           : OS_TaskCreateCPU(64 * 1024, 3, store_arg, 1, 2, &v);
    ASSERT_NE(t, (OS_TASK)0);
    OS_TaskDelete(t);
    EXPECT_EQ(v.load(), 42) << "delete must wait for the thread to end";
  }
}

TEST(OsTask, RunningStateAndTaskWait) {
  OS_TASK t = OS_TaskCreate(0, "w", sleep_arg_ms, 0, (void*)(uintptr_t)150);
  ASSERT_NE(t, (OS_TASK)0);
  EXPECT_EQ(OS_IsTaskRunning(t), 1);
  // Count 0: one check, no waiting.
  uint64_t t0 = OS_GetMHClock();
  // Count 0 and count -1 both return -1 here, so the elapsed time is what tells the two apart.
  EXPECT_EQ(OS_TaskWait(t, 0), -1);
  EXPECT_LT(elapsed_ms(t0), 100u);
  // Count -1 waits until the thread has ended, also when it was not joined.
  EXPECT_EQ(OS_TaskWait(t, -1), -1);
  // Measured from before the first check; the thread sleeps 150 ms, which leaves 50 ms for a late
  // start of the clock.
  EXPECT_GE(elapsed_ms(t0), 100u);
  EXPECT_EQ(OS_IsTaskRunning(t), 0) << "an ended thread must not count as running";
  OS_TaskDelete(t);
}

TEST(OsTask, TaskWaitWithACountIsBounded) {
  OS_TASK t = OS_TaskCreate(0, "w", sleep_arg_ms, 0, (void*)(uintptr_t)800);
  ASSERT_NE(t, (OS_TASK)0);
  uint64_t t0 = OS_GetMHClock();
  EXPECT_EQ(OS_TaskWait(t, 200), -1);  // at most 20 polls of 1 ms
  // The thread sleeps 800 ms, so a return before 600 ms was caused by the count and not by the
  // thread ending.
  EXPECT_LT(elapsed_ms(t0), 600u);
  EXPECT_EQ(OS_IsTaskRunning(t), 1);
  OS_TaskDelete(t);
}

// Filled in by the new thread while the test polls. done is stored last, so once it reads true the
// other two fields are final and the thread no longer touches the probe.
struct StackProbe {
  std::atomic<size_t> stack{0};
  std::atomic<int> policy{-1};
  std::atomic<bool> done{false};
};

void* probe_stack(void* p) {
  auto* pr = static_cast<StackProbe*>(p);
  pthread_attr_t a;
  // Reads the attributes of the running thread, so this is the stack it really got. If the call
  // fails, stack stays 0 and the minimum check fails.
  if (pthread_getattr_np(pthread_self(), &a) == 0) {
    size_t sz = 0;
    pthread_attr_getstacksize(&a, &sz);
    pr->stack = sz;
    pthread_attr_destroy(&a);
  }
  int pol = 0;
  sched_param sp{};
  pthread_getschedparam(pthread_self(), &pol, &sp);
  pr->policy = pol;
  pr->done = true;
  return nullptr;
}

TEST(OsTask, Create2RaisesATinyStackToTheMinimum) {
  if (!unit_test::is_root()) GTEST_SKIP() << "real-time scheduling needs root";
  StackProbe pr;
  int ok = OS_TaskCreate2(4096, "tiny", probe_stack, 10, &pr);
  ASSERT_NE(ok, 0);
  // There is no handle to join, so done is polled, for at least two seconds before giving up.
  for (int i = 0; i < 2000 && !pr.done; ++i) OS_MSleep(1);
  ASSERT_TRUE(pr.done);
  EXPECT_GE(pr.stack.load(), (size_t)PTHREAD_STACK_MIN);
  EXPECT_EQ(pr.policy.load(), SCHED_FIFO);
}

TEST(OsTask, Create2RejectsAPriorityTheRealTimePolicyRefuses) {
  StackProbe pr;
  testing::internal::CaptureStderr();
  // Priority 0 lies outside the range of SCHED_FIFO, which starts at 1 on Linux.
  int ok = OS_TaskCreate2(0, "bad", probe_stack, 0, &pr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok, 0);
  EXPECT_NE(err.find("pthread_attr_setschedparam failed"), std::string::npos) << err;
  // Gives a thread that was started by mistake time to set done.
  OS_MSleep(20);
  EXPECT_FALSE(pr.done);
}

TEST(OsTask, CpuPinning) {
  OS_TASK self = OS_TaskGetSelf();
  // A cpu_set_t holds CPUs 0 to 1023, so 1024 is the first number that cannot be expressed.
  EXPECT_EQ(OS_SwitchThreadCPU(self, 1024), EINVAL);
  EXPECT_EQ(OS_SwitchThreadCPU(self, 0), 0);
  EXPECT_EQ(sched_getcpu(), 0);
  EXPECT_EQ(OS_GetThreadCPU(self), 0);
  EXPECT_EQ(OS_GetCPUCount(), (int)sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GT(OS_GetCPUCount(), 0);
}

TEST(OsTask, PriorityReadBack) {
  int prio = -1;
  EXPECT_EQ(OS_GetTaskPriority(OS_TaskGetSelf(), &prio), 0);
  EXPECT_EQ(prio, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(OS_SetTaskPriority(OS_TaskGetSelf(), 0), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("OS_SetTaskPriority."), std::string::npos);
  EXPECT_NE(out.find(" rc(0) pol(0) scperio(0) prio(0)\n\r"), std::string::npos) << out;
}

// A file that does not exist yet reads as an empty string, which lets the callers poll for a log
// the child has still to create.
std::string read_file(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a reboot request in a forked child with the dry runner: the child must
// still be alive (never returned) after the reboot line was logged.
void check_reboot_never_returns(void (*fn)()) {
  unit_test::TempRoot root;
  root.write("/dev/imxhlp", "");
  std::string log = root.at("/cmd.log");
  // Text left in the stdio buffers would be copied into the child by fork and could be printed
  // twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("UNIT_CMD_DRY", "1", 1);
    setenv("UNIT_CMD_LOG", log.c_str(), 1);
    fn();
    _exit(3);  // reached only if the reboot request returned
  }
  std::string got;
  unit_test::wait_until([&] {
    got = read_file(log);
    return got.find("reboot") != std::string::npos;
  }, 3000);
  usleep(300000);  // and the request still has not returned
  int st = 0;
  // With WNOHANG, 0 means the child exists and has not ended; its pid would mean that it has.
  pid_t r = waitpid(pid, &st, WNOHANG);
  EXPECT_EQ(r, 0) << "the reboot request returned";
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  // Comparing the whole log also proves the order and that each command ran once.
  EXPECT_EQ(read_file(log), "sync\nreboot\n");
}

[[noreturn]] void reboot1() { OS_Reboot(); }

TEST(OsReboot, RebootRunsSyncThenRebootAndNeverReturns) { check_reboot_never_returns(reboot1); }

TEST(OsReboot, Reboot2SyncsAndNeverReturns) {
  unit_test::TempRoot root;
  std::string log = root.at("/cmd.log");
  root.write("/dev/imxhlp", "");
  std::fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("UNIT_CMD_DRY", "1", 1);
    setenv("UNIT_CMD_LOG", log.c_str(), 1);
    OS_Reboot2();
  }
  // Only sync reaches the command runner here. The log is read again after the pause, where a
  // later reboot line would show.
  unit_test::wait_until([&] { return read_file(log) == "sync\n"; }, 10000);
  usleep(600000);  // and the request still has not returned
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << "the reboot request returned";
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  EXPECT_EQ(read_file(log), "sync\n");
}

}  // namespace

// --- named threads ---
namespace {

// Names of the threads of this process, as top -H and a debugger show them.
bool thread_named(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between readdir and this open; getline then fails and the entry is passed
    // over.
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    if (std::getline(f, comm) && comm == name) found = true;
  }
  closedir(d);
  return found;
}

std::atomic<bool> g_name_release{false};

void* hold_until_released(void*) {
  while (!g_name_release.load()) OS_MSleep(1);
  return nullptr;
}

}  // namespace

TEST(OsTask, StartedTasksCarryTheirNames) {
  // Each way of starting a thread, with a name longer than the kernel keeps.
  struct starter {
    const char* what;
    // The join is handed back as a closure so that the loop can look for the name while the thread
    // is held.
    std::function<std::function<void()>()> start;  // starts; returns the join
  };
  const starter starters[] = {
      {"OS_TaskCreate",
       [] {
         OS_TASK t = OS_TaskCreate(0, "named_by_create_task", hold_until_released, 0, nullptr);
         EXPECT_NE(t, (OS_TASK)0);
         return std::function<void()>([t] { OS_TaskDelete(t); });
       }},
      {"OS_StartThread",
       [] {
         // std::function needs a copyable target and std::thread can only be moved, hence the
         // shared_ptr.
         auto th = std::make_shared<std::thread>(OS_StartThread("named_by_create_task", hold_until_released, nullptr));
         return std::function<void()>([th] { th->join(); });
       }},
  };
  for (const starter& s : starters) {
    SCOPED_TRACE(s.what);
    // Must come before the start: a value left true by the previous round would let the new thread
    // end before its name is seen.
    g_name_release = false;
    std::function<void()> join = s.start();
    // The kernel keeps the first 15 characters.
    EXPECT_TRUE(unit_test::wait_until([] { return thread_named("named_by_create"); }))
        << "no thread of this process carries the name it was started with";
    g_name_release = true;
    // The entry in /proc can outlive the join for a moment, so its disappearance is polled;
    // otherwise the next round could match the old thread.
    join();
    EXPECT_TRUE(unit_test::wait_until([] { return !thread_named("named_by_create"); }));
  }
}
// --- end named threads ---
