#include "onvif/onvif_glue.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "aux_utils.h"
#include "cfg_records.h"
#include "cmd_runner.h"
#include "net_utils.h"
#include "qbxr_cfg.h"
#include "sys_info.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "vexa_control.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

constexpr const char* k_cfg_file = "/onvif.cfg";
constexpr const char* k_cfg_name = "onvif.cfg";  // as the library reads it: no directory
constexpr const char* k_library = "/libonvifserver.so";
constexpr const char* k_admin_file = "/management/onvifadmin.txt";
constexpr const char* k_default_manufacturer = "Drova2";
constexpr const char* k_default_model = "IP Camera";
constexpr const char* k_default_admin_user = "admin";
constexpr const char* k_default_admin_password = "vesto";
constexpr int k_default_rtsp_port = 554;
constexpr int k_stop_how = 1;  // second argument of onvif_stop
constexpr int k_no_mux = 2147483647;
constexpr size_t k_value_max = 128;

// Values written on every rewrite.
constexpr int k_server_port = 8000;
constexpr int k_http_port = 8000;
constexpr int k_https_port = 8443;
constexpr int k_http_max_users = 16;
constexpr int k_gov_length = 30;

struct OnvifState {
  std::mutex lock;  // onvif_update, onvif_term, set_onvif_params
  onvif_config_t params{};
  bool params_flag = false;
  void* lib = nullptr;
  bool load_tried = false;
  onvif_start_fn start = nullptr;
  onvif_stop_fn stop = nullptr;
  int state = 0;
  bool mux_active[ONVIF_CHANNELS] = {};
  // Read by the library's callback thread without the lock.
  std::atomic<const onvif_board_ops*> ops{nullptr};
  std::atomic<void*> board{nullptr};
};
OnvifState g_onvif;

XMLElement* child(XMLElement* parent, const char* name) {
  XMLElement* e = parent->FirstChildElement(name);
  if (!e) e = parent->InsertNewChildElement(name);
  return e;
}

void set_text(XMLElement* parent, const char* name, const char* text) { child(parent, name)->SetText(text); }
void set_int(XMLElement* parent, const char* name, int value) { child(parent, name)->SetText(value); }

std::string bounded(const char* text, size_t max) { return std::string(text, strnlen(text, max)); }

bool has_text(const XMLElement* parent, const char* name, const char* value) {
  const XMLElement* e = parent->FirstChildElement(name);
  return e && e->GetText() && std::strcmp(e->GetText(), value) == 0;
}

int get_mux(const XMLElement* profile) {
  const XMLElement* uri = profile->FirstChildElement("stream_uri");
  const char* t = uri ? uri->GetText() : nullptr;
  const char* m = t ? std::strstr(t, "mux") : nullptr;
  int v = 0;
  if (!m || std::sscanf(m + 3, "%d", &v) != 1) return k_no_mux;
  return v;
}

std::string mux_mark(int k) { return "mux" + std::to_string(k) + ".sdp"; }

void admin_login(std::string& user, std::string& password) {
  user = k_default_admin_user;
  password = k_default_admin_password;
  const onvif_setup* s = ex_qbrx_cfg ? ex_qbrx_cfg->at<onvif_setup>(SLOT_onvif_setup) : nullptr;
  if (s && !s->admin_user.empty()) {
    user = s->admin_user;
    password = s->admin_password;
  }
}

