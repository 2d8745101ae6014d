// The stage list of a test program that links the live channel without the
// library's stages: nothing is listed, no service is built; tests put
// stand-ins in with live_register_stage and vexa_services().
#include "live_stage.h"

constinit const live_stage_list_t live_stage_list{};
