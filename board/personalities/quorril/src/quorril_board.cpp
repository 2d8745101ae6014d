// The board's side of the Quorril recorder: the media library's entry table
// as the start-up bound it, and the board core's camera information.
#include "media_binding.h"
#include "qbrx_imp.h"
#include "vexa_control.h"

const vexaapi_t* quorril_board_api() { return g_board_media.api; }

int quorril_board_cam_info(qbrx_imp* imp, int camera, cam_info_t* info) {
  return imp ? imp->get_cam_info(camera, info) : -1;
}
