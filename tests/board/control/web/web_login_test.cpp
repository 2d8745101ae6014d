// WebLogin against the openssl command line and its files, with the command
// runner dry (its log shows what would have run).
#include "web/web_login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cfg_records.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"
#include "web_test_util.h"

namespace {

constexpr const char* k_pw = "/management/.password";
constexpr const char* k_old_pw = "/etc/lighttpd/.password";
constexpr const char* k_inc = "/etc/lighttpd/conf.d/web_login.conf";

// A temporary root, the runner dry with its log under the root.
struct DryUnit {
  unit_test::TempRoot root;
  std::string log;
  DryUnit() {
    root.write("/management/.keep", "");
    root.write("/etc/lighttpd/conf.d/.keep", "");
    log = root.at("/cmd.log");
    // The environment belongs to the whole process, so the DryUnit built last decides where
    // commands are logged. A test that holds two finds new entries in the second one's log.
    setenv("UNIT_CMD_LOG", log.c_str(), 1);
    setenv("UNIT_CMD_DRY", "1", 1);
  }
  ~DryUnit() {
    unsetenv("UNIT_CMD_LOG");
    unsetenv("UNIT_CMD_DRY");
  }
  std::string cmds() const { return root.exists("/cmd.log") ? root.read("/cmd.log") : ""; }
  int mode(const std::string& abs) const {
    struct stat st {};
    return ::stat(root.at(abs).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
};


size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Moving on by one character counts overlapping matches as well: "aa" is found twice in "aaa".
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The tests compare this text byte for byte, so spaces and line breaks count. The password path
// has the root in front because the unit writes it that way into the include.
std::string expected_include(const std::string& root) {
  return "server.modules += ( \"mod_auth\" )\n"
         "auth.backend = \"htpasswd\"\n"
         "auth.backend.htpasswd.userfile = \"" +
         root + "/management/.password\"\n"
                "auth.require = (\n"
                "    \"/\" => (\n"
                "        \"method\"  => \"basic\",\n"
                "        \"realm\"   => \"Protected Area\",\n"
                "        \"require\" => \"valid-user\"\n"
                "    )\n"
                ")\n";
}

TEST(WebLoginHash, MatchesOpensslApr1ForATableOfPasswords) {
  if (!web_test::have_tool("openssl")) GTEST_SKIP() << "openssl command line not installed";
  struct Case {
    std::string password, salt;
  } cases[] = {
      {"a", "12345678"},
      {"6839", "abcdefgh"},
      {"s3cret", "./AZaz09"},
      {std::string(70, 'x') + "tail", "Xy"},          // longer than the 64-byte MD5 block
      {"p\xC3\xA4sSw\xC3\xB6rd \xE2\x82\xAC", "q1w2e3r4"},  // non-ASCII (UTF-8)
      {"with space and $ and :", "s"},
  };
  for (const auto& c : cases) {
    std::string ours;
    ASSERT_TRUE(WebLogin::apr1WithSalt(c.password, c.salt, ours));
    std::string theirs;
    // The password goes in on standard input with a line end, so its spaces and $ do not meet the
    // shell. The salt does stand on the command line, in single quotes, so a table entry must not
    // contain one.
    ASSERT_EQ(web_test::run("openssl passwd -apr1 -salt '" + c.salt + "' -stdin", &theirs, c.password + "\n"), 0);
    while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == '\r')) theirs.pop_back();
    EXPECT_EQ(ours, theirs) << "password of " << c.password.size() << " bytes, salt " << c.salt;
  }
  std::string h;
  EXPECT_FALSE(WebLogin::apr1WithSalt("x", "", h));
}

TEST(WebLoginHash, FreshSaltsAreEightApr1CharactersAndDiffer) {
  const std::string alphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::set<std::string> salts;
  for (int i = 0; i < 16; ++i) {
    std::string h;
    ASSERT_TRUE(WebLogin::generateApr1Hash("pw", h));
    ASSERT_EQ(h.rfind("$apr1$", 0), 0u) << h;
    // The prefix "$apr1$" takes 6 characters, the salt 8, a separator 1 and the digest 22, since
    // 16 bytes at 6 bits a character need 128/6, rounded up. The salt is therefore at 6 to 13 and
    // the separator at 14.
    ASSERT_EQ(h.size(), 6u + 8u + 1u + 22u) << h;
    const std::string salt = h.substr(6, 8);
    EXPECT_EQ(h[14], '$');
    EXPECT_EQ(salt.find_first_not_of(alphabet), std::string::npos) << salt;
    salts.insert(salt);
    std::string again;
    // Hashing again with the salt cut out of the result has to give the same text; a login check
    // against a stored line depends on that.
    ASSERT_TRUE(WebLogin::apr1WithSalt("pw", salt, again));
    EXPECT_EQ(again, h);
  }
  // The set drops duplicates, so 16 entries mean 16 different salts.
  EXPECT_EQ(salts.size(), 16u);
}

// A stored line is the user, a colon and the hash. A colon in the user would shift the fields and
// a line break would start a second entry. In the password a colon does no harm, because the hash
// is stored in its place.
TEST(WebLoginInput, RefusesWhatWouldBreakTheLine) {
  struct Case {
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {
      {"admin", "6839", true}, {"", "x", false},        {"x", "", false},      {"a:b", "x", false},
      {"a\nroot", "x", false}, {"a\tb", "x", false},    {"op", "a\nb", false}, {"op", "a\rb", false},
      {"op", "a:b c", true},   {"\xC3\xA9t\xC3\xA9", "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(WebLogin::isValidInput(c.user, c.password), c.ok) << c.user;
}

TEST(WebLoginFiles, EnableCreatesDefaultLineThenOnlyTheNewUserPasses) {
  DryUnit u;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(WebLogin::setLoginEnable(true));
  EXPECT_EQ(u.root.read(k_inc), expected_include(u.root.path()));
  const std::string first = u.root.read(k_pw);
  EXPECT_EQ(first.rfind("admin:$apr1$", 0), 0u) << first;
  EXPECT_EQ(count_of(first, "\n"), 1u);
  EXPECT_EQ(u.mode(k_pw), 0640);
  EXPECT_TRUE(WebLogin::getLoginEnable());
  EXPECT_TRUE(WebLogin::checkLogin("admin", "6839"));
  EXPECT_FALSE(WebLogin::checkLogin("admin", "6838"));

  ASSERT_TRUE(WebLogin::createOrUpdatePasswordFile("op", "s3cret"));
  const std::string second = u.root.read(k_pw);
  EXPECT_EQ(second.rfind("op:$apr1$", 0), 0u);
  // A single line shows that the new user replaced the old entry instead of being added to it.
  EXPECT_EQ(count_of(second, "\n"), 1u);
  EXPECT_EQ(u.mode(k_pw), 0640);
  EXPECT_TRUE(WebLogin::checkLogin("op", "s3cret"));
  EXPECT_FALSE(WebLogin::checkLogin("admin", "6839"));
  EXPECT_FALSE(WebLogin::checkLogin("admin", "s3cret"));  // right password, other user
  EXPECT_FALSE(WebLogin::checkLogin("op", "s3cre"));

  // Refused input changes nothing and restarts nothing.
  const std::string before_cmds = u.cmds();
  for (const char* bad : {"a\nroot", "a:b", ""}) {
    EXPECT_FALSE(WebLogin::createOrUpdatePasswordFile(bad, "pw")) << bad;
    EXPECT_FALSE(WebLogin::checkLogin(bad, "pw")) << bad;
  }
  EXPECT_FALSE(WebLogin::createOrUpdatePasswordFile("op", "x\nroot:$apr1$x$y"));
  EXPECT_EQ(u.root.read(k_pw), second);
  EXPECT_EQ(u.cmds(), before_cmds);
  EXPECT_FALSE(u.root.exists("/management/.password.tmp"));

  // Off: an empty include, the password file kept.
  ASSERT_TRUE(WebLogin::setLoginEnable(false));
  EXPECT_EQ(u.root.read(k_inc), "");
  EXPECT_EQ(u.root.read(k_pw), second);
  EXPECT_FALSE(WebLogin::getLoginEnable());
  const std::string err = testing::internal::GetCapturedStderr();

  // Every change restarted lighttpd; no password on a command line or stderr.
  const std::string cmds = u.cmds();
  // Three calls above change something, yet four restarts are expected, and the refused calls add
  // none. A change in how often a call restarts the server has to be carried over to both counts.
  EXPECT_EQ(count_of(cmds, "killall lighttpd\n"), 4u) << cmds;
  EXPECT_EQ(count_of(cmds, "lighttpd -f " + u.root.path() + "/etc/lighttpd/lighttpd.conf -m /usr/lib/lighttpd\n"), 4u)
      << cmds;
  for (const char* secret : {"6839", "s3cret"}) {
    EXPECT_EQ(cmds.find(secret), std::string::npos) << secret;
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
}

TEST(WebLoginFiles, StoredLinesThatCanNeverMatch) {
  DryUnit u;
  std::string good;
  ASSERT_TRUE(WebLogin::apr1WithSalt("pw", "saltsalt", good));
  u.root.write(k_pw, "op:" + good + "\n");
  EXPECT_TRUE(WebLogin::checkLogin("op", "pw"));
  // The slice starts at the last $, so it still carries that separator. The variants below are
  // another scheme's prefix, separators taken out, a missing digest and the plain password, which
  // must not match as text.
  const std::string digest = good.substr(good.rfind('$'));
  for (const std::string& stored : {"$1$saltsalt" + digest, "$apr1saltsalt" + digest.substr(1), std::string("$apr1$saltsalt"),
                                    std::string("pw")}) {
    u.root.write(k_pw, "op:" + stored + "\n");
    EXPECT_FALSE(WebLogin::checkLogin("op", "pw")) << stored;
  }
  u.root.write(k_pw, "");
  EXPECT_FALSE(WebLogin::checkLogin("op", "pw"));
}

TEST(WebLoginFiles, FoundOnWithoutPasswordFileCreatesTheDefault) {
  DryUnit u;
  // This is far from the full include text, yet login counts as on, so the state does not depend
  // on an exact match.
  u.root.write(k_inc, "auth.require = ( )\n");
  // Asked first, because the calls after it leave a default password file behind.
  EXPECT_FALSE(WebLogin::passwordFileExists());
  EXPECT_TRUE(WebLogin::getLoginEnable());
  EXPECT_TRUE(WebLogin::checkLogin("admin", "6839"));
  EXPECT_NE(u.cmds().find("killall lighttpd"), std::string::npos);
  // A missing include reports off.
  DryUnit v;
  EXPECT_FALSE(WebLogin::getLoginEnable());
}

TEST(WebLoginFiles, MigratesTheOlderPasswordFile) {
  DryUnit u;
  std::string hash;
  ASSERT_TRUE(WebLogin::apr1WithSalt("old", "abcdefgh", hash));
  const std::string line = "keeper:" + hash + "\n";
  u.root.write(k_old_pw, line);
  std::string inc = expected_include(u.root.path());
  const std::string new_path = u.root.path() + "/management/.password";
  // Builds the include as it stands before a migration: the same text with the userfile path
  // naming the old place.
  inc.replace(inc.find(new_path), new_path.size(), u.root.path() + "/etc/lighttpd/.password");
  u.root.write(k_inc, inc);

  // Asking for the state is enough to set off the migration. Afterwards the old file is gone, its
  // line is unchanged in the new place and the include names the new path, with one restart for
  // all of it.
  EXPECT_TRUE(WebLogin::getLoginEnable());
  EXPECT_FALSE(u.root.exists(k_old_pw));
  EXPECT_EQ(u.root.read(k_pw), line);
  EXPECT_EQ(u.mode(k_pw), 0640);
  EXPECT_EQ(u.root.read(k_inc), expected_include(u.root.path()));
  EXPECT_EQ(count_of(u.cmds(), "killall lighttpd\n"), 1u);
  EXPECT_TRUE(WebLogin::checkLogin("keeper", "old"));

  // With both files present the newer one wins and the older stays.
  u.root.write(k_old_pw, "other:x\n");
  // The result is true although nothing is moved, so it does not tell a caller that a migration
  // took place.
  EXPECT_TRUE(WebLogin::migratePasswordFileIfNeeded());
  EXPECT_EQ(u.root.read(k_pw), line);
  EXPECT_TRUE(u.root.exists(k_old_pw));
}

TEST(WebLoginFiles, DefaultLoginComesFromTheSettings) {
  DryUnit u;
  u.root.write("/management/qbrx_1.cfg",
               "qbrx = { web_setup = { mode = 1; login_user = \"integr\"; login_password = \"Chang3d\"; }; };");
  testing::internal::CaptureStderr();
  auto cfg = std::make_unique<qbxr_cfg>();
  cfg->read_cfg();
  testing::internal::GetCapturedStderr();
  qbxr_cfg* saved = ex_qbrx_cfg;
  ex_qbrx_cfg = cfg.get();
  EXPECT_TRUE(WebLogin::setLoginEnable(true));
  EXPECT_TRUE(WebLogin::checkLogin("integr", "Chang3d"));
  EXPECT_FALSE(WebLogin::checkLogin("admin", "6839"));
  // The global has to stop pointing at cfg before the unique_ptr frees it, or later tests would
  // use freed memory. The checks in between are EXPECT and not ASSERT, so a failing one does not
  // jump over this line.
  ex_qbrx_cfg = saved;
  EXPECT_EQ(u.cmds().find("Chang3d"), std::string::npos);
}

}  // namespace
