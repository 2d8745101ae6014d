#include "web_login_seam.h"

#include "systemlog.h"

int web_login_set_enable(bool) {
  systemlog_print(SYSTEMLOG_WARNING, "%s.%d web login not available\n\r", __FUNCTION__, __LINE__);
  return -1;
}
int web_login_get_enable() {
  systemlog_print(SYSTEMLOG_WARNING, "%s.%d web login not available\n\r", __FUNCTION__, __LINE__);
  return -1;
}
// Neither the user name nor the password is logged.
int web_login_set_password(const std::string&, const std::string&) {
  systemlog_print(SYSTEMLOG_WARNING, "%s.%d web login not available\n\r", __FUNCTION__, __LINE__);
  return -1;
}
int web_login_check(const std::string&, const std::string&) {
  systemlog_print(SYSTEMLOG_WARNING, "%s.%d web login not available\n\r", __FUNCTION__, __LINE__);
  return -1;
}
