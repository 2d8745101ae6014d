// The console's command table as HELP must list it (name and help text in
// registration order), for the in-process and the whole-program tests.
#pragma once

#include <cstdio>
#include <string>

namespace console_golden {

// The command table as the console's HELP must list it: name and help text.
struct Row {
  const char* name;
  const char* help;
  bool wifi;
};
inline const Row kGolden[] = {
    {"recsetup", "<mux><0=TS,1=>RAW,2=JPEG", false},
    {"record", "<mux> <on/off>", false},
    {"jpeg", "<mux><fn>", false},
    {"cystop", "<mux><0=no_event,event 1=>CYC2LIN,2=pause", false},
    {"playf", "<fn><dir><speed>", false},
    {"plays", "<port>", false},
    {"stopplayf", "", false},
    {"statplay", "", false},
    {"csilist", "<>", false},
    {"selcam", "<dev no><mode no><sensor id>", false},
    {"stream", "<on/off><mux>", false},
    {"bstop", "", false},
    {"bstart", "", false},
    {"chinfo", "<>", false},
    {"vstop", "<mux>", false},
    {"vstart", "<ch><mux>", false},
    {"kyb", "<op>", false},
    {"qrlstart", "<ev= 2=start_cyc,3=start lina >cyclic seconds>", false},
    {"qrlevent", "<1=stop,2=start_cyc,3=start lina,4=save_cyc_stop,5=save_cyc_cont,6=pause,7=resume> <seconds>", false},
    {"qrlstat", "<>", false},
    {"gpsstart", "<>", false},
    {"gpsstop", "<>", false},
    {"gpsinfo", "<>", false},
    {"meridrec", "<mux><action>", false},
    {"meridstream", "<mux><action><ip><port>", false},
    {"meridcmd", "<cmd>", false},
    {"getsenscnt", "<>", false},
    {"getdevlist", "<>", false},
    {"getsensmodes", "<0-csi0 1-csi1 2-usb>", false},
    {"getcamlist", "<>", false},
    {"gpsupdatefile", "<>", false},
    {"gpset", "<enable_rec>", false},
    {"stm", "<id>", false},
    {"wifistart", "<mode><ip><mask><gateway><ssid><pass>", true},
    {"wifiscan", "<>", true},
    {"wifistatus", "<>", true},
    {"loginweb", "<old_username><old_password><username><password><re_password>", false},
};
static_assert(sizeof(kGolden) / sizeof(kGolden[0]) == 37);

// The Wi-Fi commands join the table once the Wi-Fi manager is part of the
// program; until then they are not registered.
#ifdef CONSOLE_HAS_WIFI
constexpr bool kWifiRegistered = true;
#else
constexpr bool kWifiRegistered = false;
#endif


// HELP's whole output with "\n" line ends.
inline std::string help_listing() {
  std::string want = "The following commands and macros are defined:\n\n";
  char line[200];
  std::snprintf(line, sizeof line, "%-12s - %s\n", "HELP",
                "<commandname> Displays help string for named commands and macros");
  want += line;
  for (const auto& r : kGolden) {
    if (r.wifi && !kWifiRegistered) continue;
    std::snprintf(line, sizeof line, "%-12s - %s\n", r.name, r.help);
    want += line;
  }
  return want + "\n";
}

}  // namespace console_golden
