// The readers of "ipsec status", OpenVPN's log and "ip route": the summary
// tests, the address line (with "Bypass LAN" lines skipped), and every reader
// against std::regex with the expressions the tunnel reports are known by.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "vpn/vpn_parse.h"

using namespace vpn;

namespace {

// Captures two dotted quads without their prefix lengths. Each needs a /digits part, with white
// space on both sides of ===. The expression is not anchored and does not limit an octet to 255,
// so a search may start inside a longer run of digits.
const char* const kIpsecExpr = R"((\d{1,3}(?:\.\d{1,3}){3})/\d+\s+===\s+(\d{1,3}(?:\.\d{1,3}){3})/\d+)";

// What the expressions give: the first line without "Bypass LAN" that
// matches (ipsec), the first match of the text (OpenVPN).
bool regex_ipsec(const std::string& text, std::string& a, std::string& b) {
  // Static, so the expression is compiled once and not again for each of the thousands of random
  // texts.
  static const std::regex re(kIpsecExpr, std::regex::ECMAScript);
  // Cleared first, so that a text without a match leaves both strings empty, which the tests
  // compare with the reader's output.
  a.clear(), b.clear();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Bypass LAN") != std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, re)) return a = m[1], b = m[2], true;
  }
  return false;
}
// Searches the whole text at once, unlike regex_ipsec. Group 1 of expr is the result, and out is
// empty when nothing matches.
bool regex_first(const std::string& text, const char* expr, std::string& out) {
  const std::regex re(expr, std::regex::ECMAScript);
  std::smatch m;
  out.clear();
  if (!std::regex_search(text, m, re)) return false;
  return out = m[1], true;
}

// Output of "ipsec status" with a tunnel up and the LAN bypass policies.
const char* const kUpWithBypass =
    "Shunted Connections:\n"
    "  Bypass LAN 192.168.1.0/24:  192.168.1.0/24 === 192.168.1.0/24 PASS\n"
    "  Bypass LAN 10.10.10.0/24:  10.10.10.0/24 === 10.10.10.0/24 PASS\n"
    "Security Associations (1 up, 0 connecting):\n"
    "        imx8[1]: ESTABLISHED 5 seconds ago, 100.64.0.2[%any]...203.0.113.7[@vpnserver]\n"
    "        imx8{1}:  INSTALLED, TUNNEL, reqid 1, ESP in UDP SPIs: c1f8e6b9_i 0e0f6d0a_o\n"
    "        imx8{1}:   10.10.10.1/32 === 0.0.0.0/0\n";

// The third row holds both "1 up," and "1 connecting" and must give UP, so up wins over
// connecting. Only an empty text is NO_OUTPUT; a lone newline is already UNKNOWN.
TEST(VpnParse, IpsecSummaryIsAPlainTextSearchInThisOrder) {
  const struct {
    const char* text;
    IpsecSummary want;
  } rows[] = {
      {"", IpsecSummary::NO_OUTPUT},
      {kUpWithBypass, IpsecSummary::UP},
      {"Security Associations (1 up, 1 connecting):\n", IpsecSummary::UP},
      {"Security Associations (0 up, 1 connecting):\n", IpsecSummary::CONNECTING},
      {"Security Associations (0 up, 0 connecting):\n", IpsecSummary::DOWN},
      {"Security Associations (2 up, 0 connecting):\n", IpsecSummary::UNKNOWN},  // two tunnels up
      {"Security Associations (11 up, 0 connecting):\n", IpsecSummary::UP},     // the text search sees "1 up,"
      {"connecting to charon's ipsec.sock failed\n", IpsecSummary::UNKNOWN},
      {"\n", IpsecSummary::UNKNOWN},
  };
  for (const auto& r : rows) EXPECT_EQ(ipsec_summary(r.text), r.want) << r.text;
}

// Each row is checked against hand-written addresses and against regex_ipsec, so the expression
// itself is tested too before the random test relies on it. An empty local means that no match is
// expected.
TEST(VpnParse, IpsecAddressLine) {
  const struct {
    std::string text, local, subnet;
  } rows[] = {
      {kUpWithBypass, "10.10.10.1", "0.0.0.0"},
      {"a\n  Bypass LAN 10.1.1.0/24:  10.1.1.0/24 === 10.1.1.0/24 PASS\n", "", ""},
      {"x{1}: 10.0.0.2/32 === 172.16.0.0/12\n", "10.0.0.2", "172.16.0.0"},
      {"x 10.0.0.2/32\t===\t10.9.0.0/16 y\n", "10.0.0.2", "10.9.0.0"},
      {"x 1234.0.0.2/32 === 10.9.0.0/16\n", "234.0.0.2", "10.9.0.0"},  // a longer run: the match starts later
      {"x 10.0.0.2/32 ==== 10.9.0.0/16\n", "", ""},
      {"x 10.0.0.2/32===10.9.0.0/16\n", "", ""},
      {"x 10.0.0.2 === 10.9.0.0/16\n", "", ""},
      {"x 10.0.0.2/32 === 10.9.0.0\n", "", ""},
      {"x 10.0.0.2/32 ===\n 10.9.0.0/16\n", "", ""},  // not across lines
      {"first 1.1.1.1/32 === 2.2.2.2/8 then 3.3.3.3/32 === 4.4.4.4/8\n", "1.1.1.1", "2.2.2.2"},
      {"no newline 5.5.5.5/1 === 6.6.6.6/2", "5.5.5.5", "6.6.6.6"},
  };
  for (const auto& r : rows) {
    std::string a, b, ra, rb;
    EXPECT_EQ(extract_ipsec_ip_and_subnet(r.text, a, b), !r.local.empty()) << r.text;
    EXPECT_EQ(a, r.local) << r.text;
    EXPECT_EQ(b, r.subnet) << r.text;
    regex_ipsec(r.text, ra, rb);
    EXPECT_EQ(a, ra) << r.text;
    EXPECT_EQ(b, rb) << r.text;
  }
}

