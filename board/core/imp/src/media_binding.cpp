// The process-wide binding of the media library's named objects.
#include "media_binding.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "systemlog.h"
#include "unit_paths.h"

board_media_t g_board_media = {};

int board_media_bind(const char* abs_path, const char** why) {
  static std::mutex mu;
  static std::string last_error;
  std::lock_guard<std::mutex> g(mu);
  if (why) *why = nullptr;
  if (!abs_path) {
    last_error = "no library path";
    if (why) *why = last_error.c_str();
    return -1;
  }
  const std::string path = unit_path(abs_path);
  // Lazy local binding; the handle is never closed, so the library stays
  // loaded for the life of the process.
  void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    last_error = e ? e : "dlopen failed";
    if (why) *why = last_error.c_str();
    return -1;
  }
  board_media_t b{};
  b.api = static_cast<const vexaapi_t*>(dlsym(h, VEXA_SYM_API));
  b.sdx_get = reinterpret_cast<board_sdx_get_fn>(dlsym(h, VEXA_SYM_SDX_GET));
  b.sdx_remove = reinterpret_cast<board_sdx_remove_fn>(dlsym(h, VEXA_SYM_SDX_REMOVE));
  b.rtsp = static_cast<const rtspserver_api_t*>(dlsym(h, VEXA_SYM_RTSPSERVER));
  g_board_media = b;
  systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s api(%d) sdx_get(%d) sdx_remove(%d) rtsp(%d)\n\r", __FUNCTION__, __LINE__,
                  abs_path, b.api ? 1 : 0, b.sdx_get ? 1 : 0, b.sdx_remove ? 1 : 0, b.rtsp ? 1 : 0);
  return 0;
}