void write_profile(XMLElement* p, const onvif_config_t& c, int k, const cam_info_t& cam, const std::string& addr) {
  const onvif_channel_t& ch = c.channels[k - 1];
  XMLElement* src = child(p, "video_source");
  set_int(src, "width", cam.width);
  set_int(src, "height", cam.height);
  XMLElement* enc = child(p, "video_encoder");
  set_int(enc, "width", cam.width);
  set_int(enc, "height", cam.height);
  set_int(enc, "framerate", cam.fps_or_format);
  set_int(enc, "encoding_interval", cam.fps_or_format);
  set_int(enc, "bitrate_limit", ch.bitrate_limit);
  set_text(enc, "encoding", "H265");
  XMLElement* h265 = child(enc, "h265");
  set_int(h265, "gov_length", k_gov_length);
  set_text(h265, "h265_profile", "Baseline");
  // The RTSP server's own port is part of the address when it is not the default.
  std::string host = addr;
  if (c.rtsp_port != k_default_rtsp_port) host += ":" + std::to_string(c.rtsp_port);
  const std::string uri = "rtsp://" + host + "/" + mux_mark(k);
  XMLElement* su = child(p, "stream_uri");
  su->SetText(uri.c_str());

  const onvif_channel_t* audio = nullptr;
  if (ch.audio_entry >= 0 && ch.audio_entry < ONVIF_CHANNELS) audio = &c.channels[ch.audio_entry];
  if (audio && (audio->audio_codec == ONVIF_AUDIO_G711 || audio->audio_codec == ONVIF_AUDIO_G726)) {
    XMLElement* ae = p->FirstChildElement("audio_encoder");
    if (!ae) {
      ae = p->GetDocument()->NewElement("audio_encoder");
      p->InsertAfterChild(su, ae);
    }
    const int rate = audio->audio_rate == ONVIF_AUDIO_RATE_44100   ? 44100
                     : audio->audio_rate == ONVIF_AUDIO_RATE_48000 ? 48000
                                                                   : 8000;
    set_int(ae, "sample_rate", rate);
    set_text(ae, "encoding", audio->audio_codec == ONVIF_AUDIO_G711 ? "G711" : "G726");
  } else if (XMLElement* ae = p->FirstChildElement("audio_encoder")) {
    p->DeleteChild(ae);
  }
}

// Writes text to path through a synced temporary file and a rename, mode 0600
// (the file holds the ONVIF passwords); written directly when the temporary
// file cannot be made.
bool save_private(const std::string& path, const std::string& text) {
  auto write_to = [&text](const std::string& p, bool sync) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += static_cast<size_t>(n);
    }
    if (ok && sync && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    return ok;
  };
  const std::string tmp = path + ".tmp";
  if (write_to(tmp, true) && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return write_to(path, true);
}

