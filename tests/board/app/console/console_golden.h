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
};
inline const Row kGolden[] = {
    {"recsetup", "<mux><0=TS,1=>RAW,2=JPEG"},
    {"record", "<mux> <on/off>"},
    {"jpeg", "<mux><fn>"},
    {"cystop", "<mux><0=no_event,event 1=>CYC2LIN,2=pause"},
    {"playf", "<fn><dir><speed>"},
    {"plays", "<port>"},
    {"stopplayf", ""},
    {"statplay", ""},
    {"csilist", "<>"},
    {"selcam", "<dev no><mode no><sensor id>"},
    {"stream", "<on/off><mux>"},
    {"bstop", ""},
    {"bstart", ""},
    {"chinfo", "<>"},
    {"vstop", "<mux>"},
    {"vstart", "<ch><mux>"},
    {"kyb", "<op>"},
    {"qrlstart", "<ev= 2=start_cyc,3=start lina >cyclic seconds>"},
    {"qrlevent", "<1=stop,2=start_cyc,3=start lina,4=save_cyc_stop,5=save_cyc_cont,6=pause,7=resume> <seconds>"},
    {"qrlstat", "<>"},
    {"gpsstart", "<>"},
    {"gpsstop", "<>"},
    {"gpsinfo", "<>"},
    {"meridrec", "<mux><action>"},
    {"meridstream", "<mux><action><ip><port>"},
    {"meridcmd", "<cmd>"},
    {"getsenscnt", "<>"},
    {"getdevlist", "<>"},
    {"getsensmodes", "<0-csi0 1-csi1 2-usb>"},
    {"getcamlist", "<>"},
    {"gpsupdatefile", "<>"},
    {"gpset", "<enable_rec>"},
    {"stm", "<id>"},
    {"wifistart", "<mode><ip><mask><gateway><ssid><pass>"},
    {"wifiscan", "<>"},
    {"wifistatus", "<>"},
    {"loginweb", "<old_username><old_password><username><password><re_password>"},
};
static_assert(sizeof(kGolden) / sizeof(kGolden[0]) == 37);



// HELP's whole output with "\n" line ends.
inline std::string help_listing() {
  std::string want = "The following commands and macros are defined:\n\n";
  char line[200];
  std::snprintf(line, sizeof line, "%-12s - %s\n", "HELP",
                "<commandname> Displays help string for named commands and macros");
  want += line;
  for (const auto& r : kGolden) {
    std::snprintf(line, sizeof line, "%-12s - %s\n", r.name, r.help);
    want += line;
  }
  return want + "\n";
}

}  // namespace console_golden