TEST(VpnParse, OpenVpnLogAndRoutes) {
  const std::string log =
      "2026-12-15 10:00:01 OpenVPN 2.6.3 x86_64-pc-linux-gnu\n"
      "2026-12-15 10:00:02 net_route_v4_add: 203.0.113.7/32 via 192.168.1.1 dev [NULL] table 0 metric -1\n"
      "2026-12-15 10:00:03 PUSH: Received control message: 'PUSH_REPLY,route 10.8.0.1,topology net30,ping 10,"
      "ping-restart 120,ifconfig 10.8.0.6 10.8.0.5,peer-id 0,cipher AES-256-GCM'\n"
      "2026-12-15 10:00:03 route 10.9.9.9 later\n";
  std::string server;
  EXPECT_TRUE(extract_ovpn_server_ip(log, server));
  EXPECT_EQ(server, "10.8.0.1");
  EXPECT_FALSE(extract_ovpn_server_ip("route add 10.8.0.1\nroute 10.8.0\n", server));
  EXPECT_EQ(server, "");
  const std::string routes =
      "default via 192.168.1.1 dev eth0 proto static\n"
      "10.8.0.1 via 10.8.0.5 dev tun0\n"
      "10.8.0.5 dev tun0 proto kernel scope link src 10.8.0.6\n"
      "192.168.1.0/24 dev eth0 proto kernel scope link src 192.168.1.20\n";
  const std::string tun = filter_tun_src_lines(routes);
  EXPECT_EQ(tun, "10.8.0.5 dev tun0 proto kernel scope link src 10.8.0.6\n");
  std::string client;
  EXPECT_TRUE(extract_ovpn_client_ip(tun, client));
  EXPECT_EQ(client, "10.8.0.6");
  EXPECT_FALSE(extract_ovpn_client_ip(filter_tun_src_lines("192.168.1.0/24 dev eth0 src 192.168.1.20\n"), client));
  EXPECT_EQ(client, "");
}

// Every reader equals the regular expression on short random texts made of
// the characters that matter.
TEST(VpnParse, ReadersEqualTheExpressionsOnRandomText) {
  // A fixed seed and plain remainders, with no library distribution, give the same texts on every
  // run, so a failure can be repeated.
  std::mt19937 rng(4711);
  const std::string alphabet = "0123456789.//=== \t\nsrc route Bypass LAN1";
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 60);
    for (int k = 0; k < n; ++k) t += alphabet[rng() % alphabet.size()];
    // Purely random text would hardly ever match, so two thirds of the texts start with most of a
    // match. After "route 1.2.3." a single digit completes the address, and 11 of the alphabet's
    // 40 characters are digits. The remaining third stays fully random.
    if (i % 3 == 0) t = "x 1.2.3.4/5 === " + t;
    if (i % 3 == 1) t = "route 1.2.3." + t;
    std::string a, b, ra, rb;
    extract_ipsec_ip_and_subnet(t, a, b);
    regex_ipsec(t, ra, rb);
    ASSERT_EQ(a, ra) << t;
    ASSERT_EQ(b, rb) << t;
    // a still holds the IPsec result, so this also checks that the reader overwrites or clears old
    // content.
    extract_ovpn_server_ip(t, a);
    regex_first(t, R"(route (\d+\.\d+\.\d+\.\d+))", ra);
    ASSERT_EQ(a, ra) << t;
    extract_ovpn_client_ip(t, a);
    regex_first(t, R"(src ([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+))", ra);
    ASSERT_EQ(a, ra) << t;
  }
}

// A status of megabytes on one line: the readers do not recurse per character.
TEST(VpnParse, LongLines) {
  // About four million digits without a dot: the left side never becomes an address, so the reader
  // must get through the whole run and report no match. regex_ipsec is left out because std::regex
  // may recurse per character and exhaust the stack.
  std::string t(4 << 20, '1');
  t += "/32 === 1.1.1.1/1";
  std::string a, b;
  EXPECT_FALSE(extract_ipsec_ip_and_subnet(t, a, b));
  // The opposite case: the match lies at the very end, after four million blanks, and must still
  // be found.
  t = std::string(4 << 20, ' ') + "10.0.0.2/32 === 10.0.0.0/8";
  EXPECT_TRUE(extract_ipsec_ip_and_subnet(t, a, b));
  EXPECT_EQ(a, "10.0.0.2");
}

}  // namespace
