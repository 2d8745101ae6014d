// The board program's side of the ONVIF server library: keeps the ONVIF
// parameters, writes the server's configuration "/onvif.cfg", starts and
// stops the library ("/libonvifserver.so", bound by name) and applies the
// encoder changes ONVIF clients make.
//
// onvif_update and onvif_term are serialised by one lock (several tasks call
// them); onvif_callback runs on a thread of the library and takes no lock.
#pragma once

#include <string>

#include "onvif/onvif_config.h"

struct cam_info_t;
struct enc_fast_params_t;
struct system_info_t;

// What the glue needs of the board core, as one table the program binds at
// start-up (onvif_bind_qbrx); tests bind their own.
struct onvif_board_ops {
  int (*get_cam_info)(void* board, int camera, cam_info_t* info);
  int (*set_fast_enc_params)(void* board, int mux, enc_fast_params_t* params);
  int (*get_version)(void* board, int* version);
  int (*get_sys_info)(void* board, system_info_t* info);
};
void onvif_bind_board(const onvif_board_ops* ops, void* board);

void set_onvif_params(onvif_config_t params);
// 0 when ONVIF is off or the library is (or was tried to be) loaded; -1 when
// loading it failed now.
int onvif_init_();
void onvif_update();
void onvif_term();
extern "C" void onvif_callback(void* context, int flag, ...);

// The value of key in "/management/onvifadmin.txt" into out (128 bytes): 0,
// or -1 with out unchanged.
int parse_config_file(const char* key, char* out);
