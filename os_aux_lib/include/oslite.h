// Thin operating-system layer: tasks, semaphores (mutexes), signals
// (condition variables), monotonic clocks, sleeps and reboot.
#pragma once

#include <pthread.h>
#include <cstdint>

typedef pthread_t OS_TASK;
typedef void* (*OS_TASK_ENTRY)(void*);
typedef pthread_mutex_t* OS_SEMAPHORE;

struct os_signal_t {
  pthread_cond_t cond;
  uint32_t count;
};
typedef os_signal_t* OS_SIGNAL;

OS_TASK OS_TaskCreate(unsigned stack_size, const char* name, OS_TASK_ENTRY entry, int priority, void* arg);
int OS_TaskCreate2(unsigned stack_size, const char* name, OS_TASK_ENTRY entry, int priority, void* arg);
OS_TASK OS_TaskCreateCPU(unsigned stack_size, int ignored, OS_TASK_ENTRY entry, int ignored2, int ignored3, void* arg);
void OS_TaskDelete(OS_TASK task);
int OS_TaskWait(OS_TASK task, int count);
int OS_IsTaskRunning(OS_TASK task);
OS_TASK OS_TaskGetSelf();
int OS_SetTaskPriority(OS_TASK task, int priority);
int OS_GetTaskPriority(OS_TASK task, int* priority);
int OS_SwitchThreadCPU(OS_TASK task, unsigned cpu);
int OS_GetThreadCPU(OS_TASK task);
int OS_GetCPUCount();
void OS_SetPriortyClass();

OS_SEMAPHORE OS_AllocSemaphore();
int OS_WaitSemaphore(OS_SEMAPHORE sem);
int OS_SetSemaphore(OS_SEMAPHORE sem);
int OS_DeleteSemaphore(OS_SEMAPHORE sem);

OS_SIGNAL OS_AllocSignal();
int OS_SetSignal(OS_SIGNAL sig);
int OS_WaitSignal(OS_SIGNAL sig, OS_SEMAPHORE sem, unsigned timeout_ms);
int OS_DeleteSignal(OS_SIGNAL sig);

uint32_t OS_GetKHClock();
uint64_t OS_GetMHClock();
int64_t OS_GetGHClock();
int64_t OS_GetSystemSeconds();
int64_t OS_GetSystemTime();
void OS_MSleep(unsigned ms);

// glibc gives threads more malloc arenas as they contend (up to eight per
// core), and memory freed in an arena stays with it: a program that serves
// many short sessions, each on threads of its own, grows with every burst
// of clients. Called first thing in such a program's main(), this caps the
// arenas at OS_MALLOC_ARENAS (an operator's MALLOC_ARENA_MAX wins).
constexpr int OS_MALLOC_ARENAS = 2;
void OS_BoundMallocArenas();
void OS_MicroSleep(int64_t us);
int SleepInterrupt(int total_ms, int step_ms, volatile int* flag);

[[noreturn]] void OS_Reboot();
[[noreturn]] void OS_Reboot2();
