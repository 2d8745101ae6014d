/*
 * Adapts the board core to the ONVIF glue's table of plain functions: each wrapper casts the
 * opaque pointer back to qbrx_imp and forwards the call.
 */
#include "onvif_qbrx.h"

#include "onvif/onvif_glue.h"
#include "live_tuning.h"
#include "qbrx_imp.h"

namespace {
qbrx_imp* self(void* b) { return static_cast<qbrx_imp*>(b); }
int cam_info(void* b, int camera, cam_info_t* info) { return self(b)->get_cam_info(camera, info); }
// The pointer is dereferenced for the call, so null is answered with -1.
int fast_enc(void* b, int mux, enc_fast_params_t* p) { return p ? self(b)->set_fast_enc_params(mux, *p) : -1; }
int version(void* b, int* v) { return self(b)->get_version(v); }
int sys_info(void* b, system_info_t* info) { return self(b)->get_sys_info(info); }
const onvif_board_ops k_qbrx_ops = {cam_info, fast_enc, version, sys_info};
}  // namespace

void onvif_bind_qbrx(qbrx_imp* board) { onvif_bind_board(board ? &k_qbrx_ops : nullptr, board); }
