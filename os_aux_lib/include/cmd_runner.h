// The one way the unit runs outside commands.
//
// Commands are argument vectors executed without a shell. A fixed command
// text with no outside values may go through the shell (cmdr_shell).
// UNIT_CMD_LOG=<file> appends every command as one shell-quoted line;
// with UNIT_CMD_DRY=1 as well, nothing runs and every command reports success,
// except the programs named in UNIT_CMD_REAL (comma list of program names or
// base names, e.g. "mkfs.ext4,parted"), which run for real and are logged too.
// Reboot, power-off, module loading, flashing and password changes never run
// for real that way.
#pragma once

#include <string>
#include <vector>

enum : unsigned {
  CMDR_DISCARD_OUT = 1u << 0,  // standard output to /dev/null
  CMDR_DISCARD_ERR = 1u << 1,  // standard error to /dev/null
  CMDR_CAPTURE = 1u << 2,      // standard output into opts.out
  CMDR_MERGE_ERR = 1u << 3,    // with CMDR_CAPTURE: standard error captured too
  CMDR_SECRET = 1u << 4,       // arguments after the first are masked in the log
  CMDR_BACKGROUND = 1u << 5,   // start detached and return 0 once started
  CMDR_QUIET = CMDR_DISCARD_OUT | CMDR_DISCARD_ERR,
};

struct cmdr_opts {
  unsigned flags = 0;
  std::string* out = nullptr;       // receives captured output with CMDR_CAPTURE
  const std::string* in = nullptr;  // written to standard input when set
  int timeout_ms = -1;              // killed after this long (< 0: no limit)
  const char* cwd = nullptr;        // working directory of the started program
  // With CMDR_BACKGROUND: the program stays a child of this process, in a
  // process group of its own, and its pid is stored here (0 in dry mode,
  // where nothing runs). End it with cmdr_end_child.
  int* pid = nullptr;
};

// Exit status of the command (0-255), 128 + signal when killed by a signal,
// -1 when it could not be started (or timed out).
int cmdr_run(const std::vector<std::string>& argv, const cmdr_opts& opts = {});
// Fixed shell text, run with /bin/sh -c.
int cmdr_shell(const std::string& text, const cmdr_opts& opts = {});
// Ends a child started with CMDR_BACKGROUND and opts.pid: SIGTERM to its
// process group, SIGKILL after wait_ms, then reaps it. Returns its exit
// status as cmdr_run does; -1 for pid <= 0 or a pid that is not our child.
int cmdr_end_child(int pid, int wait_ms = 1000);
// A command line as a shell would show it (arguments quoted where needed).
std::string cmdr_quote(const std::vector<std::string>& argv);
bool cmdr_dry_run();
// True when argv[0] is on the UNIT_CMD_REAL list (and may run for real).
bool cmdr_runs_real(const std::string& program);
