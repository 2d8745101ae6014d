// What only the whole libvexadvr.so has: the core, every stage on its list
// (src/live_stage_list.cpp) and the platform objects are linked in with it.
#include "vexaapi.h"

static_assert(sizeof(vexaapi_t) == 18 * sizeof(void*));
