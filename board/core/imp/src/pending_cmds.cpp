// Operations that the control commands call and whose own code is not in this
// program yet. Each reports failure with one log line, so no command claims an
// effect that did not happen. Each goes away when its real code lands.
#include <string>

#include "qbrx_imp.h"
#include "systemlog.h"

#define PENDING(name) \
  systemlog_print(SYSTEMLOG_WARNING, "%s.%d %s not built yet\n\r", __FUNCTION__, __LINE__, name)

// ---- live tuning and the AI encoder ----
int qbrx_imp::set_fast_enc_params(int, enc_fast_params_t*) { return PENDING("set_fast_enc_params"), -1; }
int qbrx_imp::get_fast_enc_params(int, enc_fast_params_t*) { return PENDING("get_fast_enc_params"), -1; }
int qbrx_imp::update_vmd(int) { return PENDING("update_vmd"), -1; }
int qbrx_imp::update_varnok_enable_detect_params(int, int) {
  return PENDING("update_varnok_enable_detect_params"), -1;
}
int qbrx_imp::update_varnok_fps_params(int, int) { return PENDING("update_varnok_fps_params"), -1; }
int qbrx_imp::update_panorama_params(int, int, int, int16_t*, uint8_t*, uint8_t) {
  return PENDING("update_panorama_params"), -1;
}
int qbrx_imp::set_ai_enc_params(int) { return PENDING("set_ai_enc_params"), -1; }
int qbrx_imp::update_ai_enc_class(int, update_class_t*) { return PENDING("update_ai_enc_class"), -1; }
int qbrx_imp::save_stills_ai_enc_cmd(int, ai_encode_stills_params_t*) { return PENDING("save_stills_ai_enc_cmd"), -1; }
int qbrx_imp::set_region_ai_enc_cmd(int, unsigned) { return PENDING("set_region_ai_enc_cmd"), -1; }
int qbrx_imp::set_debug_ai_enc_cmd(int, unsigned) { return PENDING("set_debug_ai_enc_cmd"), -1; }
int qbrx_imp::update_hailo_params(int) { return PENDING("update_hailo_params"), -1; }
int qbrx_imp::set_record_event(int, int) { return PENDING("set_record_event"), -1; }

// ---- displays and audio ----
char* qbrx_imp::get_display_by_i(int) { return PENDING("get_display_by_i"), nullptr; }
int qbrx_imp::set_display_by_i(int) { return PENDING("set_display_by_i"), -1; }
int qbrx_imp::get_audio_params(audio_channel_params_t*) { return PENDING("get_audio_params"), -1; }
int qbrx_imp::set_audio_params(audio_channel_params_t*) { return PENDING("set_audio_params"), -1; }
int qbrx_imp::set_audio_output(int) { return PENDING("set_audio_output"), -1; }

// ---- DEF STAN 00-82 source list ----
int qbrx_imp::update_stan0082_list() { return PENDING("update_stan0082_list"), -1; }
int qbrx_imp::get_stan0082_list_count() { return PENDING("get_stan0082_list_count"), -1; }
int qbrx_imp::get_stan0082_list_idx(int, std::string&) { return PENDING("get_stan0082_list_idx"), -1; }
int qbrx_imp::get_stan0082_mux_cam(int, std::string&) { return PENDING("get_stan0082_mux_cam"), -1; }
int qbrx_imp::set_stan0082_mux_cam(int, std::string) { return PENDING("set_stan0082_mux_cam"), -1; }

// ---- ONVIF glue ----
void onvif_update() { PENDING("onvif_update"); }

// ---- Merid entry points ----
int merid_streaming_operation(int, int) { return PENDING("merid_streaming_operation"), -1; }
int merid_streaming_status(int) { return PENDING("merid_streaming_status"), -1; }
int set_region_ai_enc_cmd(int, unsigned) { return PENDING("set_region_ai_enc_cmd (Merid)"), -1; }
int set_debug_ai_enc_cmd(int, unsigned) { return PENDING("set_debug_ai_enc_cmd (Merid)"), -1; }
int save_stills_ai_enc_cmd(int, ai_encode_stills_params_t*) { return PENDING("save_stills_ai_enc_cmd (Merid)"), -1; }
int update_hailo_params(int) { return PENDING("update_hailo_params (Merid)"), -1; }
int set_ai_enc_params(int) { return PENDING("set_ai_enc_params (Merid)"), -1; }
int update_ai_enc_class(int, update_class_t*) { return PENDING("update_ai_enc_class (Merid)"), -1; }

// ---- Microhard radio ----
class microhard_api_2;
microhard_api_2* micrhrd_api2_enable(int) { return PENDING("micrhrd_api2_enable"), nullptr; }
