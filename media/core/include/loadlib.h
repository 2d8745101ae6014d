// Loads a library at run time with lazy binding and local scope and binds
// its entry points by name. Used by every deliverable that loads another
// library; header-only so each carries its own copy.
#pragma once

#include <dlfcn.h>

class LoadLib {
 public:
  explicit LoadLib(const char* path) : handle_(nullptr) {
    if (path) handle_ = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  }
  ~LoadLib() {
    if (handle_) dlclose(handle_);
  }
  LoadLib(const LoadLib&) = delete;
  LoadLib& operator=(const LoadLib&) = delete;

  int IsLoaded() const { return handle_ ? 1 : 0; }
  void* GetApiPtr(const char* name) const {
    if (!handle_ || !name) return nullptr;
    return dlsym(handle_, name);
  }

 private:
  void* handle_;
};