void rewrite_config(const onvif_config_t& c) {
  const std::string path = unit_path(k_cfg_file);
  XMLDocument doc;
  if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) doc.Clear();
  XMLNode* first = doc.FirstChild();
  if (!first || !first->ToDeclaration()) doc.InsertFirstChild(doc.NewDeclaration("xml version=\"1.0\" encoding=\"UTF-8\""));
  XMLElement* config = doc.FirstChildElement("config");
  if (!config) config = doc.InsertEndChild(doc.NewElement("config"))->ToElement();

  set_text(config, "server_ip", "");
  set_int(config, "server_port", k_server_port);
  set_int(config, "http_enable", 1);
  set_int(config, "http_port", k_http_port);
  set_int(config, "https_enable", 0);
  set_int(config, "https_port", k_https_port);
  set_int(config, "http_max_users", k_http_max_users);
  set_int(config, "need_auth", c.need_auth);
  set_int(config, "log_enable", 1);
  set_int(config, "log_level", 1);

  // The configurable user: the first user element not marked fixed.
  XMLElement* user = nullptr;
  for (XMLElement* u = config->FirstChildElement("user"); u; u = u->NextSiblingElement("user"))
    if (!has_text(u, "fixed", "TRUE")) {
      user = u;
      break;
    }
  if (!user) user = config->InsertNewChildElement("user");
  set_text(user, "username", bounded(c.user, sizeof c.user).c_str());
  set_text(user, "password", bounded(c.password, sizeof c.password).c_str());

  XMLElement* info = child(config, "information");
  char value[k_value_max];
  std::snprintf(value, sizeof value, "%s", k_default_manufacturer);
  parse_config_file("Manufacturer", value);
  set_text(info, "Manufacturer", value);
  std::snprintf(value, sizeof value, "%s", k_default_model);
  parse_config_file("Model", value);
  set_text(info, "Model", value);
  int version = 0;
  system_info_t sys{};
  const onvif_board_ops* ops = g_onvif.ops.load();
  void* board = g_onvif.board.load();
  if (ops) {
    ops->get_version(board, &version);
    ops->get_sys_info(board, &sys);
  }
  set_int(info, "FirmwareVersion", version);
  std::snprintf(value, sizeof value, "%x", crc32(0, sys.mac_addr, sizeof sys.mac_addr));
  set_text(info, "SerialNumber", value);
  set_text(info, "HardwareId", bounded(sys.board_version, sizeof sys.board_version).c_str());

  XMLElement* fixed = nullptr;
  for (XMLElement* u = config->FirstChildElement("user"); u; u = u->NextSiblingElement("user"))
    if (has_text(u, "fixed", "TRUE")) {
      fixed = u;
      break;
    }
  if (!fixed) fixed = config->InsertNewChildElement("user");
  std::string admin, admin_pw;
  admin_login(admin, admin_pw);
  set_text(fixed, "fixed", "TRUE");
  set_text(fixed, "username", admin.c_str());
  set_text(fixed, "password", admin_pw.c_str());
  set_text(fixed, "userlevel", "Administrator");

  char addr[32] = {};
  get_ip_interface(0, addr);
  std::fill(std::begin(g_onvif.mux_active), std::end(g_onvif.mux_active), false);
  for (int k = 1; k <= ONVIF_CHANNELS; ++k) {
    const onvif_channel_t& ch = c.channels[k - 1];
    if (ch.protocol != ONVIF_PROTOCOL_RTSP || !ops) continue;
    cam_info_t cam{};
    if (ops->get_cam_info(board, ch.camera, &cam) != 0 || cam.present == 0) continue;
    g_onvif.mux_active[k - 1] = true;
    XMLElement* profile = nullptr;
    for (XMLElement* p = config->FirstChildElement("profile"); p && !profile; p = p->NextSiblingElement("profile")) {
      const XMLElement* su = p->FirstChildElement("stream_uri");
      if (su && su->GetText() && std::strstr(su->GetText(), mux_mark(k).c_str())) profile = p;
    }
    if (!profile) profile = config->InsertNewChildElement("profile");
    write_profile(profile, c, k, cam, addr);
  }

  std::vector<XMLElement*> profiles;
  for (XMLElement* p = config->FirstChildElement("profile"); p; p = p->NextSiblingElement("profile")) profiles.push_back(p);
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](const XMLElement* a, const XMLElement* b) { return get_mux(a) < get_mux(b); });
  for (XMLElement* p : profiles) config->InsertEndChild(p);
  for (XMLElement* p : profiles) {
    const XMLElement* su = p->FirstChildElement("stream_uri");
    bool keep = false;
    if (su && su->GetText() && su->GetText()[0])
      for (int k = 1; k <= ONVIF_CHANNELS && !keep; ++k)
        keep = g_onvif.mux_active[k - 1] && std::strstr(su->GetText(), mux_mark(k).c_str());
    if (!keep) config->DeleteChild(p);
  }

  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  if (!save_private(path, std::string(printer.CStr(), printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0)))
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s not written\n\r", __FUNCTION__, __LINE__, path.c_str());
}

void stop_server() {
  if (g_onvif.stop && g_onvif.state == 1) {
    g_onvif.stop(nullptr, k_stop_how);
    g_onvif.state = 0;
  }
}

}  // namespace

void onvif_bind_board(const onvif_board_ops* ops, void* board) {
  std::lock_guard<std::mutex> l(g_onvif.lock);
  g_onvif.ops = ops;
  g_onvif.board = board;
}

void set_onvif_params(onvif_config_t params) {
  std::lock_guard<std::mutex> l(g_onvif.lock);
  g_onvif.params = params;
  g_onvif.params_flag = true;
}

namespace {
int init_locked() {
  if (!g_onvif.params.enable) return 0;
  std::fill(std::begin(g_onvif.mux_active), std::end(g_onvif.mux_active), false);
  if (g_onvif.lib || g_onvif.load_tried) return 0;
  g_onvif.load_tried = true;
  g_onvif.lib = ::dlopen(unit_path(k_library).c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!g_onvif.lib) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "%s.%d error %s \n\r", "onvif_init_", __LINE__, why ? why : "?");
    return -1;
  }
  std::fprintf(stderr, "onvifserver load ok \n\r");
  g_onvif.start = reinterpret_cast<onvif_start_fn>(::dlsym(g_onvif.lib, "onvif_start"));
  g_onvif.stop = reinterpret_cast<onvif_stop_fn>(::dlsym(g_onvif.lib, "onvif_stop"));
  return 0;
}
}  // namespace

