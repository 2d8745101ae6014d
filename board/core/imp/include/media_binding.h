// The objects the board program binds by name from libvexadvr.so.
//
// The start-up fills them once, before the board core is created, and never
// changes them afterwards; every other board module only reads them. A member
// is null when the library or that symbol is missing, and each caller checks
// before use. Tests that drive the board core in-process fill them from the
// real library they loaded themselves.
#pragma once

#include "rtsp_api.h"
#include "vexaapi.h"

class sdx_file;

typedef sdx_file* (*board_sdx_get_fn)(const char* base_name, int type);
typedef int (*board_sdx_remove_fn)(sdx_file* obj, int type);

struct board_media_t {
  const vexaapi_t* api;             // "m_vexaapi"
  board_sdx_get_fn sdx_get;         // "sdx_get"
  board_sdx_remove_fn sdx_remove;   // "sdx_remove"
  const rtspserver_api_t* rtsp;     // "m_rtspserver"
};

// The process-wide binding (all members null until the start-up binds).
extern board_media_t g_board_media;

// Loads the library at `abs_path` (through the root prefix) with lazy local
// binding and fills g_board_media. Returns 0 when the library was loaded (a
// missing symbol leaves only its member null), -1 with the loader's error
// text in *why otherwise. The library stays loaded for the life of the process.
int board_media_bind(const char* abs_path, const char** why);
