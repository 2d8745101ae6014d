// The TRVX personality of the board program (application id 2): a video relay
// that takes raw frames from a GigE-style source, draws the overlay a
// controller sends over the KYB protocol (UDP 8999) and puts the result out on
// HD-SDI (live channel 1 of the media library) and as DEF STAN 00-82 video.
#pragma once

class qbrx_imp;

// Creates the application (its receiver waits for a power-up command) and
// returns 0. `core` answers the board temperature; it may be null.
int start_trvx_app(qbrx_imp* core);
// Stops every thread of the application and deletes it; nothing when it was
// not started.
void stop_trvx_app();
