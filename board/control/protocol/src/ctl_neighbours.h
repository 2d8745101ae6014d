// Entry points of neighbouring modules that the streaming, AI and extended
// commands call: the ONVIF glue, the Merid personality and the Microhard radio.
#pragma once

struct update_class_t;
struct ai_encode_stills_params_t;
class microhard_api_2;

void onvif_update();

int merid_streaming_operation(int mux, int start);
int merid_streaming_status(int mux);
int set_region_ai_enc_cmd(int mux, unsigned value);
int set_debug_ai_enc_cmd(int mux, unsigned value);
int save_stills_ai_enc_cmd(int mux, ai_encode_stills_params_t* params);
int update_hailo_params(int mux);
int set_ai_enc_params(int mux);
int update_ai_enc_class(int mux, update_class_t* update);

// 1 creates the radio object, 0 forgets it, other values return the current one.
microhard_api_2* micrhrd_api2_enable(int request);
