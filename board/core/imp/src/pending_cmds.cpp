// Entry points of the radio that the control commands call and whose own
// code is not in this program yet. Each reports failure
// with one log line, so no command claims an effect that did not happen. Each
// goes away when its real code lands.
#include <string>

#include "qbrx_imp.h"
#include "systemlog.h"

#define PENDING(name) \
  systemlog_print(SYSTEMLOG_WARNING, "%s.%d %s not built yet\n\r", __FUNCTION__, __LINE__, name)

// ---- Microhard radio ----
class microhard_api_2;
microhard_api_2* micrhrd_api2_enable(int) { return PENDING("micrhrd_api2_enable"), nullptr; }
