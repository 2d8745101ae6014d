// The live channel's binding to the AI plug-in ("/libdetrak.so"): when the
// channel's record 33 enables AI, capture feeds the plug-in's input FIFO and
// the plug-in feeds the FIFO capture was asked to feed, with boxes drawn.
//
// The binding is the stage LIVE_STAGE_HAILO: its start is start_hailo, its
// stop is stop_hailo, and the video path reaches both (and the swap of the
// capture output, LIVE_REQ_AI_CONNECT) through the stage registry only. The
// plug-in library is loaded on the first need and kept for the life of the
// process.
#pragma once

#include "hailo_demo.h"
#include "liveimp.h"

// Binds the plug-in for the channel's mux (one more use when bound). 0, or -1
// when the library, its entry or its open fails (the channel runs without AI).
int start_hailo(liveimp* ch);
// One use less; the last closes the plug-in's mux. Always 0.
int stop_hailo(liveimp* ch);

// While set, start_hailo binds nothing (the AI encode stage binds the plug-in
// itself and starts capture with this switch on).
void hailo_bind_set_disabled(bool disabled);

// The channel's plug-in handle, or null. Read it under the channel's
// outputs_mutex: the pipeline's build and teardown bind and release under it.
hailo_demo_t* hailo_bind_handle(liveimp* ch);

// Fills the plug-in's open record from record 33 and the frame rate of
// record 5 (the attach-detections switch stays 0).
void hailo_bind_fill_open(const hailo_ai_param_t& ha, int frame_rate, int mux, hailo_demo_open_params_t& op);
