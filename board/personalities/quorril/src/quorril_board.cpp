// The board's side of the Quorril recorder: the media library's entry table
// as the start-up bound it, and the board core's camera information.
#include <atomic>

#include "media_binding.h"
#include "qbrx_imp.h"
#include "quorril/quorril.h"
#include "vexa_control.h"

namespace {

std::atomic<qbrx_imp*> g_imp{nullptr};

const quorril_board_t kBoard = {
    []() -> const vexaapi_t* { return g_board_media.api; },
    [](int camera, cam_info_t* info) {
      qbrx_imp* imp = g_imp.load();
      return imp ? imp->get_cam_info(camera, info) : -1;
    },
};

}  // namespace

void quorril_bind_board(qbrx_imp* imp) {
  g_imp.store(imp);
  quorril_set_board(&kBoard);
}
