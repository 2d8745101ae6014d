#include "microhard/microhard_at.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "systemlog.h"

namespace {

at_cmd_t row(int id, int kind, int values, int type, const char* cmd, const char* pattern) {
  at_cmd_t r{};
  r.id = id;
  r.kind = kind;
  r.values = values;
  r.type = type;
  std::snprintf(r.cmd, sizeof r.cmd, "%s", cmd);
  std::snprintf(r.pattern, sizeof r.pattern, "%s", pattern);
  return r;
}

std::map<int, at_cmd_t> make_table() {
  const char* num = R"(\:\s*(\d+))";
  std::map<int, at_cmd_t> t;
  for (const at_cmd_t& r : {
           row(MH_AT_RADIO, 0, 1, 0, "AT+MWRADIO", num),
           row(MH_AT_DISTANCE, 0, 1, 0, "AT+MWDISTANCE", num),
           row(MH_AT_TXPOWER, 0, 1, 0, "AT+MWTXPOWER", num),
           row(MH_AT_TXPOWERQ, 1, 0, 0, "AT+MWTXPOWERQ", "(OK)"),
           row(MH_AT_BAND, 0, 1, 0, "AT+MWBAND", R"(\:[\s\Sa-zA-Z0-9]+\:\s*(\d))"),
           row(MH_AT_BANDQ, 1, 0, 0, "AT+MWBANDQ", "(OK)"),
           row(MH_AT_FREQ2400, 0, 1, 0, "AT+MWFREQ2400", num),
           row(MH_AT_MIMO, 0, 2, 0, "AT+MWMIMO",
               R"(\:\s*[a-z,A-Z\s*]+\:\s*([0-9,\+]+)\s*[a-z,A-Z\s*]+\:\s*([0-9,\+]+))"),
           row(MH_AT_MCASTRT, 0, 1, 0, "AT+MWMCASTRT", num),
           row(MH_AT_VMODE, 0, 1, 0, "AT+MWVMODE", num),
           row(MH_AT_VRATE, 0, 1, 0, "AT+MWVRATE", num),
           row(MH_AT_VRATEQ, 1, 0, 0, "AT+MWVRATEQ", "(OK)"),
           row(MH_AT_NETWORKID, 0, 1, 2, "AT+MWNETWORKID", R"(\s+ID\s+\:\s*(\w+))"),
           row(MH_AT_INTFSCAN, 1, 0, 0, "AT+MWINTFSCAN", R"((\d+)\s+\-(\d+)\s+\-(\d+)\s+(\d+))"),
           row(MH_AT_STATUS, 2, 1, 0, "AT+MWSTATUS", ""),
           row(MH_AT_SNR, 2, 1, 0, "AT+MWSNR", R"(\s*=(\d+))"),
           row(MH_AT_NOISEFLOOR, 2, 1, 0, "AT+MWNOISEFLOOR", R"(\s*=(\-\d+))"),
           row(MH_AT_RSSI, 2, 1, 0, "AT+MWRSSI", R"(\s*=(\-\d+))"),
           row(MH_AT_SAVE, 1, 0, 0, "AT&W", "(OK)"),
       })
    t[r.id] = r;
  return t;
}

// libstdc++'s regex matcher recurses per character: a search over a whole
// 4096-byte answer needs megabytes of stack, more than a task of ours has.
// Searches run on a helper task whose stack covers the largest answer.
constexpr unsigned kRegexStack = 64u << 20;
constexpr size_t kRegexMaxText = MH_SCAN_SIZE;

struct regex_job {
  const std::string* text;
  const char* pattern;
  std::vector<std::string> groups;
  std::string whole;
  bool found = false;
};

void* regex_entry(void* arg) {
  auto* j = static_cast<regex_job*>(arg);
  try {
    std::regex re(j->pattern, std::regex::ECMAScript);
    std::smatch m;
    if (std::regex_search(*j->text, m, re)) {
      j->found = true;
      j->whole = m.str(0);
      for (size_t i = 1; i < m.size(); ++i) j->groups.push_back(m.str(i));
    }
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d regex: %s\n\r", __FUNCTION__, __LINE__, e.what());
    j->found = false;
  }
  return nullptr;
}

bool search(const std::string& text, const char* pattern, regex_job& job) {
  job.text = &text;
  job.pattern = pattern;
  if (text.size() > kRegexMaxText || !pattern[0]) return false;
  OS_TASK t = OS_TaskCreate(kRegexStack, "mh_regex", regex_entry, 1, &job);
  if (!t) return false;
  OS_TaskDelete(t);  // joins
  return job.found;
}

int to_int(const std::string& s) { return (int)std::strtol(s.c_str(), nullptr, 10); }

int64_t now_ms() { return (int64_t)(OS_GetMHClock() / 1000u); }

bool line_takes_value(int id) {
  switch (id) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 10: case 11: case 14: case 19: case 22:
    case 23: case 25:
      return true;
    default:
      return false;
  }
}

