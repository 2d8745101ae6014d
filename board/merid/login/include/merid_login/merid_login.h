// The web login of the Merid editions ("/management/pwd": one line
// "user:merid:md5(user:merid:password)") and the AES-256-GCM credential store
// ("/management/bin/data.bin") that the RTSP server reads.
#pragma once

#include <string>

#include "merid/merid_neighbours.h"

class MeridManager;
class MeridLog;

constexpr const char* MERID_PASS_FILE = "/management/pwd";
constexpr const char* MERID_CREDS_DIR = "/management/bin";
constexpr const char* MERID_CREDS_FILE = "/management/bin/data.bin";
constexpr const char* MERID_LOGIN_REALM = "merid";
constexpr const char* MERID_LOGIN_DEFAULT_USER = "admin";
constexpr const char MERID_CREDS_MAGIC[4] = {'C', 'R', 'D', '2'};
constexpr int MERID_CREDS_NONCE = 12;
constexpr int MERID_CREDS_TAG = 16;
constexpr int MERID_CREDS_HEADER = 36;  // magic, nonce, tag, length
constexpr int MERID_HASH_TEXT_MAX = 512;

// Results of the password-file operations.
enum merid_login_result : int {
  LOGIN_OK = 0,
  LOGIN_MISMATCH = 1,
  LOGIN_BAD_INPUT = 2,
  LOGIN_TEMP_CREATE = 3,
  LOGIN_WRITE = 4,
  LOGIN_NO_USER = 5,
  LOGIN_WRONG_PASSWORD = 6,
  LOGIN_OPEN = 7,
  LOGIN_RENAME = 8,
};
constexpr int MERID_CREDS_SAVE_FAILED = 9;
constexpr int MERID_CREDS_NO_FILE = -11;

class MeridLoginStore final : public MeridLogin {
 public:
  explicit MeridLoginStore(MeridManager* manager);

  int verifyLogin(const char* user, const char* password) override;
  int changePassword(const char* user, const char* password, const char* confirm) override;
  int verifyCredentials(const char* path, const char* user, const char* realm, const char* password);
  void createPassFile() override;
  int saveCredsWithGeneratedKey(int overwrite, const char* user, const char* password) override;
  int loadCredsWithKey(std::string& user, std::string& password) override;
  const char* defaultPassword() override;

  MeridManager* m_manager = nullptr;
  MeridLog* m_log = nullptr;
};

// The default web password (a build setting).
const char* merid_login_default_password();

// The factory the component list uses.
MeridLogin* merid_new_login(MeridManager* manager);
