// Thin operating-system layer over POSIX threads, mutexes, condition
// variables and clocks.
#include "oslite.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "cmd_runner.h"
#include "os_thread.h"
#include "unit_paths.h"

namespace {

// Stops the process with an assertion message naming this source, also in
// release builds where assert() is compiled out.
[[noreturn]] void os_assert_fail(const char* expr, int line) {
  std::fprintf(stderr, "oslite:%d: assertion \"%s\" failed\n", line, expr);
  std::fflush(stderr);
  std::abort();
}
#define OS_ASSERT(cond, text) \
  do {                        \
    if (!(cond)) os_assert_fail(text, __LINE__); \
  } while (0)

timespec mono_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

// Relative sleep on the monotonic clock; a signal ends it early.
void mono_sleep_ns(int64_t ns) {
  if (ns <= 0) return;
  timespec ts;
  ts.tv_sec = ns / 1000000000LL;
  ts.tv_nsec = ns % 1000000000LL;
  clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

}  // namespace

// --- named threads ---
void OS_SetThreadName(const char* name) {
  if (!name || !name[0]) return;
  char n[16];
  std::snprintf(n, sizeof n, "%s", name);  // the kernel keeps 15 characters
  pthread_setname_np(pthread_self(), n);
}

namespace {

// What a task's thread needs before it enters its entry: its name.
struct task_start_t {
  OS_TASK_ENTRY entry;
  void* arg;
  char name[16];
};

void* named_task_main(void* p) {
  task_start_t s = *static_cast<task_start_t*>(p);
  delete static_cast<task_start_t*>(p);
  OS_SetThreadName(s.name);
  return s.entry(s.arg);
}

// pthread_create with the entry wrapped so that the thread names itself.
int create_named(pthread_t* t, const pthread_attr_t* attr, const char* name, OS_TASK_ENTRY entry, void* arg) {
  auto* s = new (std::nothrow) task_start_t{entry, arg, {}};
  if (!s) return ENOMEM;
  std::snprintf(s->name, sizeof s->name, "%s", name ? name : "");
  int rc = pthread_create(t, attr, named_task_main, s);
  if (rc != 0) delete s;
  return rc;
}

}  // namespace
// --- end named threads ---

OS_TASK OS_TaskCreate(unsigned stack_size, const char* name, OS_TASK_ENTRY entry, int priority, void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  if (stack_size) pthread_attr_setstacksize(&attr, stack_size);
  // Policy and priority are named, but scheduling stays inherited: the new
  // thread runs with the creator's policy and priority.
  pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
  sched_param sp{};
  sp.sched_priority = priority;
  pthread_attr_setschedparam(&attr, &sp);
  pthread_t t = 0;
  int rc = create_named(&t, &attr, name, entry, arg);
  pthread_attr_destroy(&attr);
  return rc == 0 ? t : 0;
}

int OS_TaskCreate2(unsigned stack_size, const char* name, OS_TASK_ENTRY entry, int priority, void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    perror("pthread_attr_init failed");
    return 0;
  }
  if (pthread_attr_setschedpolicy(&attr, SCHED_FIFO) != 0) {
    perror("pthread_attr_setschedpolicy failed, falling back to SCHED_OTHER");
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
  }
  size_t stack = stack_size;
  if (stack < (size_t)PTHREAD_STACK_MIN) stack = PTHREAD_STACK_MIN;
  if (pthread_attr_setstacksize(&attr, stack) != 0) {
    perror("pthread_attr_setstacksize failed");
    pthread_attr_destroy(&attr);
    return 0;
  }
  sched_param sp{};
  sp.sched_priority = priority;
  if (pthread_attr_setschedparam(&attr, &sp) != 0) {
    perror("pthread_attr_setschedparam failed");
    pthread_attr_destroy(&attr);
    return 0;
  }
  if (pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) != 0) {
    perror("pthread_attr_setinheritsched failed");
    pthread_attr_destroy(&attr);
    return 0;
  }
  // Nobody joins these threads: they free their resources when they end.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t = 0;
  int rc = create_named(&t, &attr, name, entry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    perror("pthread_create failed");
  }
  std::printf("%s.%d ********************** %p **************\n\r", "OS_TaskCreate2", __LINE__, (void*)t);
  return rc == 0 ? 1 : 0;
}

