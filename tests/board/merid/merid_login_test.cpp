// The Merid web login and credential store against independent python3 code:
// hashlib's MD5 for the password line, python3-cryptography's AESGCM for the
// store (reading ours, writing one that we read).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "merid_login/merid_login.h"
#include "merid_login_build.h"
#include "merid_test_util.h"
#include "unit_test_support.h"

using namespace merid_test;

namespace {

std::string run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
std::string hex(const std::string& s) {
  std::string o;
  char b[3];
  for (unsigned char c : s) std::snprintf(b, sizeof b, "%02x", c), o += b;
  return o;
}

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("python3 -c 'import cryptography; print(1)' 2>/dev/null") != "1")
      GTEST_SKIP() << "python3-cryptography is missing (scripts/install-deps.sh)";
    std::filesystem::create_directories(root.at("/management"));
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    // No password in what the store prints.
    for (const char* secret : {MERID_LOGIN_DEFAULT_PASSWORD ":", "s3cret", "n3w-pass"})
      EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
  std::string py(const std::string& args) { return run("python3 " MERID_CREDS_PY " " + args); }
  std::string md5(const std::string& user, const std::string& pw) { return py("md5 '" + user + "' merid '" + pw + "'"); }
  std::string pwd() { return read_file(root.at("/management/pwd")); }
  std::string store() { return read_file(root.at("/management/bin/data.bin")); }
  unit_test::TempRoot root;
  MeridLoginStore login{nullptr};
};

TEST_F(Login, DefaultFileAndVerification) {
  login.createPassFile();
  const std::string def = MERID_LOGIN_DEFAULT_PASSWORD;
  EXPECT_EQ(pwd(), "admin:merid:" + md5("admin", def) + "\n");
  struct stat st{};
  ASSERT_EQ(stat(root.at("/management/pwd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(std::filesystem::is_directory(root.at("/management/bin")));
  // An existing file stays.
  root.write("/management/pwd", "x:merid:" + md5("x", "y") + "\r\n");
  login.createPassFile();
  EXPECT_EQ(pwd(), "x:merid:" + md5("x", "y") + "\r\n");
  const std::string long_pw(600, 'p');
  struct row {
    const char* user;
    std::string pw;
    int result;
  } rows[] = {
      {"x", "y", 0},             // CRLF line
      {"x", "z", 6},             // wrong password
      {"admin", "y", 5},         // other user
      {"x:", "y", 2},            // colon
      {"x", "a:b", 2},
      {"", "y", 2},
      {"x", "", 2},
      {"x\n", "y", 2},           // control character in the user name
      {"x", long_pw, 7},         // the text to hash is too long
  };
  for (const auto& r : rows) EXPECT_EQ(login.verifyLogin(r.user, r.pw.c_str()), r.result) << r.user << " " << r.pw.size();
  EXPECT_EQ(login.verifyLogin(nullptr, "y"), 2);
  std::filesystem::remove(root.at("/management/pwd"));
  EXPECT_EQ(login.verifyLogin("x", "y"), 7);
}

TEST_F(Login, ChangePasswordRewritesWholeOrNothing) {
  login.createPassFile();
  const std::string before = pwd();
  const std::string long_pw(600, 'p');
  struct row {
    const char* user;
    std::string pw, confirm;
    int result;
  } rows[] = {
      {"admin", "s3cret", "s3cretX", 1},
      {"ad:min", "s3cret", "s3cret", 2},
      {"ad\nmin", "s3cret", "s3cret", 2},
      {"admin", "", "", 2},
      {"admin", long_pw, long_pw, 4},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(login.changePassword(r.user, r.pw.c_str(), r.confirm.c_str()), r.result) << r.user;
    EXPECT_EQ(pwd(), before) << r.user;
  }
  EXPECT_EQ(login.changePassword("admin", "s3cret", nullptr), 2);
  EXPECT_EQ(login.changePassword("operator", "n3w-pass", "n3w-pass"), 0);
  EXPECT_EQ(pwd(), "operator:merid:" + md5("operator", "n3w-pass") + "\n");
  EXPECT_EQ(login.verifyLogin("operator", "n3w-pass"), 0);
  EXPECT_EQ(login.verifyLogin("admin", MERID_LOGIN_DEFAULT_PASSWORD), 5);
  struct stat st{};
  ASSERT_EQ(stat(root.at("/management/pwd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(root.exists("/management/pwd.tmp"));
}

TEST_F(Login, CredentialStoreMatchesAnIndependentReaderAndWriter) {
  std::string u, p;
  EXPECT_EQ(login.loadCredsWithKey(u, p), -11);
  ASSERT_EQ(login.saveCredsWithGeneratedKey(0, "admin", "s3cret"), 0);
  struct stat st{};
  ASSERT_EQ(stat(root.at("/management/bin/data.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string file = root.at("/management/bin/data.bin");
  EXPECT_EQ(py("read " MERID_CRED_KEY " " + file), hex("admin") + "|" + hex("s3cret"));
  const std::string first = store();
  // overwrite 0 keeps the store; 1 replaces it with a new nonce.
  EXPECT_EQ(login.saveCredsWithGeneratedKey(0, "other", "x"), 0);
  EXPECT_EQ(store(), first);
  ASSERT_EQ(login.saveCredsWithGeneratedKey(1, "admin", "s3cret"), 0);
  const std::string second = store();
  ASSERT_EQ(second.size(), first.size());
  EXPECT_EQ(second.substr(0, 4), "CRD2");
  EXPECT_NE(second.substr(4, 12), first.substr(4, 12));
  EXPECT_NE(second.substr(16, 16), first.substr(16, 16));
  EXPECT_NE(second.substr(36), first.substr(36));
  // A store written by python loads.
  py("write " MERID_CRED_KEY " " + file + " operator n3w-pass");
  ASSERT_EQ(login.loadCredsWithKey(u, p), 0);
  EXPECT_EQ(u, "operator");
  EXPECT_EQ(p, "n3w-pass");
  // Damage: every single changed byte, a short file, a foreign magic, a huge length.
  const std::string good = store();
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    root.write("/management/bin/data.bin", bad);
    EXPECT_EQ(login.loadCredsWithKey(u, p), -1) << "byte " << i;
  }
  for (const std::string& bad : {good.substr(0, 20), good.substr(0, good.size() - 1), std::string("CRD1") + good.substr(4),
                                 good.substr(0, 32) + std::string("\xff\xff\xff\x7f", 4) + good.substr(36),
                                 good.substr(0, 32) + std::string("\xff\xff\xff\xff", 4) + good.substr(36)}) {
    root.write("/management/bin/data.bin", bad);
    EXPECT_EQ(login.loadCredsWithKey(u, p), -1);
  }
}

}  // namespace
