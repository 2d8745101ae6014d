// Every record class of the main file, for the users of the holder's slots.
#pragma once

#include "channel_analysis.h"
#include "channel_encoder.h"
#include "channel_recording.h"
#include "channel_source.h"
