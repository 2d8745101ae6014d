// Web login: HTTP basic authentication of the board's web server (lighttpd)
// with one user whose Apache MD5 ("apr1") hash lives in an htpasswd file.
//
// State is three unit files: the password file "/management/.password"
// (mode 0640), its older place "/etc/lighttpd/.password" (read by the
// migration, then removed) and the lighttpd include
// "/etc/lighttpd/conf.d/web_login.conf" (empty when login is off). Every
// change restarts lighttpd through the command runner. Passwords are hashed in
// process and never reach a command line, a log or a file in clear.
#pragma once

#include <string>

class WebLogin {
 public:
  static bool passwordFileExists();
  // Non-empty user and password, no ':' or control character in the user,
  // no CR or LF in the password (each would break the htpasswd line).
  static bool isValidInput(const std::string& user, const std::string& password);
  static bool reloadLighttpd();
  static bool migratePasswordFileIfNeeded();
  static bool updateConfPasswordPathIfNeeded();
  static bool migrateIfNeeded();
  // apr1 hash of the password with a fresh random salt of 8 characters.
  static bool generateApr1Hash(const std::string& password, std::string& hash);
  static bool createOrUpdatePasswordFile(const std::string& user, const std::string& password);
  static bool checkLogin(const std::string& user, const std::string& password);
  static bool setLoginEnable(bool on);
  static bool getLoginEnable();

  // apr1 hash with a given salt (at most its first 8 characters count);
  // false when the salt is empty.
  static bool apr1WithSalt(const std::string& password, const std::string& salt, std::string& hash);
  // The login written when none exists yet: the web_setup settings
  // login_user / login_password (built-in defaults without a configuration).
  static void defaultLogin(std::string& user, std::string& password);
};
