// MeridModemImp: the AT exchange over the module's port.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "cellular/modem_at.h"
#include "merid_links/merid_modem.h"
#include "systemlog.h"
#include "uart.h"
#include "unit_paths.h"

using namespace cellular;

namespace {

// Uses the steady clock so a change of the system time cannot shorten or stretch the silence
// timeout in txData.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Returns 0 only if the path exists and is a character device; a missing node or a regular file of
// that name gives -1. The port number is read once, so the path tested is also the path logged.
int MeridModemImp::checkUSBState() {
  const std::string path = at_port_path(m_at_port.load());
  struct stat st;
  if (::stat(unit_path(path).c_str(), &st) == 0 && S_ISCHR(st.st_mode)) return 0;
  systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d USB device disconnected - not found %s\n\r", __FUNCTION__, __LINE__,
                  path.c_str());
  std::printf("%s.%d USB device disconnected - not found %s\n\r", __FUNCTION__, __LINE__, path.c_str());
  return -1;
}

void* MeridModemImp::openUART() {
  uart_params_t p{};
  p.index = 0;
  std::snprintf(p.device, sizeof p.device, "%s", at_port_path(m_at_port.load()).c_str());
  p.speed = kAtBaud;
  p.data_bits = 8;
  p.parity = 0;
  p.stop_bits = 1;
  p.flow_control = 0;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d open modem USB[%s]\n\r", __FUNCTION__, __LINE__, p.device);
  return Uart_Open_Params(&p);
}

// Takes m_at_mutex before m_handles_mu, the same order as txData. Waiting for the first lock lets
// a running exchange finish before its handles are closed, and the null handles left behind make a
// later txData return -1 at once.
void MeridModemImp::closeUART() {
  std::lock_guard<std::mutex> at(m_at_mutex);
  std::lock_guard<std::mutex> lk(m_handles_mu);
  if (m_uart_wr) UART_Close(m_uart_wr);
  if (m_uart_rd) UART_Close(m_uart_rd);
  m_uart_wr = m_uart_rd = nullptr;
}

int MeridModemImp::txData(const std::string& cmd, std::string& answer) {
  std::lock_guard<std::mutex> at(m_at_mutex);
  void* wr = nullptr;
  void* rd = nullptr;
  {
    // The short lock only covers copying the pointers. They stay usable afterwards because
    // closeUART needs m_at_mutex, which is held here until the exchange ends.
    std::lock_guard<std::mutex> lk(m_handles_mu);
    wr = m_uart_wr;
    rd = m_uart_rd;
  }
  if (!wr || !rd) return -1;

  std::string stale;
  // Bytes left from an earlier exchange would otherwise be read as the start of this answer, and
  // an old final result could end it too soon. The text is masked before it is logged.
  if (clearUARTBuff(rd, stale) > 0)
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d clear the buffer's contents[%s]", __FUNCTION__, __LINE__,
                    mask_secret(stale).c_str());

  std::string buf;
  buf.reserve(kAtBufferSize);
  const std::string line = cmd + "\n";
  for (int attempt = 0; attempt < kAtAttempts; ++attempt) {
    UART_writeBuf(wr, reinterpret_cast<const unsigned char*>(line.data()), static_cast<int>(line.size()));
    buf.clear();
    AtAnswerWatch watch;
    bool complete = false;
    // Measures silence, not total time: each byte received restarts the period, so a long answer
    // may take longer than kAtSilenceMs as long as no gap does. When the period runs out, the
    // command is sent again, up to kAtAttempts times.
    int64_t noted = now_ms();
    while (now_ms() - noted <= kAtSilenceMs) {
      if (UART_isHaveChar_ms(rd, 1) != 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      unsigned char c = 0;
      if (UART_readBuf(rd, &c, 1) != 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      noted = now_ms();
      // Past the buffer the bytes are read and dropped; a final result among
      // them still ends the exchange.
      if (static_cast<int>(buf.size()) < kAtBufferSize - 1) buf += static_cast<char>(c);
      watch.add(static_cast<char>(c));
      // Stopping only at a newline takes in the whole line of the final result, so its tail is not
      // left for the next command.
      if (c == '\n' && watch.found()) {
        complete = true;
        break;
      }
    }
    if (complete) {
      // The caller's string is replaced only on success. After a failure it keeps its old
      // contents, which is why callers clear a reused string first.
      answer = buf;
      return 0;
    }
  }
  return -1;
}

// With an empty expected text the result of txData decides alone. Otherwise the answer must also
// contain that text, and a missing match gives -1.
int MeridModemImp::setATCommand(const std::string& cmd, std::string& answer, const std::string& expected) {
  const int r = txData(cmd, answer);
  if (expected.empty()) return r;
  if (answer.find(expected) == std::string::npos) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d cmd[%s] resp[%s] is invalid", __FUNCTION__, __LINE__,
                    mask_secret(cmd).c_str(), mask_secret(answer).c_str());
    return -1;
  }
  return r;
}
