// The cellular module's AT port, played by python3 on the PyPeer harness
// (pty_peer.h). Every received line is logged as
//   "line <ms> <ok|bad> <lf|cr> <hex of the line without its line feed>"
// where ok means the port runs at 115200 baud, 8 data bits, no parity, one
// stop bit, no flow control, and cr means the line ended in "\r\n". The module
// echoes each command and answers "\r\nOK\r\n" unless the script says
// otherwise; the unlock "AT!ENTERCND=\"<password>\"" is answered "OK" with the
// right password ("unlock ok" logged) and "ERROR" otherwise ("unlock bad").
//
// The script is python text run before the loop; it may set
//   ECHO = False                          no echo
//   REPLY['AT+X'] = '\r\n+X: {n}\r\nOK\r\n'   answer ({n}: how often the command came)
//   REPLY['AT+X'] = None                  silence
//   REPLY['AT+X'] = [None, '\r\nOK\r\n']  per receipt (the last one repeats)
//   DELAY['AT+X'] = 1200                  answer that many ms after the command
#pragma once

#include <string>

#include "pty_peer.h"

namespace modem_test {

inline std::string modem_at_body(const std::string& password, const std::string& script = "") {
  return R"PY(
import termios
ECHO = True
PASSWORD = ')PY" + password + R"PY('
REPLY = {}
DELAY = {}
_buf = b''
_pending = []
_seen = {}
def settings_ok():
    a = termios.tcgetattr(master)
    cflag = a[2]
    speed = a[4] == termios.B115200 and a[5] == termios.B115200
    cs8 = (cflag & termios.CSIZE) == termios.CS8
    return speed and cs8 and not (cflag & termios.PARENB) and not (cflag & termios.CSTOPB) and not (cflag & termios.CRTSCTS)
def handle(text):
    n = _seen[text] = _seen.get(text, 0) + 1
    if text.startswith('AT!ENTERCND='):
        good = text == 'AT!ENTERCND="%s"' % PASSWORD
        log('unlock', 'ok' if good else 'bad')
        reply = '\r\nOK\r\n' if good else '\r\nERROR\r\n'
    else:
        reply = REPLY.get(text, '\r\nOK\r\n')
    if isinstance(reply, list):
        reply = reply[min(n, len(reply)) - 1]
    if reply is None:
        return
    out = ((text + '\r\n') if ECHO else '') + reply.replace('{n}', str(n))
    _pending.append((now_ms() + DELAY.get(text, 0), out.encode('latin1')))
def on_rx(data):
    global _buf
    log('rx', now_ms(), hexs(data))
    _buf += data
    while b'\n' in _buf:
        line, _buf = _buf.split(b'\n', 1)
        cr = line.endswith(b'\r')
        log('line', now_ms(), 'ok' if settings_ok() else 'bad', 'cr' if cr else 'lf', hexs(line) if line else '-')
        text = line.rstrip(b'\r').decode('latin1')
        if text:
            handle(text)
def on_tick():
    global _pending
    due = [p for p in _pending if p[0] <= now_ms()]
    _pending = [p for p in _pending if p[0] > now_ms()]
    for _, out in due:
        send(out)
)PY" + script;
}

// Lines the module received, as text (blank lines as "").
inline std::vector<std::string> received_lines(const pty_test::PyPeer& peer) {
  std::vector<std::string> out;
  for (const std::string& l : peer.lines("line")) {
    // "<ms> <ok|bad> <lf|cr> <hex>"
    const size_t h = l.rfind(' ');
    const std::string hex = l.substr(h + 1);
    std::string text;
    if (hex != "-")
      for (size_t i = 0; i + 1 < hex.size(); i += 2) text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    out.push_back(text);
  }
  return out;
}

}  // namespace modem_test