int onvif_init_() {
  std::lock_guard<std::mutex> l(g_onvif.lock);
  return init_locked();
}

void onvif_update() {
  std::lock_guard<std::mutex> l(g_onvif.lock);
  if (!g_onvif.params_flag) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d you must set onvif parameters before start onvif\n\r", __FUNCTION__,
                    __LINE__);
    return;
  }
  const onvif_config_t c = g_onvif.params;
  if (!c.enable) return;
  if (init_locked() == -1) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Load onvif failed!!\n\r", __FUNCTION__, __LINE__);
    std::printf("%s.%d Load onvif failed!! \n\r", __FUNCTION__, __LINE__);
    return;
  }
  if (c.rtsp_mode != 0 && c.rtsp_port != 0) rewrite_config(c);
  cmdr_run({"sync"});
  stop_server();
  g_onvif.params_flag = false;
  if (g_onvif.start && g_onvif.state == 0) {
    onvif_start_block_t block{};
    std::snprintf(block.cfg_name, sizeof block.cfg_name, "%s", k_cfg_name);
    block.tx_protocol_type = c.tx_protocol_type;
    block.forward_port = c.forward_port;
    block.pelcod_uart_speed = c.pelcod_uart_speed;
    block.pelcod_address = c.pelcod_address;
    block.zero = 0;
    block.callback = reinterpret_cast<void*>(&onvif_callback);
    block.context = g_onvif.board.load();
    g_onvif.start(&block);
    g_onvif.state = 1;
  }
}

void onvif_term() {
  std::lock_guard<std::mutex> l(g_onvif.lock);
  stop_server();
  if (g_onvif.lib) ::dlclose(g_onvif.lib);
  g_onvif.lib = nullptr;
  g_onvif.load_tried = false;
  g_onvif.start = nullptr;
  g_onvif.stop = nullptr;
  g_onvif.params_flag = false;
}

extern "C" void onvif_callback(void* context, int flag, ...) {
  if (flag != ONVIF_CB_SET_ENCODER) return;
  va_list ap;
  va_start(ap, flag);
  enc_fast_params_t* params = va_arg(ap, enc_fast_params_t*);
  const int channel = va_arg(ap, int);
  va_end(ap);
  if (!params || channel < 0 || channel >= ONVIF_CHANNELS) {
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d ignored: channel(%d)\n\r", __FUNCTION__, __LINE__, channel);
    return;
  }
  const onvif_board_ops* ops = g_onvif.ops.load();
  if (ops) ops->set_fast_enc_params(context, channel, params);
  if (!ex_qbrx_cfg) return;
  if (auto* q = ex_qbrx_cfg->at<video_encoding_quality>(SLOT_video_encoding_quality + channel)) {
    q->bitrate = params->bitrate;
    q->Write();
  }
  if (auto* f = ex_qbrx_cfg->at<video_frame_rate>(SLOT_video_frame_rate + channel)) {
    f->frame_rate = 1;
    f->time_laps = params->frame_rate;
    f->Write();
  }
  if (auto* z = ex_qbrx_cfg->at<zoom>(SLOT_zoom + channel)) {
    z->mode = 1;
    z->dist_width = params->width;
    z->dist_height = params->height;
    z->Write();
  }
}

int parse_config_file(const char* key, char* out) {
  FILE* f = std::fopen(unit_path(k_admin_file).c_str(), "r");
  if (!f) return -1;
  char line[512];
  int r = -1;
  while (r != 0 && std::fgets(line, sizeof line, f)) {
    if (line[0] == '#' || line[0] == '\r' || line[0] == '\n') continue;
    char k[k_value_max] = {}, v[k_value_max] = {};
    if (std::sscanf(line, "%127[^=]=%127s", k, v) == 2 && std::strcmp(k, key) == 0) {
      std::memcpy(out, v, std::strlen(v) + 1);
      r = 0;
    }
  }
  std::fclose(f);
  return r;
}