int run_command(microhardcmd_ctx_t* h, microhardcmd_t* cmd, bool detached) {
  const int64_t start = now_ms();
  std::string line;
  if (!microhard_build_line(*cmd, line)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d refused id(%d)\n\r", __FUNCTION__, __LINE__, cmd->id);
    if (detached && h->callback) h->callback(h->user_ctx, -1, *cmd, 0);
    return -1;
  }
  int size = MH_ANSWER_SIZE, wait_ms = MH_ANSWER_WAIT_MS;
  if (cmd->id == MH_AT_INTFSCAN) size = MH_SCAN_SIZE, wait_ms = MH_SCAN_WAIT_MS;
  if (cmd->id == MH_AT_SAVE) wait_ms = MH_SAVE_WAIT_MS;

  OS_WaitSemaphore(h->sem);
  if (!h->telnet) {
    h->telnet = telnet_connect(h->address.c_str(), h->user.c_str(), h->password.c_str());
    if (!h->telnet) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d telnet connect error\n\r", __FUNCTION__, __LINE__);
      OS_SetSemaphore(h->sem);
      return -1;
    }
  }
  int result;
  int r = telnet_transmit(h->telnet, line.c_str(), (int)line.size());
  if (r <= 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %d= transmit [%s] \n\r", __FUNCTION__, __LINE__, r, line.c_str());
    result = -1;
  } else {
    std::vector<char> answer((size_t)size, 0);
    r = telnet_request(h->telnet, answer.data(), size, MH_PROMPT, wait_ms);
    if (r <= 0) {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d worng request %d=%s \n\r", __FUNCTION__, __LINE__, r, answer.data());
      result = -1;
    } else {
      result = 0;
      std::string text(answer.data());
      if (text.find("OK") == std::string::npos) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d worng fail %d= request [%s] rxsize[%d] ms(%d)\n\r", __FUNCTION__,
                        __LINE__, r, text.c_str(), r, (int)(now_ms() - start));
        result = -1;
      }
      if (cmd->op != MH_OP_SET) {
        microhardcmd_t out = *cmd;
        if (!microhard_extract(text, out, &h->scan)) {
          std::fprintf(stderr, "%s.%d id(%d) search fail exp(%s) erex(%s) \n\r", "build_rx_cmd", __LINE__, cmd->id,
                       text.c_str(), get_at_info(cmd->id).pattern);
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d build_rx_cmd(%d) fail \n\r", __FUNCTION__, __LINE__, cmd->id);
          telnet_term(h->telnet);
          result = -1;
        } else {
          *cmd = out;
          result = 0;
        }
      }
    }
  }
  // The detached mode reports the command's result (0 answered, -1 failed),
  // which is what the register API's callback acts on.
  if (detached && h->callback) h->callback(h->user_ctx, result, *cmd, (uint32_t)(now_ms() - start));
  OS_SetSemaphore(h->sem);
  return result;
}

struct detached_job {
  microhardcmd_ctx_t* h;
  microhardcmd_t cmd;
};

