// libvexadvr.so is made of the core, transport and platform archives; this
// file only gives the shared library a translation unit of its own.
#include "vexaapi.h"

static_assert(sizeof(vexaapi_t) == 18 * sizeof(void*));
