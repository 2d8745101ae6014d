// Outside input of the web login, the ONVIF glue and the board utilities,
// picked by the first byte: 0 the modem's settings and signal reports, 1 the
// VISCA command text, 2 an existing "/onvif.cfg" rewritten, 3 the ONVIF
// override file, 4 the htpasswd file a login is checked against. Everything
// runs on a temporary root; the ONVIF library is absent.
//
// The rewrite asks for the unit's own address, and that look-up pauses 100 ms
// on every call by design (board/core/services, get_ip_interface). A pause
// only costs time: on the fuzzing thread, during an input, a relative sleep on
// the monotonic clock returns at once (fuzz_skip_pause.h; the static
// libraries bind to its `clock_nanosleep`). Every other sleep, and every other thread's, is
// the C library's.
#include <dlfcn.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <tinyxml2.h>

#include "cmd_runner.h"
#include "onvif/onvif_glue.h"
#include "unit_paths.h"
#include "util/board_util.h"
#include "web/web_login.h"
#include "fuzz_scratch.h"
#include "fuzz_skip_pause.h"

namespace {

std::string g_root;

void put(const char* abs, const std::string& text) {
  std::ofstream(unit_path(abs), std::ios::binary | std::ios::trunc) << text;
}

bool dotted_or_empty_ok(const std::string& v) { return v.find('\n') == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = fuzz_scratch_dir("fuzz_web_onvif");
  setenv("UNIT_ROOT", g_root.c_str(), 1);
  setenv("UNIT_CMD_LOG", "/dev/null", 1);
  setenv("UNIT_CMD_DRY", "1", 1);
  std::system(("mkdir -p " + g_root + "/management").c_str());
  // The one attempt to load the (absent) library happens here, so every input
  // below reaches the rewrite.
  onvif_config_t c{};
  c.enable = 1;
  set_onvif_params(c);
  onvif_update();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz_skip_pause::in_input in_input;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      for (const std::string& v : cellular_settings_values(text)) {
        if (!dotted_or_empty_ok(v)) std::abort();  // a value never spans lines
      }
      if (cellular_settings_values(text).size() > 5) std::abort();
      int status = -1, strength = -1, ecio = -1;
      cellular_signal_marks(text, &status, &strength, &ecio);
      if (status < 0 || status > 1 || strength < 0 || strength > 3 || ecio < 0 || ecio > 3) std::abort();
      break;
    }
    case 1: {
      const auto bytes = hex2visca(text);
      if (!bytes.empty() && !is_hex_string_local(text)) std::abort();
      break;
    }
    case 2: {
      put("/onvif.cfg", text);
      onvif_config_t c{};
      c.enable = 1;
      c.rtsp_mode = 1;
      c.rtsp_port = 554;
      set_onvif_params(c);
      onvif_update();
      // Whatever was there, the result is a document with the root "config".
      tinyxml2::XMLDocument doc;
      if (doc.LoadFile(unit_path("/onvif.cfg").c_str()) != tinyxml2::XML_SUCCESS || !doc.FirstChildElement("config"))
        std::abort();
      break;
    }
    case 3: {
      put("/management/onvifadmin.txt", text);
      char out[128];
      std::memset(out, 'x', sizeof out);
      out[127] = 0;
      if (parse_config_file("Model", out) == 0 && std::strlen(out) > 127) std::abort();
      break;
    }
    default: {
      put("/management/.password", text);
      WebLogin::checkLogin("admin", "6839");
      break;
    }
  }
  return 0;
}