void* detached_entry(void* arg) {
  auto* j = static_cast<detached_job*>(arg);
  try {
    run_command(j->h, &j->cmd, true);
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
  delete j;
  return nullptr;
}

}  // namespace

const std::map<int, at_cmd_t> at_cmd_pair = make_table();

at_cmd_t get_at_info(int id) {
  auto it = at_cmd_pair.find(id);
  if (it == at_cmd_pair.end()) {
    std::fprintf(stderr, "%s.%d error no ID(%d)\n\r", __FUNCTION__, __LINE__, id);
    return at_cmd_t{};
  }
  return it->second;
}

bool microhard_valid_text(const char* text, int max_len) {
  int n = 0;
  for (; n <= max_len && text[n]; ++n)
    if ((unsigned char)text[n] < 0x20 || (unsigned char)text[n] > 0x7E) return false;
  return n >= 1 && n <= max_len;
}

bool microhard_build_line(const microhardcmd_t& cmd, std::string& line) {
  auto it = at_cmd_pair.find(cmd.id);
  if (it == at_cmd_pair.end()) return false;
  line = it->second.cmd;
  if (cmd.op == MH_OP_SET) {
    if (line_takes_value(cmd.id)) {
      line += "=" + std::to_string(cmd.v.first);
    } else if (cmd.id == MH_AT_MIMO) {
      line += "=" + std::to_string(cmd.v.first) + "," + std::to_string(cmd.v.second);
    } else if (cmd.id == MH_AT_NETWORKID) {
      char text[MH_TEXT_MAX + 2] = {0};
      std::memcpy(text, cmd.text, sizeof cmd.text);
      text[sizeof cmd.text - 1] = 0;
      if (!microhard_valid_text(text, MH_TEXT_MAX)) return false;
      line += "=";
      line += text;
    }
  }
  line += "\n";
  return true;
}

bool microhard_extract(const std::string& answer, microhardcmd_t& cmd, std::vector<microhardscan_item_t>* scan) {
  const at_cmd_t r = get_at_info(cmd.id);
  std::memset(cmd.text, 0, sizeof cmd.text);
  if (cmd.id == MH_AT_INTFSCAN) {
    if (scan) scan->clear();
    bool any = false;
    size_t pos = 0;
    while (pos < answer.size()) {
      size_t end = answer.find('\n', pos);
      if (end == std::string::npos) end = answer.size();
      std::string one = answer.substr(pos, end - pos);
      pos = end + 1;
      regex_job j;
      if (!search(one, r.pattern, j) || j.groups.size() < 4) continue;
      any = true;
      uint32_t item = (uint32_t)(to_int(j.groups[1]) & 0xFF) | (uint32_t)(to_int(j.groups[2]) & 0xFF) << 8 |
                      (uint32_t)(to_int(j.groups[3]) & 0xFF) << 16 |
                      (uint32_t)((to_int(j.groups[0]) - MH_SCAN_BAND_BASE) & 0xFF) << 24;
      if (scan) scan->push_back(item);
    }
    cmd.op = MH_OP_QUERY;
    cmd.v.first = 0;
    return any;
  }
  regex_job j;
  if (!search(answer, r.pattern, j)) return false;
  cmd.op = MH_OP_QUERY;
  switch (cmd.id) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 10: case 11: case 14: case 19:
      cmd.v.first = j.groups.empty() ? 0 : to_int(j.groups[0]);
      break;
    case MH_AT_MIMO:
      cmd.v.first = j.groups.size() > 0 && j.groups[0].find('+') != std::string::npos ? 1 : 0;
      cmd.v.second = j.groups.size() > 1 && j.groups[1].find('+') != std::string::npos ? 1 : 0;
      break;
    case MH_AT_NETWORKID:
      if (!j.groups.empty()) std::snprintf(cmd.text, MH_TEXT_MAX + 1, "%s", j.groups[0].c_str());
      break;
    case MH_AT_MCASTRT:
      break;
    case MH_AT_SNR: case MH_AT_NOISEFLOOR: case MH_AT_RSSI:
      // The measurement's number: the first group as a signed decimal.
      cmd.v.first = j.groups.empty() ? 0 : to_int(j.groups[0]);
      break;
    default:
      cmd.v.first = to_int(j.whole);
      break;
  }
  return true;
}

