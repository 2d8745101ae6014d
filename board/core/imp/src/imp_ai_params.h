// The AI detector record (record 33) of a mux as the live start builds it,
// shared by the picture-in-picture preparation and the panorama personality.
#pragma once

#include "vexaapi.h"

namespace imp {

// Fills *ha from the mux's ai_mux_params, the model catalogue and the AI
// encoder settings (a mux streaming protocol 5 takes the AI encoder's model
// with level 0); a model file that does not exist turns AI off. With
// `report`, prints the re-identification model index and path.
void fill_hailo_param(int mux, int app, hailo_ai_param_t* ha, bool report);

}  // namespace imp
