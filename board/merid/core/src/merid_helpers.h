// Small helpers shared by the Merid manager and facade.
#pragma once

#include <functional>
#include <string>

#include "merid_cfg/merid_cfg.h"
#include "systemlog.h"

class MeridManager;

namespace merid_detail {

// The store's settings group `name` as its record class; null when the store
// or the group is missing or of another class.
template <class T>
T* group(MeridCFG* cfg, const std::string& name) {
  if (!cfg) return nullptr;
  CfgItem* item = nullptr;
  if (cfg->getCFGGroupPTR(name, item) != 0) return nullptr;
  return dynamic_cast<T*>(item);
}

// A public-key file name becomes a path below the key folder: no folder
// parts, no "..", no control characters.
inline bool safe_file_name(const std::string& n) {
  if (n.find('/') != std::string::npos || n.find("..") != std::string::npos) return false;
  for (unsigned char c : n)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Copies fields out of group `name` under the store's lock.
template <class T, class F>
int get_group(MeridCFG* cfg, const std::string& name, F&& f) {
  if (!cfg) return -1;
  auto g = cfg->guard();
  T* t = group<T>(cfg, name);
  if (!t) return -1;
  f(*t);
  return 0;
}

// Stores fields into group `name`, writes the group and saves the store.
template <class T, class F>
int set_group(MeridCFG* cfg, const std::string& name, F&& f) {
  if (!cfg) return -1;
  auto g = cfg->guard();
  T* t = group<T>(cfg, name);
  if (!t) return -1;
  f(*t);
  t->write();
  cfg->save();
  return 0;
}

// A component made by its factory; null when there is no factory or it
// throws (logged).
template <class T>
T* make(const std::function<T*(MeridManager*)>& f, MeridManager* m) {
  if (!f) return nullptr;
  try {
    return f(m);
  } catch (...) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d component not created\n\r", "make", __LINE__);
    return nullptr;
  }
}

}  // namespace merid_detail
