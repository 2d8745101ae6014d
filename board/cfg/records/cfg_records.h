// Every record class of the main file, for the users of the holder's slots.
#pragma once

#include "channel_source.h"
