// The test console's commands: recording, snapshots, streams, players,
// cameras and sensors, the TRVX and Quorril personalities, the Merid test
// hooks, the GPS receiver; RegisterDebug lists them in their fixed order.
#include "console/console_commands.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cfg_records.h"
#include "devices/gps.h"
#include "merid/merid_manager.h"
#include "oslite.h"
#include "qbrx_imp.h"
#include "qbxr_cfg.h"
#include "quorril/quorril.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "trvx/trvx.h"
#include "uart.h"
#include "vexa_control.h"
#include "wifi/wifi.h"

namespace {

constexpr int kMuxCount = 8;
constexpr int kSensorDevices = 4;   // csilist
constexpr int kSensorIndexes = 21;  // getdevlist
constexpr int kCameraIds = 21;      // getcamlist
constexpr int kSensorModes = 10;    // getsensmodes
constexpr int kJpegNameMin = 6;     // a shorter snapshot name is passed as none
constexpr int kQrlDefaultSeconds = 30;
constexpr int kPlayerPort = 0x4D3;
constexpr int kVstartPort = 0x4D2;
constexpr const char* kVstartAddress = "192.168.0.130";
constexpr const char* kTcpClientAddress = "192.168.0.106";
constexpr int kTcpClientPort = 0x4D2;

// Written by the start-up and the stop thread, read by the console thread.
std::atomic<qbrx_imp*> g_board_ptr{nullptr};
// Made by the first qrlstart and then kept; qrlevent and qrlstat send it nothing while it is null.
std::unique_ptr<quorril_recorder> p_qrl;
gps* gps_h = nullptr;
wifi* p_wifi = nullptr;  // made on first use, never deleted
std::atomic<int> g_wifi_scan_bound_ms{WIFI_SCAN_BOUND_MS};
int32_t file_number = 1;
int g_tcp_client = -1;
std::string g_tcp_address = kTcpClientAddress;
int g_tcp_port = kTcpClientPort;

// The Merid test hooks start a Merid edition when none runs; one that the
// console started this way is stopped with the console's other objects.
bool g_merid_by_console = false;
// F must return a value, because the result is held while p_merid is compared with its state
// before the call. An edition that already ran is not claimed: the flag is set only on a change
// from null to non-null.
template <class F>
auto merid_hook(F&& f) {
  const bool before = p_merid != nullptr;
  auto r = f();
  if (!before && p_merid) g_merid_by_console = true;
  return r;
}

bool mux_ok(int mux) { return mux >= 0 && mux < kMuxCount; }

// Null while no configuration is loaded, so callers must test the result.
template <class T>
T* rec(int slot) {
  return ex_qbrx_cfg ? ex_qbrx_cfg->at<T>(slot) : nullptr;
}

// Each call takes the next argument from the line, so the order of calls is the order in which the
// user types them. v starts as def and keeps that value if cget_integer leaves it alone.
int arg_int(parse* p, int def) {
  int v = def;
  cget_integer(p, def, &v);
  return v;
}

// size is the size of the buffer handed to cget_string. The text is then cut at its first NUL; the
// string's own terminator bounds the strlen even if all size bytes are filled.
std::string arg_str(parse* p, int size) {
  std::string buf(static_cast<size_t>(size), '\0');
  cget_string(p, "", buf.data(), size);
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

long cli_recsetup(parse* p, char*) {
  const int mux = arg_int(p, 0);
  const int type = arg_int(p, 3);
  if (!mux_ok(mux)) return 0;
  if (auto* r = rec<record_mode>(SLOT_record_mode + mux)) r->protocol = type;
  print("rec mux[%d].container_type (%d) \n\r", mux, type);
  return 0;
}

// A missing on/off argument counts as 0, so "record 2" stops mux 2. With a mux out of range or no
// board bound the command returns without output.
long cli_record(parse* p, char*) {
  const int mux = arg_int(p, 0);
  const int on = arg_int(p, 0);
  if (!mux_ok(mux) || !g_board_ptr.load()) return 0;
  if (on) g_board_ptr.load()->start_record(mux);
  else g_board_ptr.load()->stop_record(mux);
  return 0;
}

long cli_jpeg(parse* p, char*) {
  const int mux = arg_int(p, 0);
  // cli_jpeg_name returns a pointer into this string, so it must live until start_jpeg has
  // returned.
  const std::string name = arg_str(p, 50);
  if (!mux_ok(mux) || !g_board_ptr.load()) return 0;
  g_board_ptr.load()->start_jpeg(mux, cli_jpeg_name(name));
  return 0;
}

long cli_rec_even(parse* p, char*) {
  const int mux = arg_int(p, 0);
  const int event = arg_int(p, mux);
  if (!mux_ok(mux) || !g_board_ptr.load()) return 0;
  g_board_ptr.load()->set_record_event(mux, event);
  return 0;
}

long cli_playf(parse* p, char*) {
  const std::string name = arg_str(p, 60);
  const int dir = arg_int(p, 0);
  const int speed = arg_int(p, 2);
  const int r = g_board_ptr.load() ? g_board_ptr.load()->start_sdx_player(0, name.c_str(), static_cast<unsigned>(dir),
                                                     static_cast<unsigned>(speed), 0, 0)
                        : -1;
  print("%d=play(%s) dir=%d speed=%d \n\r", r, name.c_str(), dir, speed);
  return 0;
}

long cli_play_stream(parse* p, char*) {
  (void)arg_int(p, kPlayerPort);  // read and not used
  if (g_board_ptr.load()) g_board_ptr.load()->start_stream_player(0);
  return 0;
}

long cli_stopplayf(parse*, char*) {
  print("%d=stop play \n\r", g_board_ptr.load() ? g_board_ptr.load()->play_stop(0) : -1);
  return 0;
}

long play_stat(parse*, char*) {
  unsigned char mask = 0;
  if (g_board_ptr.load()) g_board_ptr.load()->get_player_state(&mask);
  print("status(%d)\n\r", mask);
  return 0;
}

long cli_csilst(parse*, char*) {
  if (!g_board_ptr.load()) return 0;
  (void)g_board_ptr.load()->get_sensors_devices_count();
  for (int dev = 0; dev < kSensorDevices; ++dev) {
    sensor_info_t info{};
    // A device index that fails is skipped and the rest are still tried, so a gap in the numbering
    // does not end the list.
    if (g_board_ptr.load()->get_sensor_device_info(dev, &info) != 0) continue;
    for (int mode = 0; mode < static_cast<int>(info.modes.size()); ++mode) {
      // Fresh for each mode, so a query that fills nothing prints defaults and not the values of
      // the mode before.
      camera_mode_info_t mi{};
      int format = 0, out = 0;
      g_board_ptr.load()->get_sensor_device_modes_info(dev, mode, &mi, &format, &out);
      print("dev(%02d) mode(%02d)=[%s] camtype(%02d) w(%04d),h(%04d) fps(%d)\n\r", dev, mode, out ? "ON " : "OFF",
            info.kind, static_cast<int>(mi.width), static_cast<int>(mi.height), static_cast<int>(mi.fps));
    }
  }
  return 0;
}

long cli_csisetmode(parse* p, char*) {
  const int dev = arg_int(p, 0);
  const int mode = arg_int(p, 0);
  (void)arg_int(p, 0);  // sensor id: read and not used
  if (g_board_ptr.load()) g_board_ptr.load()->select_sensor_device_mode(dev, mode);
  return 0;
}

// On/off comes first and mux second, the reverse of the record command; with no arguments mux 0 is
// started.
long cli_stream(parse* p, char*) {
  const int on = arg_int(p, 1);
  const int mux = arg_int(p, 0);
  if (!mux_ok(mux) || !g_board_ptr.load()) return 0;
  if (on) g_board_ptr.load()->start_streaming(mux);
  else g_board_ptr.load()->stop_streaming(mux);
  return 0;
}

long cli_get_chinfo(parse*, char*) {
  if (!g_board_ptr.load()) return 0;
  const int n = g_board_ptr.load()->get_cameras_count();
  for (int id = 0; id < n; ++id) {
    cam_info_t c{};
    if (g_board_ptr.load()->get_cam_info(id, &c) != 0) continue;
    print("(%02d) id(%2d),dtype(%2d),didx(%2d),mch(%2d),islock(%2d) vmod(%2d)\n\r", id, c.id, c.kind, c.devid,
          c.channel, c.present, c.mode);
    print("(%02d) fps(%2d) devid(%2d) fmt(0x%08x) w(%4d),h(%4d)\n\r", id, c.fps_or_format, c.devid,
          static_cast<unsigned>(c.fixed), c.width, c.height);
  }
  return 0;
}

long cli_stop_video(parse* p, char*) {
  const int mux = arg_int(p, 0);
  if (mux_ok(mux) && g_board_ptr.load()) g_board_ptr.load()->stop_streaming(mux);
  return 0;
}

// Overwrites the streaming record of the mux with fixed values and then starts the stream. The
// former values are not saved, so they cannot be put back from here.
long cli_start_video(parse* p, char*) {
  const int ch = arg_int(p, 0);
  const int mux = arg_int(p, 0);
  if (!mux_ok(mux) || !g_board_ptr.load()) return 0;
  if (auto* s = rec<streaming_channel>(SLOT_streaming_channel + mux)) {
    s->auto_activ = 0;
    s->start_mode = 0;
    s->video_uuid = ch;
    s->audio_src = -1;
    s->data_src = -1;
    s->interface = 0;
    s->netmode = 0;
    s->protocol = 1;
    s->ip = kVstartAddress;
    s->display = 0;
    s->port = kVstartPort;
  }
  print("%d Start Stream \n\r", g_board_ptr.load()->start_streaming(mux));
  return 0;
}

long cli_kyb(parse* p, char*) {
  const int op = arg_int(p, 0);
  if (op) start_trvx_app(g_board_ptr.load());
  else stop_trvx_app();
  std::fprintf(stderr, "%s.%d end op(%d)\n\r", __FUNCTION__, __LINE__, op);
  return 0;
}

// Events 3, 4 and 5 take the next generated name ("%04d").
std::string qrl_name(int event) {
  // Other events get an empty name and use up no number. From a fresh start, events 3, 2 and 5
  // give "0001", an empty name and "0002".
  if (event < 3 || event > 5) return "";
  char name[16];
  // Four digits are a minimum: number 10000 prints with five, and 16 bytes hold any int32_t.
  std::snprintf(name, sizeof name, "%04d", file_number++);
  return name;
}

// Creates the recorder once. The board is bound just before that and at no other time, so a board
// set later by console_bind_board is not passed on from here.
quorril_recorder& qrl() {
  if (!p_qrl) {
    if (g_board_ptr.load()) quorril_bind_board(g_board_ptr.load());
    p_qrl = std::make_unique<quorril_recorder>();
  }
  return *p_qrl;
}

long cli_qrl_start(parse* p, char*) {
  const int event = arg_int(p, 2);
  const int seconds = arg_int(p, kQrlDefaultSeconds);
  quorril_recorder& r = qrl();
  r.start(event, qrl_name(event), seconds);
  return 0;
}

long cli_qrl_event(parse* p, char*) {
  const int event = arg_int(p, 1);
  const int seconds = arg_int(p, kQrlDefaultSeconds);
  // The name is drawn before the recorder is tested, so events 3 to 5 advance file_number even
  // when there is no recorder.
  const std::string name = qrl_name(event);
  if (p_qrl) p_qrl->event(event, name, seconds);
  return 0;
}

long cli_qrl_status(parse*, char*) {
  if (!p_qrl) return 0;
  recorder_stateus_t st{};
  p_qrl->get_running_status(&st);
  print("rec_stat(%d),is_pause(%d),bg_tasks(%d),active(0x%x),freeMG(%d) \n\r", st.rec_stat, st.is_pause, st.bg_tasks,
        static_cast<unsigned>(st.active), st.freeMG);
  return 0;
}

long cli_gps_start(parse*, char*) {
  // An earlier console receiver is not stopped and keeps running.
  gps_h = new gps();
  gps_h->start();
  return 0;
}

long cli_gps_stop(parse*, char*) {
  if (!gps_h) return 0;
  // The receiver is stopped before it is deleted, and the null pointer then makes a repeated
  // gpsstop or a later console_commands_stop skip it.
  gps_h->stop();
  delete gps_h;
  gps_h = nullptr;
  return 0;
}

long cli_gps_get_info(parse*, char*) {
  print("%s.%d \n\r", __FUNCTION__, __LINE__);
  // Preset to 0 so that the print below has defined values even if the hook fills none of them.
  double lat = 0, lon = 0, alt = 0, speed = 0;
  std::string time;
  int sats = 0, valid = 0;
  merid_hook([&] { return merid_get_gps_info(lat, lon, alt, speed, time, sats, valid); });
  print("%s.%d \n Location: ,lat(%f),lon(%f),elv(%f),spd(%f). \nTime: %s \nSatellites information: in used: %d \nis valid: %d\n",
        __FUNCTION__, __LINE__, lat, lon, alt, speed, time.c_str(), sats, valid);
  return 0;
}

long cli_merid_start_rec(parse* p, char*) {
  const int mux = arg_int(p, 0);
  const int action = arg_int(p, 0);
  std::fprintf(stderr, "%s.%d mux(%d) action(%d)\n\r", __FUNCTION__, __LINE__, mux, action);
  merid_hook([&] { return merid_rec_operation(mux, action != 0); });
  return 0;
}

// The arguments are mux, address and port, and the port doubles as the switch: a nonzero port
// passes true to merid_stream_operation, 0 or a missing port passes false.
long cli_merid_start_stream(parse* p, char*) {
  const int mux = arg_int(p, 0);
  const std::string address = arg_str(p, 20);
  const int port = arg_int(p, 0);
  std::fprintf(stderr, "%s.%d ret(%d) ip[%s] port(%d)\n\r", __FUNCTION__, __LINE__, mux, address.c_str(), port);
  merid_stream_operation(mux, port != 0, address, port);
  return 0;
}

long cli_merid_cmd(parse* p, char*) {
  const std::string cmd = arg_str(p, 60);
  std::fprintf(stderr, "%s.%d cmd[%s]\n\r", __FUNCTION__, __LINE__, cmd.c_str());
  const int r = merid_hook([&] { return merid_set_uart_cmd(cmd); });
  std::fprintf(stderr, "%s.%d ret(%d)\n\r", __FUNCTION__, __LINE__, r);
  return 0;
}

long cli_get_sensor_count(parse*, char*) {
  std::fprintf(stderr, "%s.%d cnt(%d) \n\r", __FUNCTION__, __LINE__, g_board_ptr.load() ? g_board_ptr.load()->get_sensors_devices_count() : 0);
  return 0;
}

long cli_get_sensor_dev_list(parse*, char*) {
  if (!g_board_ptr.load()) return 0;
  // Tries a fixed range of indexes instead of asking for the count, so a device above a gap is
  // still found; entries with valid at 0 are left out.
  for (int i = 0; i < kSensorIndexes; ++i) {
    sensor_info_t s{};
    if (g_board_ptr.load()->get_sensor_device_info(i, &s) != 0 || s.valid == 0) continue;
    std::fprintf(stderr, "%s.%d cam_sensor_idx(%d) interface(%d) unique_id(0x%x) mch_mask(%d) modes_cnt(%d) \n\r",
                 __FUNCTION__, __LINE__, i, s.kind, s.uid, static_cast<int>(s.channel_mask),
                 static_cast<int>(s.modes.size()));
  }
  return 0;
}

long cli_get_sensor_dev_modes(parse* p, char*) {
  const int dev = arg_int(p, 0);
  if (!g_board_ptr.load()) return 0;
  camera_mode_info_t mi{};  // a mode the device lacks repeats the last values
  for (int mode = 0; mode < kSensorModes; ++mode) {
    int format = 0, out = 0;
    g_board_ptr.load()->get_sensor_device_modes_info(dev, mode, &mi, &format, &out);
    std::fprintf(stderr, "%s.%d sensor_idx(%d) mode_idx(%d) w(%d) h(%d) fps(%d)\n\r", __FUNCTION__, __LINE__, dev, mode,
                 static_cast<int>(mi.width), static_cast<int>(mi.height), static_cast<int>(mi.fps));
  }
  return 0;
}

long cli_get_cam_list(parse*, char*) {
  if (!g_board_ptr.load()) return 0;
  // Lists the present cameras of a fixed id range, whereas chinfo goes up to get_cameras_count and
  // also shows entries with present at 0.
  for (int id = 0; id < kCameraIds; ++id) {
    cam_info_t c{};
    if (g_board_ptr.load()->get_cam_info(id, &c) != 0 || !c.present) continue;
    std::fprintf(stderr,
                 "%s.%d cam_idx(%d) interface(%d) mch(%d) islock(%d) video_mode(%d) w(%d) h(%d) fps(%d) \n\r",
                 __FUNCTION__, __LINE__, id, c.kind, c.channel, c.present, c.mode, c.width, c.height,
                 c.fps_or_format);
  }
  return 0;
}

long cli_gps_merid_update_file(parse*, char*) {
  print("%s.%d \n\r", __FUNCTION__, __LINE__);
  // merid_hook needs a value to store, hence the lambda's return of 0.
  merid_hook([] {
    merid_update_gpx();
    return 0;
  });
  return 0;
}

long cli_gps_merid_set_params(parse* p, char*) {
  (void)arg_int(p, 0);  // read and not used
  print("%s.%d \n\r", __FUNCTION__, __LINE__);
  return 0;
}

long cli_stm_msg(parse* p, char*) {
  const int id = arg_int(p, 0);
  print("%s.%d \n\r", __FUNCTION__, __LINE__);
  merid_hook([&] { return merid_send_cmd_stm(id); });
  return 0;
}

// The console's manager runs its thread from first use: it looks for the
// adapter (status 5 while there is none) and scans once one is found.
wifi& console_wifi() {
  // Creation and enable happen together and once, whichever Wi-Fi command comes first. After
  // console_commands_stop has disabled the manager, this does not enable it again.
  if (!p_wifi) {
    p_wifi = new wifi();
    p_wifi->enable();
  }
  return *p_wifi;
}

// The hotspot's address range: the address up to its last "." with ".100"
// and ".200"; both empty for an address without a ".".
void hotspot_range(const std::string& ip, std::string& min, std::string& max) {
  // Only the text after the last dot is replaced: a.b.c.1 gives a.b.c.100 and a.b.c.200. The
  // address is not checked in any other way.
  const size_t dot = ip.rfind('.');
  if (dot == std::string::npos) {
    min.clear();
    max.clear();
    return;
  }
  min = ip.substr(0, dot) + ".100";
  max = ip.substr(0, dot) + ".200";
}

long cli_wifi_start(parse* p, char*) {
  print("%s.%d \n\r", __FUNCTION__, __LINE__);
  print("%s.%d \n\r", __FUNCTION__, __LINE__);
  const int mode = arg_int(p, 0);
  // Initialisers in one declaration run left to right, so ip, mask and gateway are taken in typed
  // order. Moved into the argument list of start, the calls would have no fixed order.
  const std::string ip = arg_str(p, 20), mask = arg_str(p, 20), gateway = arg_str(p, 20);
  const std::string ssid = arg_str(p, 15), pass = arg_str(p, 15);
  std::string min, max;
  hotspot_range(ip, min, max);
  // The password is the one typed argument that this log line leaves out.
  systemlog_event(SYSTEMLOG_INFO, "%s.%d mode(%d) ip[%s] mask[%s] gw[%s] ssid[%s] range[%s - %s]\n\r", __FUNCTION__,
                  __LINE__, mode, ip.c_str(), mask.c_str(), gateway.c_str(), ssid.c_str(), min.c_str(), max.c_str());
  console_wifi().start(mode, ip, mask, gateway, ssid, pass, min, max);
  return 0;
}

// Asks for the scan list once a second until it holds a network, at most
// the bound (the console stops waiting when the program stops).
long cli_wifi_scan(parse*, char*) {
  wifi& w = console_wifi();
  std::vector<wifi_net_t> list;
  const int bound = g_wifi_scan_bound_ms.load();
  int waited = 0;
  int n = w.getWiFiNetworksList(list);
  while (n < 1 && waited < bound && !cli_stopping()) {
    // The last sleep is cut to what remains: with a step of 1000 and a bound of 2500 the sleeps
    // are 1000, 1000 and 500. Only sleep time is counted, not the time spent in
    // getWiFiNetworksList.
    const int step = std::min(WIFI_SCAN_STEP_MS, bound - waited);
    OS_MSleep(static_cast<unsigned>(step));
    waited += step;
    n = w.getWiFiNetworksList(list);
  }
  // A count below 1 would also cover a negative result; clearing the list keeps the printed count
  // at 0 and prints no rows.
  if (n < 1) list.clear();
  print("%s.%d scan networks count(%d):\n\r", __FUNCTION__, __LINE__, static_cast<int>(list.size()));
  for (const auto& net : list)
    print("%s.%d idx(%d) is_secure(%d) quality(%d) ssid[%s]\n\r", __FUNCTION__, __LINE__, net.index, net.secured,
          net.quality, net.ssid);
  return 0;
}

long cli_wifi_status(parse*, char*) {
  int status = 0;
  std::string ip, ssid;
  console_wifi().getStatus(status, ip, ssid);
  switch (status) {
    case WIFI_STATUS_IDLE: print("%s.%d DISABLED\n\r", __FUNCTION__, __LINE__); break;
    case WIFI_STATUS_SEARCH: print("%s.%d SEARCH\n\r", __FUNCTION__, __LINE__); break;
    case WIFI_STATUS_ACTIVE: print("%s.%d CONNECTED\n\r", __FUNCTION__, __LINE__); break;
    case WIFI_STATUS_FAILED: print("%s.%d FAILED\n\r", __FUNCTION__, __LINE__); break;
    default: break;
  }
  return 0;
}

struct command_row {
  const char* name;
  cli_handler_t handler;
  const char* help;
};

// The console's commands in their registration (and HELP) order.
const command_row kCommands[] = {
    {"recsetup", cli_recsetup, "<mux><0=TS,1=>RAW,2=JPEG"},
    {"record", cli_record, "<mux> <on/off>"},
    {"jpeg", cli_jpeg, "<mux><fn>"},
    {"cystop", cli_rec_even, "<mux><0=no_event,event 1=>CYC2LIN,2=pause"},
    {"playf", cli_playf, "<fn><dir><speed>"},
    {"plays", cli_play_stream, "<port>"},
    {"stopplayf", cli_stopplayf, ""},
    {"statplay", play_stat, ""},
    {"csilist", cli_csilst, "<>"},
    {"selcam", cli_csisetmode, "<dev no><mode no><sensor id>"},
    {"stream", cli_stream, "<on/off><mux>"},
    {"bstop", cli_sierra_stop, ""},
    {"bstart", cli_sierra_start, ""},
    {"chinfo", cli_get_chinfo, "<>"},
    {"vstop", cli_stop_video, "<mux>"},
    {"vstart", cli_start_video, "<ch><mux>"},
    {"kyb", cli_kyb, "<op>"},
    {"qrlstart", cli_qrl_start, "<ev= 2=start_cyc,3=start lina >cyclic seconds>"},
    {"qrlevent", cli_qrl_event,
     "<1=stop,2=start_cyc,3=start lina,4=save_cyc_stop,5=save_cyc_cont,6=pause,7=resume> <seconds>"},
    {"qrlstat", cli_qrl_status, "<>"},
    {"gpsstart", cli_gps_start, "<>"},
    {"gpsstop", cli_gps_stop, "<>"},
    {"gpsinfo", cli_gps_get_info, "<>"},
    {"meridrec", cli_merid_start_rec, "<mux><action>"},
    {"meridstream", cli_merid_start_stream, "<mux><action><ip><port>"},
    {"meridcmd", cli_merid_cmd, "<cmd>"},
    {"getsenscnt", cli_get_sensor_count, "<>"},
    {"getdevlist", cli_get_sensor_dev_list, "<>"},
    {"getsensmodes", cli_get_sensor_dev_modes, "<0-csi0 1-csi1 2-usb>"},
    {"getcamlist", cli_get_cam_list, "<>"},
    {"gpsupdatefile", cli_gps_merid_update_file, "<>"},
    {"gpset", cli_gps_merid_set_params, "<enable_rec>"},
    {"stm", cli_stm_msg, "<id>"},
    {"wifistart", cli_wifi_start, "<mode><ip><mask><gateway><ssid><pass>"},
    {"wifiscan", cli_wifi_scan, "<>"},
    {"wifistatus", cli_wifi_status, "<>"},
    {"loginweb", cli_login_web, "<old_username><old_password><username><password><re_password>"},
};

}  // namespace

// Handlers load the pointer when they run, so a new board, or null, counts from the next command
// on.
void console_bind_board(qbrx_imp* core) { g_board_ptr = core; }

void console_set_wifi_scan_bound_ms(int ms) { g_wifi_scan_bound_ms = ms > 0 ? ms : WIFI_SCAN_BOUND_MS; }

int RegisterDebug() {
  int r = 0;
  // r is overwritten on each turn, so the caller learns the result of the last registration only.
  for (const auto& c : kCommands) r = register_command(c.name, c.handler, c.help);
  return r;
}

// Stops the bridge, the console's GPS receiver, a Merid edition that the console started and the
// Wi-Fi manager. The pointer and the flag are reset, so a second call does not stop the receiver
// or the edition twice.
void console_commands_stop() {
  char empty[1] = {0};
  // Waits at most 50 times 20 ms, about 1 s, for the bridge threads and then goes on even if some
  // still run.
  if (bridge_threads_running() > 0) {
    // The stop handler ignores both arguments; the empty line only meets its signature.
    parse p{};
    p.line = empty;
    cli_sierra_stop(&p, empty);
    // The copy loops turn every millisecond; the supervisor every 100 ms.
    for (int i = 0; i < 50 && bridge_threads_running() > 0; ++i) OS_MSleep(20);
  }
  if (gps_h) {
    gps_h->stop();
    delete gps_h;
    gps_h = nullptr;
  }
  if (g_merid_by_console) {
    stop_merid_app();
    g_merid_by_console = false;
  }
  // The manager object stays; its thread ends with the program.
  if (p_wifi) p_wifi->disable();
}

// ---- handlers that are built but not registered ----

long cli_uart(parse*, char*) {
  void* h = Uart_Open("/dev/ttymxc2", BRIDGE_SPEED, 0);
  std::fprintf(stderr, "%s.%d open(%p)\n\r", __FUNCTION__, __LINE__, h);
  if (!h) return 0;
  std::fprintf(stderr, "%s.%d have char(%d)\n\r", __FUNCTION__, __LINE__, UART_isHaveChar(h));
  unsigned char buf[200];
  // Both reads and the write run whatever the calls before them returned; the results only go to
  // stderr, and the handle is closed at the end.
  for (int i = 0; i < 2; ++i)
    std::fprintf(stderr, "%s.%d read(%d)\n\r", __FUNCTION__, __LINE__, UART_readBuf(h, buf, sizeof buf));
  static const unsigned char kZoomQuery[] = {0x81, 0x09, 0x04, 0x24, 0x72, 0xFF};
  std::fprintf(stderr, "%s.%d write(%d)\n\r", __FUNCTION__, __LINE__,
               UART_writeBuf(h, kZoomQuery, static_cast<int>(sizeof kZoomQuery)));
  UART_Close(h);
  std::fprintf(stderr, "%s.%d closed\n\r", __FUNCTION__, __LINE__);
  return 0;
}

long cli_set_snr(parse* p, char*) {
  const int v = arg_int(p, 0);
  if (g_board_ptr.load()) g_board_ptr.load()->set_sim_snr(v);
  return 0;
}

// Returns a pointer into typed, or null below 6 characters: "a.jpg" gives null, "ab.jpg" is kept.
// typed must outlive the use of the result, so a temporary that ends earlier must not be passed.
const char* cli_jpeg_name(const std::string& typed) {
  return typed.size() < static_cast<size_t>(kJpegNameMin) ? nullptr : typed.c_str();
}

// A negative value means not given and leaves its mask bit clear; width and height share bit value
// 4 and count only as a pair. The arguments -1, 30, 1280, -1 give mask 2. Negative values are
// still copied, so a reader of the struct must go by mask.
enc_fast_params_t cli_enc_fast_params(int bitrate, int frame_rate, int width, int height) {
  enc_fast_params_t e{};
  if (bitrate >= 0) e.mask |= 1u;
  if (frame_rate >= 0) e.mask |= 2u;
  if (width >= 0 && height >= 0) e.mask |= 4u;
  e.bitrate = bitrate;
  e.frame_rate = frame_rate;
  e.width = width;
  e.height = height;
  return e;
}

long cli_enc_fast(parse* p, char*) {
  // Taken in the order bitrate, frame rate, width, height; a missing one becomes -1, so a line
  // without arguments gives mask 0.
  const int a = arg_int(p, -1), b = arg_int(p, -1), c = arg_int(p, -1), d = arg_int(p, -1);
  if (g_board_ptr.load()) g_board_ptr.load()->set_fast_enc_params(0, cli_enc_fast_params(a, b, c, d));
  return 0;
}

// Stores the address and port only; cli_tcp_send reads them when it connects.
long cli_init_tcp_client(parse* p, char*) {
  char address[CLI_NAME_MAX];
  cget_string(p, kTcpClientAddress, address, sizeof address);
  g_tcp_address = address;
  g_tcp_port = arg_int(p, kTcpClientPort);
  return 0;
}

long cli_term_tcp_client(parse*, char*) {
  // 0 is a valid descriptor, so -1 marks a closed one. The reset keeps a repeated call from
  // closing a number that may by then belong to another file.
  if (g_tcp_client >= 0) ::close(g_tcp_client);
  g_tcp_client = -1;
  return 0;
}

// Connects, sends one message and closes again in one call, so an address set by
// cli_init_tcp_client takes effect with the next send.
long cli_tcp_send(parse*, char*) {
  if (g_tcp_client < 0) g_tcp_client = Socket_TCPClient(g_tcp_address.c_str(), g_tcp_port);
  if (g_tcp_client < 0) {
    std::fprintf(stderr, "%s.%d connect %s:%d failed\n\r", __FUNCTION__, __LINE__, g_tcp_address.c_str(), g_tcp_port);
    return 0;
  }
  static const char kMsg[] = "msg from board";
  // sizeof counts the terminator, so the 14 characters go out without it. MSG_NOSIGNAL turns a
  // closed peer into a -1 result instead of a SIGPIPE, which by default would end the program.
  const ssize_t n = ::send(g_tcp_client, kMsg, sizeof kMsg - 1, MSG_NOSIGNAL);
  std::fprintf(stderr, "%s.%d sent(%zd)\n\r", __FUNCTION__, __LINE__, n);
  ::close(g_tcp_client);
  g_tcp_client = -1;
  return 0;
}

// Gives local time, so the text depends on the time zone: 0 is 00:00:00 01/01/1970 in UTC. tm_year
// counts from 1900, and the limits keep the year between 0 and 9999.
std::string convertTimeFromEpochToString(time_t seconds) {
  struct tm t{};
  if (!localtime_r(&seconds, &t) || t.tm_year < -1900 || t.tm_year > 9999 - 1900) return "Invalid time";
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%H:%M:%S %d/%m/%Y", &t) == 0) return "Invalid time";
  return buf;
}
