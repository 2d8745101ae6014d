// Board-core operation that another branch builds; removed when it lands.
#include "imp_internal.h"
#include "qbrx_imp.h"
#include "systemlog.h"

int qbrx_imp::set_fast_enc_params(int mux, enc_fast_params_t*) {
  systemlog_print(SYSTEMLOG_WARNING, "%s.%d mux(%d) not built yet\n\r", __FUNCTION__, __LINE__, mux);
  return -1;
}