microhardcmd_ctx_t* microhardcmd_open(microhardcmd_open_t* value) {
  if (!value || !value->address || !value->user || !value->password) return nullptr;
  auto* h = new microhardcmd_ctx_t;
  h->address = value->address;
  h->user = value->user;
  h->password = value->password;
  h->user_ctx = value->user_ctx;
  h->callback = value->callback;
  h->sem = OS_AllocSemaphore();
  return h;
}

void microhardcmd_close(microhardcmd_ctx_t*& h) {
  if (!h) return;
  telnet_term(h->telnet);
  OS_DeleteSemaphore(h->sem);
  delete h;
  h = nullptr;
}

int microhardcmd_cmd(microhardcmd_ctx_t* h, microhardcmd_t* cmd, int wait) {
  if (!h || !cmd) return -1;
  if (wait) {
    int r = run_command(h, cmd, false);
    if (r < 0) {
      std::fprintf(stderr, "%s.%d error\n\r", __FUNCTION__, __LINE__);
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ret(%d) id(%d)\n\r", __FUNCTION__, __LINE__, r, cmd->id);
    }
    return r;
  }
  auto* j = new detached_job{h, *cmd};
  OS_TASK t = OS_TaskCreate(4096u * 16u, "mh_cmd", detached_entry, 1, j);
  if (!t) {
    delete j;
    return -1;
  }
  pthread_detach(t);
  return 0;
}

int microhardcmd_get_status(microhardcmd_ctx_t* h, char* buffer, int length, int /*value*/) {
  if (!h || !buffer || length <= 1) return -1;
  OS_WaitSemaphore(h->sem);
  if (!h->telnet) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d connect addr(%s) user(%s)\n\r", __FUNCTION__, __LINE__, h->address.c_str(),
                    h->user.c_str());
    h->telnet = telnet_connect(h->address.c_str(), h->user.c_str(), h->password.c_str());
    if (!h->telnet) {
      std::printf("%s.%d telnet connect:%d\n\r", __FUNCTION__, __LINE__, 0);
      OS_SetSemaphore(h->sem);
      return -1;
    }
  }
  int ret = -1;
  const char* line = "AT+MWSTATUS";
  if (telnet_transmit(h->telnet, line, (int)std::strlen(line)) > 0) {
    int r = telnet_request(h->telnet, buffer, length, MH_PROMPT, h->status_wait_ms);
    if (r > 0 && std::strstr(buffer, "OK")) {
      h->last_status_ms = now_ms();
      ret = 0;
    }
  }
  OS_SetSemaphore(h->sem);
  return ret;
}

int microhardcmd_scan(microhardcmd_ctx_t* h, std::vector<microhardscan_item_t>& list) {
  if (!h) return -1;
  microhardcmd_t c{};
  c.id = MH_AT_INTFSCAN;
  c.op = MH_OP_MEASURE;
  int r = microhardcmd_cmd(h, &c, 1);
  OS_WaitSemaphore(h->sem);
  list = h->scan;
  OS_SetSemaphore(h->sem);
  return r;
}

int microhardcmd_reboot(microhardcmd_ctx_t* h) {
  if (!h) return 0;
  OS_WaitSemaphore(h->sem);
  int sent = 0;
  if (!h->telnet) h->telnet = telnet_connect(h->address.c_str(), h->user.c_str(), h->password.c_str());
  if (h->telnet) {
    int r = telnet_transmit(h->telnet, MH_REBOOT_LINE, (int)std::strlen(MH_REBOOT_LINE));
    if (r > 0) {
      std::fprintf(stderr, "%s.%d microhard reboot\n\r", __FUNCTION__, __LINE__);
      sent = r;
    }
  }
  OS_SetSemaphore(h->sem);
  return sent;
}
