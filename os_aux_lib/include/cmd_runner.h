// The one way the unit runs outside commands.
//
// Commands are argument vectors executed without a shell. A fixed command
// text with no outside values may go through the shell (cmdr_shell).
// UNIT_CMD_LOG=<file> appends every command as one shell-quoted line;
// with UNIT_CMD_DRY=1 as well, nothing runs and every command reports success.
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
};

// Exit status of the command (0-255), 128 + signal when killed by a signal,
// -1 when it could not be started (or timed out).
int cmdr_run(const std::vector<std::string>& argv, const cmdr_opts& opts = {});
// Fixed shell text, run with /bin/sh -c.
int cmdr_shell(const std::string& text, const cmdr_opts& opts = {});
// A command line as a shell would show it (arguments quoted where needed).
std::string cmdr_quote(const std::vector<std::string>& argv);
bool cmdr_dry_run();
