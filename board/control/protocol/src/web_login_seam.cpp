/*
 * Passes the control commands' login calls to WebLogin and turns each bool into 1 or 0; a 0 from
 * web_login_get_enable can also mean that its file work failed.
 */
#include "web_login_seam.h"

#include "web/web_login.h"

int web_login_set_enable(bool on) { return WebLogin::setLoginEnable(on) ? 1 : 0; }
int web_login_get_enable() { return WebLogin::getLoginEnable() ? 1 : 0; }
// Neither the user name nor the password is logged.
int web_login_set_password(const std::string& user, const std::string& password) {
  return WebLogin::createOrUpdatePasswordFile(user, password) ? 1 : 0;
}
int web_login_check(const std::string& user, const std::string& password) {
  return WebLogin::checkLogin(user, password) ? 1 : 0;
}
