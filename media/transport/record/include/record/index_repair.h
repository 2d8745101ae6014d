// Index repair: rebuilds the ".sdx" index of a TS recording from its data, one
// record per video key frame. Runs only while the process-wide switch is on
// (off when the library loads); turning it off stops a running repair.
#pragma once

extern "C" {
// 0 success, -1 switch off / file missing / no index object / interrupted,
// -2 the file is not a media file and was renamed out of the way.
__attribute__((visibility("default"))) int make_index_file_from_ts(const char* path);
__attribute__((visibility("default"))) void make_index_fix_enable(int value);
}
