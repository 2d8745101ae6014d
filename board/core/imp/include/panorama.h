// The panorama personality of the board program: opens and configures the
// live channels of the three muxes named in panorama_setup and hands the
// canvas set-up to the media library, which joins their pictures.
//
// One global instance `pano`; start_panorama_app / stop_panorama_app run on
// the start-up thread (no lock).
#pragma once

#include <cstdint>

#include "qbrx_imp.h"

class panorama {
 public:
  // The board core answers the camera queries; without it nothing starts.
  void start(qbrx_imp* core);
  // Closes every stream this object opened.
  void stop();
  // Opens and configures the mux's live channel: the camera-information
  // result, or -1.
  int set_video_params(int mux);
  // Sends the mux's AI detector record: the media library's result.
  int set_AI_params(int mux);
  // Sends the canvas set-up on mux 0's stream (nothing when it is not open).
  void init_pano_params();
  int virtual_frame_set(int mux, void* setup);
  int update_use_virtual_frame(int mux, int on);
  void term(int mux);
  // The live stream id of a mux, 0 when none is open.
  int stream_id(int mux) const { return (mux >= 0 && mux < QBRX_MUX_COUNT) ? ids_[mux] : 0; }

 private:
  qbrx_imp* core_ = nullptr;
  int32_t ids_[QBRX_MUX_COUNT] = {};
};

extern panorama pano;

int start_panorama_app(qbrx_imp* core);
int stop_panorama_app();
