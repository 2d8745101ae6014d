// libvexadvr.so is made of the core, transport and platform objects. This
// file wires the transport functions that the entry table forwards to.
#include "live_stage.h"
#include "vexaapi.h"

#if __has_include("record/index_repair.h")
#include "record/index_repair.h"
VEXA_REGISTER_SERVICE(make_index_file_from_ts, make_index_file_from_ts)
VEXA_REGISTER_SERVICE(make_index_fix_enable, make_index_fix_enable)
#endif

static_assert(sizeof(vexaapi_t) == 18 * sizeof(void*));
