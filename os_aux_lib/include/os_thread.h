// Named threads: every thread of the unit carries a name (the first 15
// characters), so that top -H and a debugger show which task is which.
// OS_TaskCreate and OS_TaskCreate2 name theirs; std::thread starts go
// through OS_StartThread.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>

// Names the calling thread; null or empty leaves the name as it is.
void OS_SetThreadName(const char* name);

// std::thread(f, args...) whose thread names itself before it runs f.
template <class F, class... Args>
std::thread OS_StartThread(const char* name, F&& f, Args&&... args) {
  return std::thread([n = std::string(name ? name : ""), fn = std::forward<F>(f),
                      ... a = std::forward<Args>(args)]() mutable {
    OS_SetThreadName(n.c_str());
    std::invoke(std::move(fn), std::move(a)...);
  });
}
