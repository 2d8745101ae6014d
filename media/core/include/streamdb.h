// Stream database: stream ids and one copy of each parameter record per id.
#pragma once

#include "vexaapi.h"

void streamdb_init();
int streamdb_new();                 // 0 when no id is free
int streamdb_delete(int id);        // 0, or -1 for an id that is not open (refused, logged)
int streamdb_count();
int streamdb_id_by_index(int index);
bool streamdb_is_open(int id);
// Record store/fetch; the source/destination pointer is the fourth argument.
int streamdb_set_control(unsigned int id, int code, int size, ...);
int streamdb_get_control(unsigned int id, int code, int size, ...);
// The operations record kept as record 18 of the id, or null.
StreamAPI_t* streamdb_get_api(int id);
