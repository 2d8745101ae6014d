// The cellular module beyond the AT channel, played by python3 on top of the
// AT emulator (tests/support/modem_at_peer.h): radio switch with a settle
// time, technology, the band table and band profiles, status answers per
// scenario, two SMS stores and the network clock.
//
// The test steers it through the peer's command pipe:
//   "set <key> <hex of a JSON value>"   scenario value (keys below)
//   "sms <store> <n>"                   n new messages in store SM or ME
// Scenario keys: gstatus, cesq, lteinfo, cgsn, cimi, cops, creg, cclk (answer
// bodies, None = silence; a list gives one entry per receipt, the last one
// repeating), noecho (commands answered without their echo), cpms (a fixed store answer instead of the two
// stores), cfun_settle_ms (the radio reports a new state that
// long after "AT+CFUN=<n>"; -1 never), band_lag (how many "AT!BAND=10" are
// ignored before the profile is selected).
//
// The band table of "AT!BAND=?": a header line with three 16-digit runs (the
// mask columns), then one line per band with its mask in its column, " - "
// and its name. "AT!BAND?" answers the selected profile: "00, All bands" or
// "10, MyBands" with its three masks.
#pragma once

#include <string>

#include "modem_at_peer.h"
#include "pty_peer.h"

namespace modem_test {

// The emulator's bands: index = position.
struct EmuBand {
  int column;
  const char* mask;
  const char* name;
};
inline const EmuBand kEmuBands[] = {
    {0, "0000000000400000", "WCDMA 2100"}, {0, "0000000000000080", "GSM 900"},
    {1, "0000000000000001", "LTE B1"},     {1, "0000000000000004", "LTE B3"},
    {1, "0000000000000080", "LTE B8"},     {1, "0000000000080000", "LTE B20"},
};

inline std::string module_script() {
  std::string bands = "BANDS = [";
  for (const EmuBand& b : kEmuBands)
    bands += "(" + std::to_string(b.column) + ", '" + b.mask + "', '" + b.name + "'),";
  bands += "]\n";
  return bands + R"PY(
import json
S = {
  'gstatus': '!GSTATUS: \r\nSystem mode:   LTE             PS state:    Attached\r\nLTE band:      B20             LTE bw:      10 MHz\r\nRSRQ (dB):     -10             Cell ID:     01A2B3C4 (27403204)\r\n\r\nOK\r\n',
  'cesq': '+CESQ: 99,99,255,255,20,50\r\n\r\nOK\r\n',
  'lteinfo': '!LTEINFO: \r\nServing:   EARFCN MCC MNC   TAC      CID Bd D U SNR PCI  RSRQ   RSRP   RSSI RXLV\r\n           6300   234  10  4660 01A2B3C4 20 5 5 10 123 -10.5 -95.2 -65.3 --\r\n\r\nOK\r\n',
  'cgsn': '356789012345678\r\n\r\nOK\r\n',
  'cimi': '425010123456789\r\n\r\nOK\r\n',
  'cops': '+COPS: 0,0,"Partner IL",7\r\n\r\nOK\r\n',
  'creg': '+CREG: 0,1\r\n\r\nOK\r\n',
  'cclk': '+CCLK: "24/05/13,10:20:30+08"\r\n\r\nOK\r\n',
  'cfun_settle_ms': 0,
  'band_lag': 0,
}
CFUN = {'state': 1, 'want': 1, 'at': 0}
SELRAT = ['00']
ALL = ['', '', '']
for col, mask, name in BANDS:
    ALL[col] = '%016X' % (int(ALL[col] or '0', 16) | int(mask, 16))
ALL = [a or '0' * 16 for a in ALL]
PROFILES = {0: ('All bands', ALL)}
CUR = [0]
LAG = [0]
STORES = {'SM': 0, 'ME': 0}
MEM = ['ME', 'ME', 'ME']
C0, C1, C2 = 8, 25, 42
def band_table():
    out = 'Bands   ' + '0' * 16 + ' ' + '0' * 16 + ' ' + '0' * 16 + '\r\n'
    for col, mask, name in BANDS:
        out += ' ' * (C0, C1, C2)[col] + mask + ' - ' + name + '\r\n'
    return out + '\r\nOK\r\n'
def cfun_state():
    s = S['cfun_settle_ms']
    if CFUN['want'] != CFUN['state'] and s >= 0 and now_ms() - CFUN['at'] >= s:
        CFUN['state'] = CFUN['want']
    return CFUN['state']
def module(text):
    if text.startswith('AT+CFUN='):
        w = int(text[8:])
        if w != CFUN['want']:
            CFUN['want'] = w
            CFUN['at'] = now_ms()
        log('radio', w)
        return '\r\nOK\r\n'
    if text == 'AT+CFUN?':
        return '\r\n+CFUN: %d\r\n\r\nOK\r\n' % cfun_state()
    if text.startswith('AT!SELRAT='):
        SELRAT[0] = text[10:]
        log('selrat', SELRAT[0])
        return '\r\nOK\r\n'
    if text == 'AT!BAND=?':
        return '\r\n' + band_table()
    if text == 'AT!BAND?':
        name, m = PROFILES[CUR[0]]
        return '\r\nIndex, Name\r\n%02d, %s  %s %s %s\r\n\r\nOK\r\n' % (CUR[0], name, m[0], m[1], m[2])
    if text.startswith('AT!BAND=10,'):
        p = text.split(',')
        PROFILES[10] = ('MyBands', [p[2], p[3], '0' * 16])
        LAG[0] = S['band_lag']
        return '\r\nOK\r\n'
    if text == 'AT!BAND=10':
        if LAG[0] > 0:
            LAG[0] -= 1
        elif 10 in PROFILES:
            CUR[0] = 10
        return '\r\nOK\r\n'
    if text == 'AT!BAND=0':
        CUR[0] = 0
        return '\r\nOK\r\n'
    if text.startswith('AT+CPMS='):
        MEM[:] = [x.strip('"') for x in text[8:].split(',')]
        return '\r\nOK\r\n'
    if text == 'AT+CPMS?' and S.get('cpms'):
        return '\r\n' + S['cpms']
    if text == 'AT+CPMS?':
        return '\r\n+CPMS: ' + ','.join('"%s",%d,50' % (m, STORES.get(m, 0)) for m in MEM) + '\r\n\r\nOK\r\n'
    if text == 'AT+CMGD=1,4':
        STORES[MEM[0]] = 0
        return '\r\nOK\r\n'
    key = {'AT!GSTATUS?': 'gstatus', 'AT+CESQ': 'cesq', 'AT!LTEINFO?': 'lteinfo', 'AT+CGSN': 'cgsn',
           'AT+CIMI': 'cimi', 'AT+COPS?': 'cops', 'AT+CREG?': 'creg', 'AT+CCLK?': 'cclk'}.get(text)
    if key:
        v = S[key]
        if isinstance(v, list):
            n = COUNT[key] = COUNT.get(key, 0) + 1
            v = v[min(n, len(v)) - 1]
        return SILENT if v is None else '\r\n' + v
    return None
SILENT = object()
COUNT = {}
_at_handle = handle
def handle(text):
    r = module(text)
    if r is None:
        return _at_handle(text)
    _seen[text] = _seen.get(text, 0) + 1
    if r is SILENT:
        return
    echo = ECHO and text not in S.get('noecho', [])
    out = ((text + '\r\n') if echo else '') + r
    _pending.append((now_ms() + DELAY.get(text, 0), out.encode('latin1')))
def on_command(parts):
    if parts[0] == 'set':
        S[parts[1]] = json.loads(bytes.fromhex(parts[2]).decode())
        COUNT.pop(parts[1], None)
    elif parts[0] == 'sms':
        STORES[parts[1]] = STORES.get(parts[1], 0) + int(parts[2])
)PY";
}

inline std::string module_body(const std::string& password, const std::string& script = "") {
  return modem_at_body(password, module_script() + script);
}

// Sets one scenario value (JSON text) and waits until the emulator took it.
inline bool module_set(const pty_test::PyPeer& peer, const std::string& key, const std::string& json) {
  const size_t before = peer.lines("did").size();
  peer.command("set " + key + " " + pty_test::to_hex(json));
  return unit_test::wait_until([&] { return peer.lines("did").size() > before; }, 20000);
}

inline bool module_sms(const pty_test::PyPeer& peer, const std::string& store, int n) {
  const size_t before = peer.lines("did").size();
  peer.command("sms " + store + " " + std::to_string(n));
  return unit_test::wait_until([&] { return peer.lines("did").size() > before; }, 20000);
}

// A JSON string of a text.
inline std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

}  // namespace modem_test
