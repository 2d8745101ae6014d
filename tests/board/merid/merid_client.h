// The tests that ask the Merid command server through the independent python3
// client (merid_client.py, path in MERID_CLIENT): the client's calls and the
// fixture that serves a test's MeridManager on the real port 8899 inside the
// test's private network namespace, with the command runner only recording.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_command/merid_msg_manager.h"
#include "merid_test_util.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace merid_test {

// Sends each request as one datagram and waits up to `timeout` seconds for
// its answer. One line per request: "NOANSWER", or the answer text, a tab and
// the element types of "data".
inline std::vector<std::string> merid_ask(const std::vector<std::string>& requests, double timeout) {
  std::string cmd = "python3 " MERID_CLIENT " --timeout " + std::to_string(timeout);
  for (const auto& r : requests) {
    std::string q = "'";
    for (char ch : r) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    cmd += " " + q + "'";
  }
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return lines_of(out);
}

// The answer text of one request without the type column ("" when the client
// printed nothing).
inline std::string merid_one(const std::string& request, double timeout) {
  auto l = merid_ask({request}, timeout);
  if (l.empty()) return "";
  return l[0].substr(0, l[0].find('\t'));
}

// Set-up: skips without a private network namespace or python3; commands are
// logged to root's "/cmd.log" and not run. A derived SetUp calls this one
// first and returns when IsSkipped(), builds `mgr`, then serve(). Tear-down:
// the server stops first, then release() frees what the derived fixture made,
// then the runner's settings go.
class MeridClientTest : public ::testing::Test {
 protected:
  explicit MeridClientTest(double timeout) : timeout_(timeout) {}

  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 is missing";
    setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
    setenv("UNIT_CMD_DRY", "1", 1);
    root.write("/management/.keep", "");
  }
  void TearDown() override {
    if (server) server->stop();
    server.reset();
    release();
    unsetenv("UNIT_CMD_LOG");
    unsetenv("UNIT_CMD_DRY");
  }
  virtual void release() {}

  // The command server for `mgr`, listening once this returns.
  void serve() {
    server = std::make_unique<MeridCommandServer>(&mgr);
    server->start();
    ASSERT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(MERID_CMD_PORT); }));
  }

  std::vector<std::string> ask(const std::vector<std::string>& requests) { return merid_ask(requests, timeout_); }
  std::vector<std::string> ask(const std::vector<std::string>& requests, double timeout) {
    return merid_ask(requests, timeout);
  }
  std::string one(const std::string& request) { return merid_one(request, timeout_); }
  std::string one(const std::string& request, double timeout) { return merid_one(request, timeout); }

  template <class T>
  T* grp(const std::string& name) {
    CfgItem* it = nullptr;
    if (mgr.m_cfg->getCFGGroupPTR(name, it) != 0) return nullptr;
    return dynamic_cast<T*>(it);
  }

  unit_test::TempRoot root;
  MeridManager mgr;
  std::unique_ptr<MeridCommandServer> server;

 private:
  double timeout_;
};

}  // namespace merid_test
