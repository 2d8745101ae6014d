// Everything of the support library in one include.
#pragma once

#include "aux_utils.h"
#include "block.h"
#include "cmd_runner.h"
#include "os_thread.h"
#include "oslite.h"
#include "ringb.h"
#include "socket_layer.h"
#include "stale_temps.h"
#include "systemlog.h"
#include "unit_paths.h"
