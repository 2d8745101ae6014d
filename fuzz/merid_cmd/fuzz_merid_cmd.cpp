// Any datagram through the Merid command server's decode, dispatch and
// encode, over a settings store in a scratch root and a facade whose video
// control answers with the defaults of the component seam.
#include <jansson.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_scratch.h"
#include "merid/merid_clock.h"
#include "merid/merid_components.h"
#include "merid/merid_imp.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_command/merid_msg_manager.h"

namespace {

struct Video : MeridVideo {};

int fuzz_app_id() { return MERID_APP_ID_PYRRIN; }

MeridManager* g_mgr = nullptr;

// Pauses (the pan-tilt restart, the format poll) end at once; a reboot does nothing.
uint32_t fuzz_mono_ms() { return 1000; }
time_t fuzz_wall() { return 1797178085; }
bool fuzz_sleep(MeridWaker& w, int) { return !w.stopped(); }
const merid_clock_t kFuzzClock = {fuzz_mono_ms, fuzz_wall, fuzz_sleep, nullptr};
void fuzz_no_reboot() {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string root = fuzz_scratch_dir("fzmcmd");
  ::setenv("UNIT_ROOT", root.c_str(), 1);
  ::setenv("UNIT_CMD_DRY", "1", 1);
  std::filesystem::create_directories(root + "/management");
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  merid_cfg_set_app_id_provider(fuzz_app_id);
  merid_set_clock(&kFuzzClock);
  merid_set_reboot(fuzz_no_reboot);
  merid_components() = merid_components_t{};
  merid_components().video = [](MeridManager*) -> MeridVideo* { return new Video; };
  g_mgr = new MeridManager();
  g_mgr->m_app_id = MERID_APP_ID_PYRRIN;
  g_mgr->m_cfg = new MeridCFG();
  g_mgr->m_cfg->load();
  g_mgr->m_imp = new MeridImp(g_mgr);
  g_mgr->m_imp->init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MERID_CMD_BUFFER) return -1;
  json_error_t err;
  json_t* request = json_loadb(reinterpret_cast<const char*>(data), size, 0, &err);
  int id = 0, len = 0;
  if (decodeHeaderFromJson(request, id, len) != 0) {
    if (request) json_decref(request);
    return 0;
  }
  json_t* answer = merid_run_command(g_mgr, g_mgr->m_imp, id, request);
  if (answer) {
    // Every answer names the request's id and a "len" and "data" array.
    json_int_t aid = -1;
    if (!json_is_object(answer) || json_unpack(answer, "{s:I}", "id", &aid) != 0 || aid != id) std::abort();
    if (!json_is_array(json_object_get(answer, "data"))) std::abort();
    unsigned char buf[MERID_CMD_BUFFER + 1];
    int out = 0;
    if (encodeJsonToBuffer(answer, buf, MERID_CMD_BUFFER, out) == 0) {
      if (out < 0 || out >= MERID_CMD_BUFFER || buf[out] != 0) std::abort();
      json_t* back = json_loads(reinterpret_cast<const char*>(buf), 0, &err);
      if (!back) std::abort();
      json_decref(back);
    }
    json_decref(answer);
  } else if (id >= 1 && id <= MERID_CMD_ID_MAX && (id == 1 || id == 3 || id == 9)) {
    std::abort();  // commands with a row always answer
  }
  json_decref(request);
  return 0;
}
