// The strongSwan files that edit_ipsec_conf_file writes: the tunnel file
// against the format string applied by python3, the key file (owner-only),
// strongswan.conf made once, and the values that are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "merid/merid_components.h"
#include "merid_edition/merid_edition.h"
#include "unit_test_support.h"
#include "vpn/ipsec_files.h"
#include "merid_links/merid_vpn.h"
#include "vpn_test_util.h"

using Vpn = merid_vpn::MeridVpn;
using vpn_test::slurp;

namespace {

// The layout as one printf format, applied by python3's % operator (which
// reads "%%" and "%s" as printf does).
const char* const kConfFormat =
    "config setup\\n\\tcharondebug=\\\"ike 2, cfg 2, knl 2, esp 2, dmn 2, mgr 2\\\"\\n\\nconn imx8\\n\\tauto=start\\n"
    "\\tkeyexchange=ikev2\\n\\ttype=tunnel\\n\\tleft=%%defaultroute\\n\\tleftid=%%any\\n\\tleftauth=psk\\n"
    "\\tleftsourceip=%%config\\n\\tleftfirewall=yes\\n\\tright=%s \\n\\trightid=%s\\n\\trightauth=psk\\n"
    "\\trightsubnet=0.0.0.0/0\\n\\tdpddelay=10s\\n\\tdpdtimeout=60s\\n\\tdpdaction=restart\\n";

// Builds the expected text outside the C++ code under test, so a slip in the product's own
// formatting cannot hide in both sides of the comparison. Server and identity travel as argv
// entries, not as script text, so they need no quoting for Python.
std::string python_conf(const unit_test::TempRoot& root, const std::string& server, const std::string& id) {
  const std::string out = root.at("/py_conf");
  // The doubled backslashes in kConfFormat survive C++ as two-character escapes, which Python then
  // decodes inside its own quoted literal. The % operator fills right= with argv[2] and rightid=
  // with argv[3], and turns left=%%defaultroute into left=%defaultroute. newline='' keeps Python
  // from translating the line ends.
  const std::string script = "import sys\nfmt = \"" + std::string(kConfFormat) +
                             "\"\nopen(sys.argv[1], 'w', newline='').write(fmt % (sys.argv[2], sys.argv[3]))\n";
  root.write("/py_conf.py", script);
  vpn_test::run_real({"python3", root.at("/py_conf.py"), out, server, id});
  return slurp(out);
}

// Keeps just the permission bits. A file that cannot be read by stat gives 0, so a missing file
// fails the 0600 and 0644 checks instead of passing unnoticed.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Members are built in order and destroyed in reverse, so the temporary root exists before vpn is
// constructed and outlives it.
class IpsecFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
    setenv("UNIT_CMD_DRY", "1", 1);
    // Creates the /management folder; without it edit_ipsec_conf_file returns -1.
    root.write("/management/.keep", "");
    // Starts at 0 so that a later "1\n" can only come from the code under test.
    root.write("/proc/sys/net/ipv4/ip_forward", "0\n");
  }
  // The environment belongs to the whole process, so these settings would otherwise leak into
  // later tests.
  void TearDown() override {
    unsetenv("UNIT_CMD_LOG");
    unsetenv("UNIT_CMD_DRY");
  }
  unit_test::TempRoot root;
  Vpn vpn{nullptr};
};

TEST_F(IpsecFiles, TunnelFileEqualsTheFormatAppliedByPython) {
  if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 is missing";
  // id is what the caller passes and identity is what must reach the files. A lone "@", a name
  // without a leading "@" and an empty id all become "@vpnserver".
  const struct {
    std::string server, id, identity;
  } rows[] = {{"10.0.0.10", "@vpn.example.net", "@vpn.example.net"},
              {"vpn.example-1.net", "@", "@vpnserver"},
              {"192.168.100.200", "vpnserver", "@vpnserver"},
              {"203.0.113.7", "", "@vpnserver"}};
  for (const auto& r : rows) {
    ASSERT_EQ(vpn.edit_ipsec_conf_file(r.server, r.id, "s3cret key"), 0) << r.server;
    const std::string conf = root.read("/management/ipsec.conf");
    EXPECT_EQ(conf, python_conf(root, r.server, r.identity)) << r.server;
    EXPECT_EQ(std::count(conf.begin(), conf.end(), '\n'), 19);
    EXPECT_EQ(root.read("/management/ipsec.secrets"), r.identity + " : PSK \"s3cret key\"\n");
    std::string local, server;
    // The server is already reported once the files are written, before any tunnel is started.
    vpn.get_vpn_ips(local, server);
    EXPECT_EQ(server, r.server);
  }
  EXPECT_EQ(root.read("/proc/sys/net/ipv4/ip_forward"), "1\n");
  // Writing the files starts nothing.
  EXPECT_EQ(slurp(root.at("/cmd.log")), "");
}

