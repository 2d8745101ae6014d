// Start and stop of the Tavin quad-recorder personality (application id 1),
// called by the board program's start-up and its stop.
#pragma once

class qbrx_imp;

// The board core the personality uses (camera information, format); set
// before the start.
void tavin_bind_board(qbrx_imp* imp);

// Starts the operating-time counter, waits for the recording medium (at
// most about 4 s once the mount task runs), loads the records list, adjusts
// the cameras and the first generation's channel settings, cleans the
// medium, then starts the TCP server and, once per process, the UDP bridge.
// Returns when all of that is running.
void start_quad_dvr_app();
// Raised by the stop before it waits for the start-up: the medium wait ends.
void quad_dvr_app_stop_requested();
// Ends everything start_quad_dvr_app started: clients, server, bridge,
// counter and auto-delete. Returns once they all ended.
void stop_quad_dvr_app();
