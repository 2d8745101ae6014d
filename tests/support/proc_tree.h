// Processes seen through /proc: a program's whole tree (to show that none of
// it outlives a stop) and this test's own children of one program name (to
// show that no peer of the test is left behind).
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace unit_test {

struct proc_entry_t {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  std::string comm;
};

// Every process of the machine (of this pid namespace) as /proc shows it now.
inline std::vector<proc_entry_t> list_processes() {
  std::vector<proc_entry_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;  // gone meanwhile
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    proc_entry_t p;
    p.pid = static_cast<pid_t>(std::atol(name.c_str()));
    p.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    long ppid = 0;
    rest >> p.state >> ppid;
    p.ppid = static_cast<pid_t>(ppid);
    out.push_back(p);
  }
  return out;
}

// `root` and all its living descendants (zombies are not living).
inline std::vector<pid_t> process_tree(pid_t root) {
  const std::vector<proc_entry_t> all = list_processes();
  std::multimap<pid_t, pid_t> kids;
  bool root_alive = false;
  for (const auto& p : all) {
    if (p.state == 'Z') continue;
    kids.emplace(p.ppid, p.pid);
    if (p.pid == root) root_alive = true;
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    if (p != root || root_alive) out.push_back(p);
    auto range = kids.equal_range(p);
    for (auto it = range.first; it != range.second; ++it) todo.push_back(it->second);
  }
  return out;
}

// Whether a process lives (exists and is no zombie).
inline bool process_alive(pid_t pid) {
  for (const auto& p : list_processes())
    if (p.pid == pid) return p.state != 'Z';
  return false;
}

// Living children of `parent` whose command name is `comm`.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  for (const auto& p : list_processes())
    if (p.ppid == parent && p.comm == comm && p.state != 'Z') out.push_back(p.pid);
  return out;
}

}  // namespace unit_test
