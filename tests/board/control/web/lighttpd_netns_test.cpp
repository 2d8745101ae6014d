// WebLogin against a real lighttpd, run and restarted by the test itself in a
// private network namespace. The runner stays dry: the unit's own restart
// ("killall lighttpd") is only logged, so the machine's lighttpd is never hit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "test_peer.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "web/web_login.h"
#include "web_test_util.h"

namespace {

constexpr const char* k_modules = "/usr/lib/lighttpd";

class Lighttpd {
 public:
  explicit Lighttpd(std::string conf) : conf_(std::move(conf)) {}
  ~Lighttpd() { stop(); }
  bool start() {
    pid_ = unit_test::start_peer({"lighttpd", "-D", "-f", conf_, "-m", k_modules});
    return pid_ > 0 && unit_test::wait_until([] { return status_of("") != 0; }, 20000, 50);
  }
  void stop() { unit_test::stop_peer(pid_); }
  bool restart() {
    stop();
    return start();
  }
  // HTTP status of a GET of "/" with optional user:password (0: no answer).
  static int status_of(const std::string& userpass) {
    std::string out;
    // The pair goes on curl's standard input as a config line, not on its command line.
    const std::string cfg = userpass.empty() ? std::string(" ") : "user = \"" + userpass + "\"\n";
    web_test::run("curl -s -o /dev/null -w '%{http_code}' -K - http://127.0.0.1:80/", &out, cfg);
    return std::atoi(out.c_str());
  }

 private:
  std::string conf_;
  pid_t pid_ = -1;
};

TEST(WebLoginLighttpd, LoginOnOffAndPasswordChangeAsSeenByCurl) {
  UNIT_REQUIRE_NETNS();
  if (!web_test::have_tool("lighttpd")) GTEST_SKIP() << "lighttpd not installed (scripts/install-deps.sh)";
  if (!web_test::have_tool("curl")) GTEST_SKIP() << "curl not installed (scripts/install-deps.sh)";
  unit_test::TempRoot root;
  root.write("/www/index.html", "hello\n");
  root.write("/etc/lighttpd/conf.d/web_login.conf", "");
  root.write("/management/.keep", "");
  const std::string conf = root.at("/etc/lighttpd/lighttpd.conf");
  root.write("/etc/lighttpd/lighttpd.conf",
             "server.document-root = \"" + root.at("/www") + "\"\n"
             "server.port = 80\n"
             "server.bind = \"127.0.0.1\"\n"
             "server.errorlog = \"" + root.at("/lighttpd.err") + "\"\n"
             "index-file.names = ( \"index.html\" )\n"
             "include \"" + root.at("/etc/lighttpd/conf.d/web_login.conf") + "\"\n");
  const std::string log = root.at("/cmd.log");
  setenv("UNIT_CMD_LOG", log.c_str(), 1);
  setenv("UNIT_CMD_DRY", "1", 1);

  Lighttpd web(conf);
  ASSERT_TRUE(web.start()) << "lighttpd does not serve: " << root.read("/lighttpd.err");
  EXPECT_EQ(Lighttpd::status_of(""), 200);

  testing::internal::CaptureStderr();
  ASSERT_TRUE(WebLogin::setLoginEnable(true));
  ASSERT_TRUE(root.exists("/management/.password"));
  EXPECT_EQ(web_test::run("lighttpd -tt -f '" + conf + "' -m " + k_modules + " >/dev/null 2>&1"), 0);
  ASSERT_TRUE(web.restart());
  EXPECT_EQ(Lighttpd::status_of(""), 401);
  EXPECT_EQ(Lighttpd::status_of("admin:wrong"), 401);
  EXPECT_EQ(Lighttpd::status_of("admin:6839"), 200);

  ASSERT_TRUE(WebLogin::createOrUpdatePasswordFile("op", "s3cret"));
  ASSERT_TRUE(web.restart());
  EXPECT_EQ(Lighttpd::status_of("op:s3cret"), 200);
  EXPECT_EQ(Lighttpd::status_of("admin:6839"), 401);
  EXPECT_EQ(Lighttpd::status_of("op:wrong"), 401);

  // Refused user names (a second line, a second field) leave the file as it is.
  const std::string before = root.read("/management/.password");
  for (const char* user : {"a\nroot", "a:b", ""}) {
    EXPECT_FALSE(WebLogin::createOrUpdatePasswordFile(user, "s3cret")) << user;
    EXPECT_EQ(root.read("/management/.password"), before) << user;
  }
  EXPECT_EQ(Lighttpd::status_of("op:s3cret"), 200);

  ASSERT_TRUE(WebLogin::setLoginEnable(false));
  ASSERT_TRUE(web.restart());
  EXPECT_EQ(Lighttpd::status_of(""), 200);
  const std::string err = testing::internal::GetCapturedStderr();

  const std::string cmds = root.read("/cmd.log");
  EXPECT_NE(cmds.find("killall lighttpd"), std::string::npos);
  EXPECT_NE(cmds.find("lighttpd -f " + conf + " -m /usr/lib/lighttpd"), std::string::npos);
  for (const char* secret : {"6839", "s3cret"}) {
    EXPECT_EQ(cmds.find(secret), std::string::npos);
    EXPECT_EQ(err.find(secret), std::string::npos);
  }
  unsetenv("UNIT_CMD_LOG");
  unsetenv("UNIT_CMD_DRY");
}

}  // namespace
