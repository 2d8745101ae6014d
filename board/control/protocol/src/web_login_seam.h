// The web login operations the control commands call, in the commands' terms:
// 1 for success or "on", 0 otherwise.
#pragma once

#include <string>

int web_login_set_enable(bool on);  // 1 when set
int web_login_get_enable();
int web_login_set_password(const std::string& user, const std::string& password);
int web_login_check(const std::string& user, const std::string& password);