OS_TASK OS_TaskCreateCPU(unsigned stack_size, int /*ignored*/, OS_TASK_ENTRY entry, int /*ignored2*/, int /*ignored3*/,
                         void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  if (stack_size) pthread_attr_setstacksize(&attr, stack_size);
  pthread_t t = 0;
  int rc = pthread_create(&t, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  return rc == 0 ? t : 0;
}

void OS_TaskDelete(OS_TASK task) {
  if (task) pthread_join(task, nullptr);
}

int OS_IsTaskRunning(OS_TASK task) {
  if (!task) return 0;
  if (pthread_kill(task, 0) != 0) return 0;
  // The C library accepts signal 0 for a thread that has ended but was not
  // joined yet; its CPU clock is gone by then, which tells the two apart.
  clockid_t cid;
  return pthread_getcpuclockid(task, &cid) == 0 ? 1 : 0;
}

int OS_TaskWait(OS_TASK task, int count) {
  unsigned counter = (unsigned)count;
  for (;;) {
    if (!OS_IsTaskRunning(task)) break;
    if (count != -1) {
      if (count == 0 || counter < 10u) break;
      counter -= 10u;
    }
    OS_MSleep(1);
  }
  return -1;
}

OS_TASK OS_TaskGetSelf() { return pthread_self(); }

int OS_SetTaskPriority(OS_TASK task, int priority) {
  int policy = 0;
  sched_param sp{};
  pthread_getschedparam(task, &policy, &sp);
  sp.sched_priority = priority;
  pthread_setschedparam(task, policy, &sp);
  sched_param rd{};
  int pol = 0;
  int rc = pthread_getschedparam(task, &pol, &rd);
  std::printf("%s.%d rc(%d) pol(%d) scperio(%d) prio(%d)\n\r", "OS_SetTaskPriority", __LINE__, rc, pol,
              rd.sched_priority, priority);
  return 0;
}

int OS_GetTaskPriority(OS_TASK task, int* priority) {
  int policy = 0;
  sched_param sp{};
  int rc = pthread_getschedparam(task, &policy, &sp);
  if (rc == 0 && priority) *priority = sp.sched_priority;
  return rc;
}

int OS_SwitchThreadCPU(OS_TASK task, unsigned cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
  return pthread_setaffinity_np(task, sizeof(set), &set);
}

int OS_GetThreadCPU(OS_TASK task) {
  cpu_set_t set;
  CPU_ZERO(&set);
  return pthread_getaffinity_np(task, sizeof(set), &set);
}

int OS_GetCPUCount() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 0) {
    std::fprintf(stderr, "Could not determine number of CPUs on line. Error is %s \n\r", std::strerror(errno));
    return 0;
  }
  long conf = sysconf(_SC_NPROCESSORS_CONF);
  if (conf < 0) {
    std::fprintf(stderr, "Could not determine number of CPUs in host. Error is  %s \n\r", std::strerror(errno));
    return 0;
  }
  return (int)online;
}

void OS_SetPriortyClass() {}

OS_SEMAPHORE OS_AllocSemaphore() {
  auto* m = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
  int rc = m ? pthread_mutex_init(m, nullptr) : -1;
  OS_ASSERT(rc == 0, "rc==0");
  return m;
}

int OS_WaitSemaphore(OS_SEMAPHORE sem) {
  pthread_mutex_lock(sem);
  return 0;
}

int OS_SetSemaphore(OS_SEMAPHORE sem) {
  pthread_mutex_unlock(sem);
  return 0;
}

int OS_DeleteSemaphore(OS_SEMAPHORE sem) {
  if (!sem) return 0;
  pthread_mutex_destroy(sem);
  std::free(sem);
  return 0;
}

OS_SIGNAL OS_AllocSignal() {
  auto* s = static_cast<os_signal_t*>(std::calloc(1, sizeof(os_signal_t)));
  OS_ASSERT(s != nullptr, "pSem !=0");
  // Waits measure against the monotonic clock, as does the deadline below.
  pthread_condattr_t ca;
  int rc = pthread_condattr_init(&ca);
  if (rc == 0) rc = pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(&s->cond, &ca);
  pthread_condattr_destroy(&ca);
  OS_ASSERT(rc == 0, "rc ==0");
  return s;
}

int OS_SetSignal(OS_SIGNAL sig) {
  sig->count++;
  pthread_cond_signal(&sig->cond);
  return 0;
}

int OS_WaitSignal(OS_SIGNAL sig, OS_SEMAPHORE sem, unsigned timeout_ms) {
  if (timeout_ms == 0xFFFFFFFFu) {
    pthread_cond_wait(&sig->cond, sem);
    return 0;
  }
  timespec dl = mono_now();
  dl.tv_sec += timeout_ms / 1000;
  dl.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
  if (dl.tv_nsec >= 1000000000L) {
    dl.tv_sec += 1;
    dl.tv_nsec -= 1000000000L;
  }
  int rc = pthread_cond_timedwait(&sig->cond, sem, &dl);
  return rc == ETIMEDOUT ? -1 : 0;
}

int OS_DeleteSignal(OS_SIGNAL sig) {
  if (!sig) return 0;
  pthread_cond_destroy(&sig->cond);
  std::free(sig);
  return 0;
}

uint32_t OS_GetKHClock() {
  timespec ts = mono_now();
  return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

uint64_t OS_GetMHClock() {
  timespec ts = mono_now();
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

int64_t OS_GetGHClock() {
  timespec ts = mono_now();
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int64_t OS_GetSystemSeconds() { return (int64_t)mono_now().tv_sec; }

int64_t OS_GetSystemTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

void OS_BoundMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  mallopt(M_ARENA_MAX, OS_MALLOC_ARENAS);
}

void OS_MSleep(unsigned ms) { mono_sleep_ns((int64_t)ms * 1000000LL); }

void OS_MicroSleep(int64_t us) {
  if (us > 0) mono_sleep_ns(us * 1000LL);
}

int SleepInterrupt(int total_ms, int step_ms, volatile int* flag) {
  int slept = 0;
  while (slept < total_ms) {
    if (flag && *flag == 0) return 1;
    OS_MSleep((unsigned)(step_ms > 0 ? step_ms : 1));
    slept += step_ms > 0 ? step_ms : 1;
  }
  return 0;
}

void OS_Reboot() {
  cmdr_shell("sync");
  std::printf("%s.%d ********* Reboot *********\n\r", "OS_Reboot", __LINE__);
  std::fflush(stdout);
  OS_MSleep(200);
  cmdr_shell("reboot");
  for (;;) OS_MSleep(100);
}

void OS_Reboot2() {
  cmdr_shell("sync");
  std::printf("%s.%d ********* Reboot *********\n\r", "OS_Reboot2", __LINE__);
  std::fflush(stdout);
  OS_MSleep(200);
  int fd = ::open(unit_path("/dev/imxhlp").c_str(), O_RDWR | O_CLOEXEC);
  if (fd > 0) {
    // Board support request 3 of type 'I' (read-write, 8 bytes): restart.
    uint32_t req[2] = {6, 100};
    ::ioctl(fd, 0xC0084903UL, req);
  }
  for (;;) OS_MSleep(100);
}