TEST_F(IpsecFiles, KeyFileIsOwnerOnlyAndStrongswanConfIsMadeOnce) {
  ASSERT_EQ(vpn.edit_ipsec_conf_file("10.0.0.10", "@srv", "k1"), 0);
  EXPECT_EQ(mode_of(root.at("/management/ipsec.secrets")), 0600u);
  EXPECT_EQ(mode_of(root.at("/management/ipsec.conf")), 0644u);
  const std::string sw = root.read("/management/strongswan.conf");
  EXPECT_EQ(sw.size(), 345u);
  EXPECT_EQ(sw, vpn::strongswan_conf_text());
  EXPECT_EQ(std::count(sw.begin(), sw.end(), '\n'), 15);
  EXPECT_EQ(sw.substr(0, 50), "# strongswan.conf - strongSwan configuration file\n");
  EXPECT_NE(sw.find("\n        plugins {\n                include strongswan.d/charon/*.conf\n        }\n}\n\n"
                    "include strongswan.d/*.conf\n"),
            std::string::npos);
  // An existing file, with other content, is never rewritten.
  root.write("/management/strongswan.conf", "charon { }\n");
  // An existing strongswan.conf is no error: the call still succeeds and writes the other two
  // files.
  ASSERT_EQ(vpn.edit_ipsec_conf_file("10.0.0.11", "@srv", "k2"), 0);
  EXPECT_EQ(root.read("/management/strongswan.conf"), "charon { }\n");
  EXPECT_EQ(vpn::ensure_strongswan_conf(), 1);
  EXPECT_EQ(root.read("/management/strongswan.conf"), "charon { }\n");
  // A key file that existed with wider rights is replaced by an owner-only one.
  ::chmod(root.at("/management/ipsec.secrets").c_str(), 0644);
  // The chmod to 0644 above matters: rewriting the file in place would keep those wider rights, so
  // this passes only if the mode is set anew.
  ASSERT_EQ(vpn.edit_ipsec_conf_file("10.0.0.11", "@srv", "k3"), 0);
  EXPECT_EQ(mode_of(root.at("/management/ipsec.secrets")), 0600u);
  // No temporary file is left behind.
  EXPECT_FALSE(root.exists("/management/ipsec.secrets.tmp"));
  EXPECT_FALSE(root.exists("/management/ipsec.conf.tmp"));
  // Without a folder to write in: -1.
  unit_test::TempRoot other;
  // The newest TempRoot is the one in effect. It has no /management folder, so the files of the
  // first root are not found and ensure_strongswan_conf gives 0 here, against 1 when the file was
  // present.
  Vpn v2(nullptr);
  EXPECT_EQ(v2.edit_ipsec_conf_file("10.0.0.10", "@srv", "k"), -1);
  EXPECT_EQ(vpn::ensure_strongswan_conf(), 0);
}

