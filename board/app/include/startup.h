// Start-up and shutdown of the board program qbrx.out.
#pragma once

#include <atomic>
#include <cstdint>

class qbrx_imp;

// Application id of the personality that main started (-1: none).
extern int32_t StartApp;
// Run flag of the heartbeat task and the reset-button thread.
extern std::atomic<int> g_discover_me_task_active;
// The board core (null before it is created and after the shutdown).
extern qbrx_imp* m_qbrximp;

// Removes the temporaries that saves of this program killed before their
// rename left beside the saved files (first step of qbrx_main). Returns how
// many were removed.
int remove_unfinished_saves();

// The whole program: start-up, idle (or console) until a stop signal has
// been handled, then 0.
int qbrx_main(int argc, char** argv);
