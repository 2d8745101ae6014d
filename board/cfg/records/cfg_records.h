// Every record class of the main file, for the users of the holder's slots.
#pragma once

#include "application.h"
#include "camera_input.h"
#include "channel_analysis.h"
#include "channel_encoder.h"
#include "channel_recording.h"
#include "channel_source.h"
#include "display_audio.h"
#include "network.h"
#include "serial_data.h"
