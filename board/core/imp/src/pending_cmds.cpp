// Entry points of the Merid editions and the radio that the control commands
// call and whose own code is not in this program yet. Each reports failure
// with one log line, so no command claims an effect that did not happen. Each
// goes away when its real code lands.
#include <string>

#include "qbrx_imp.h"
#include "systemlog.h"

#define PENDING(name) \
  systemlog_print(SYSTEMLOG_WARNING, "%s.%d %s not built yet\n\r", __FUNCTION__, __LINE__, name)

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
