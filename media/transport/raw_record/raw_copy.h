// Library-wide state of the raw recorders and the copies of kept cyclic
// files (one set for all channels).
#pragma once

#include <mutex>
#include <string>

#include "raw_record/dma_ringbuf.h"

std::mutex& raw_globals_mutex();

void raw_busy_add(const std::string& path, const FileData& d);
void raw_busy_remove(const std::string& path);
void raw_busy_copy(raw_busy_files_t& out);

// Read threads running (counted in application mode by the recorder).
int raw_busy_write_count();
void raw_busy_write_add(int delta);

void raw_set_multi_player(int value);
void raw_set_online_copy_flag(int value);

// End of a kept read thread: online copy on its own task, or the move to the
// kept file name.
void raw_keep_file(const raw_copy_job_t& job);

// Lists the kept files under path at once (their destinations count as busy
// from then on) and converts them one at a time on a detached thread.
void raw_start_offline_copy(const std::string& path);
void raw_get_copy_status(qrl_copy_status_t& st);