TEST_F(IpsecFiles, RefusedValuesWriteNothing) {
  // Puts known content in both files first, so a refused call that truncates or rewrites either
  // one shows up as a difference.
  ASSERT_EQ(vpn.edit_ipsec_conf_file("10.0.0.10", "@good", "old key"), 0);
  const std::string conf = root.read("/management/ipsec.conf"), secrets = root.read("/management/ipsec.secrets");
  // Each row breaks one rule and keeps the other values valid. Strings with an embedded NUL need
  // an explicit length, or the constructor would stop at the NUL: 9 address characters, the NUL
  // and "x" make 11.
  const struct {
    std::string server, id, psk;
  } refused[] = {
      {"1.2.3.4", "@srv", "key"},                        // 7 characters
      {"10.0.0.10", "@srv", ""},                         // no key
      {"", "@srv", "key"},
      {"10.0.0.10\n\tleftupdown=/tmp/x", "@srv", "key"},  // a directive charon would run
      {"10.0.0.10 ", "@srv", "key"},
      {"vpn_server.net", "@srv", "key"},
      {"vpn.example.net;reboot", "@srv", "key"},
      {std::string("10.0.0.10\0x", 11), "@srv", "key"},
      {std::string(254, 'a'), "@srv", "key"},
      {"10.0.0.10", "@srv\n\tauto=add", "key"},
      {"10.0.0.10", "@srv\" : PSK \"x", "key"},
      {"10.0.0.10", "@s rv", "key"},
      {"10.0.0.10", std::string("@vpna\0b", 7), "key"},  // an embedded NUL cuts the identity short
      {"10.0.0.10", "@" + std::string(79, 'a'), "key"},  // 80 bytes: no room for the terminator
      {"10.0.0.10", "@srv", "ab\"cd"},
      {"10.0.0.10", "@srv", "ab\ncd"},
      {"10.0.0.10", "@srv", "ab\rcd"},
      {"10.0.0.10", "@srv", std::string("ab\0cd", 5)},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(vpn.edit_ipsec_conf_file(r.server, r.id, r.psk), -1) << r.server << " " << r.id << " " << r.psk;
    EXPECT_EQ(root.read("/management/ipsec.conf"), conf);
    EXPECT_EQ(root.read("/management/ipsec.secrets"), secrets);
  }
  // Accepted: 9 characters, a host name, the longest identity, any other key
  // bytes, and an identity that is not used (no leading "@").
  const struct {
    // The longest identity is "@" plus 78 letters, 79 bytes, which with the terminator makes 80.
    // The last row shows that an id without a leading "@" is replaced, not checked, so its line
    // break never reaches a file.
    std::string server, id, psk, identity;
  } accepted[] = {
      {"10.0.0.10", "@srv", "x", "@srv"},
      {"vpn-1.example.net", "@a.b_c-d@e", "p@ss w0rd!'$`\\;", "@a.b_c-d@e"},
      {"10.0.0.10", "@" + std::string(78, 'a'), "k", "@" + std::string(78, 'a')},
      {"10.0.0.10", "not used\nat all", "k", "@vpnserver"},
  };
  for (const auto& r : accepted) {
    ASSERT_EQ(vpn.edit_ipsec_conf_file(r.server, r.id, r.psk), 0) << r.server << " " << r.id;
    // The key is written between the quotes unescaped, which is why a double quote or a line break
    // in it has to be refused.
    EXPECT_EQ(root.read("/management/ipsec.secrets"), r.identity + " : PSK \"" + r.psk + "\"\n");
    // The tab and line break around the match make the identity the whole value of the line, not a
    // prefix of a longer one.
    EXPECT_NE(root.read("/management/ipsec.conf").find("\trightid=" + r.identity + "\n"), std::string::npos);
  }
}

TEST(IpsecChecks, ValueRules) {
  EXPECT_TRUE(vpn::ipsec_server_ok("10.0.0.10"));
  EXPECT_TRUE(vpn::ipsec_server_ok("vpn.example.net"));
  EXPECT_FALSE(vpn::ipsec_server_ok("vpn example"));
  EXPECT_FALSE(vpn::ipsec_server_ok(""));
  EXPECT_TRUE(vpn::ipsec_id_ok("@x"));
  // ipsec_id_ok refuses a lone "@", yet edit_ipsec_conf_file accepts it, because ipsec_identity
  // swaps it for the default.
  EXPECT_FALSE(vpn::ipsec_id_ok("@"));
  EXPECT_FALSE(vpn::ipsec_id_ok("x@y"));
  EXPECT_EQ(vpn::ipsec_identity("@"), "@vpnserver");
  EXPECT_EQ(vpn::ipsec_identity("vpnserver"), "@vpnserver");
  EXPECT_EQ(vpn::ipsec_identity("@vpn"), "@vpn");
}

}  // namespace

namespace {

// The unit's component list builds this manager for the facade.
TEST(VpnComponent, TheUnitsListBuildsIt) {
  const merid_components_t c = merid_default_components();
  ASSERT_TRUE(c.vpn);
  // The list holds a factory whose result the caller owns, hence the unique_ptr. It returns the
  // global base type, so the cast below is what proves which class was built.
  std::unique_ptr<::MeridVpn> v(c.vpn(nullptr));
  EXPECT_NE(dynamic_cast<merid_vpn::MeridVpn*>(v.get()), nullptr);
  EXPECT_EQ(v->vpn_state.load(), merid_vpn::VPN_STATE_DISABLE);
}

}  // namespace
