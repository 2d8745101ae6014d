// The GigE camera service as the media library's entry table reaches it
// (named in the stage list): Control 143's acquire and Control 135's query.
#pragma once

#include "live_stage.h"

int gige_service_camera_info(int index, live_gige_info_t& info);
void gige_service_acquire();
