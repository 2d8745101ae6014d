// Network records: per-interface defaults and group names, the interface
// without a group, the interface Write() order, the scrambled radio password
// and the discovery record kept outside the slots.
#include "records_fixture.h"

#include "aux_utils.h"

namespace {

using rec_test::member_names;
using rec_test::stderr_of;
using rec_test::Unit;

// A byte that cannot stand at position `pos` of a scrambled text.
char unscramblable_at(size_t pos) {
  // The search starts at 1 because a zero byte would end the text passed through c_str(), and only
  // the prefix would be judged. The lowest byte that qualifies is returned.
  for (int c = 1; c < 256; ++c) {
    std::string s(pos, 'A');
    s.push_back(static_cast<char>(c));
    // The prefix of 'A' bytes has to pass by itself, so a refusal of the longer text can be blamed
    // on the byte at `pos`. For pos 3 this compares "AAA" with "AAA" plus c.
    if (can_scramble_string(s.substr(0, pos).c_str()) && !can_scramble_string(s.c_str())) return static_cast<char>(c);
  }
  // Zero means that no byte qualified. Callers assert against it before they build a text with the
  // result.
  return 0;
}

}  // namespace

TEST(cfg_records_network, InterfacesWithoutGroupKeepTheirBuiltInAddressing) {
  struct Want {
    // A negative type marks a row whose type is not compared.
    int type, enabled;
    const char *ip, *subnet, *gateway, *range_min, *range_max;
  };
  const Want want[] = {
      {0, 1, "192.168.0.30", "192.168.0.0", "192.168.0.1", "192.168.0.31", "192.168.0.200"},
      {1, 0, "192.168.1.30", "192.168.1.0", "192.168.1.1", "192.168.1.31", "192.168.1.200"},
      {1, 0, "192.168.2.30", "192.168.2.0", "192.168.2.1", "192.168.2.31", "192.168.2.200"},
      {1, 0, "192.168.3.30", "192.168.3.0", "192.168.3.1", "192.168.3.31", "192.168.3.200"},
      {-1, 0, "", "", "", "", ""},  // fifth: no type of its own
  };
  // The file has a qbrx group but no net_interface group, so each value compared below has to come
  // from the record's own defaults.
  Unit u("qbrx = { mtu_params = { mtu = 1400; }; };");
  for (int i = 0; i < 5; ++i) {
    const networking_interface* n = u.at<networking_interface>(SLOT_networking_interface + i);
    // at() reports a null record but still returns it, so the loop has to stop here before the
    // pointer is used.
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->index, i);
    if (want[i].type >= 0) {
      EXPECT_EQ(n->type, want[i].type) << i;
    }
    EXPECT_EQ(n->is_enabled, want[i].enabled) << i;
    EXPECT_EQ(n->mode, 1) << i;
    EXPECT_EQ(n->mask, "255.255.255.0") << i;
    EXPECT_EQ(n->ip, want[i].ip) << i;
    EXPECT_EQ(n->subnet, want[i].subnet) << i;
    EXPECT_EQ(n->gateway, want[i].gateway) << i;
    EXPECT_EQ(n->range_min, want[i].range_min) << i;
    EXPECT_EQ(n->range_max, want[i].range_max) << i;
    EXPECT_EQ(n->mac, "");
  }
}

TEST(cfg_records_network, InterfaceGroupsAndWriteOrder) {
  // net_2 gives just four keys, which lets the test see given values and defaults mixed in one
  // record.
  Unit u(R"(qbrx = { net_interface = { net_2 = { type = 0; mode = 129; ip = "10.0.0.5"; gateway = "10.0.0.1"; };
                                       net_4 = { ip = "never"; }; }; };)");
  networking_interface* n2 = u.at<networking_interface>(SLOT_networking_interface + 2);
  EXPECT_EQ(n2->type, 0);
  EXPECT_EQ(n2->mode, 129);  // stored as given; users apply the checks
  EXPECT_EQ(n2->ip, "10.0.0.5");
  EXPECT_EQ(n2->subnet, "192.168.2.0");  // not in the file
  // No instance is bound to "net_4": the fifth has no group name at all.
  EXPECT_EQ(u.at<networking_interface>(SLOT_networking_interface + 4)->ip, "");

  // net_1 has no group in the file, so this Write() has to create it and fill in all nine keys
  // from the defaults. The MAC is set to a recognisable text so that it can be searched for
  // afterwards.
  networking_interface* n1 = u.at<networking_interface>(SLOT_networking_interface + 1);
  n1->mac = "00:11:22:33:44:55";
  ASSERT_EQ(n1->Write(), 0);
  auto doc = u.read_back();
  const std::vector<std::string> order = {"type",    "is_enabled", "mode",      "ip",       "mask",
                                          "gateway", "subnet",     "range_min", "range_max"};
  // Comparing the whole list catches an extra or missing key as well as a wrong order.
  EXPECT_EQ(member_names(doc->lookup("qbrx.net_interface.net_1")), order);
  EXPECT_EQ(std::string(doc->lookup("qbrx.net_interface.net_1.gateway").c_str()), "192.168.1.1");
  EXPECT_EQ(u.main_text().find("00:11:22:33:44:55"), std::string::npos);  // the MAC is never stored
}

TEST(cfg_records_network, FifthInterfaceWriteFailsAndLeavesTheFile) {
  Unit u("qbrx = { web_setup = { mode = 3; }; };");
  // A successful write comes first, so `before` is text that the record code produced itself and
  // the comparison at the end is not upset by the layout of the hand-written input.
  ASSERT_EQ(u.at<web_setup>(SLOT_web_setup)->Write(), 0);
  const std::string before = u.main_text();
  networking_interface* n4 = u.at<networking_interface>(SLOT_networking_interface + 4);
  n4->ip = "10.9.9.9";
  int rc = 0;
  // stderr_of() returns just the captured text, so the result of Write() leaves the lambda through
  // rc.
  const std::string err = stderr_of([&] { rc = n4->Write(); });
  EXPECT_EQ(rc, -1);
  EXPECT_NE(err.find("Error write to config file."), std::string::npos) << err;
  EXPECT_EQ(u.main_text(), before);
}

TEST(cfg_records_network, RadioPasswordIsScrambledInTheFile) {
  struct Case {
    const char* file;
    const char* want;
  };
  // An absent group and an absent key differ: without the group the record keeps "plonk", but a
  // group that lacks a usable "pass" clears it to an empty text.
  const Case reads[] = {
      {"qbrx = { };", "plonk"},                                      // no group: default
      {R"(qbrx = { microhard_lan = { user = "u"; }; };)", ""},       // group without "pass": empty
      {R"(qbrx = { microhard_lan = { pass = 5; }; };)", ""},         // not a text: empty
  };
  for (const Case& k : reads) {
    Unit u(k.file);
    EXPECT_EQ(u.at<microhard_lan>(SLOT_microhard_lan)->pass, k.want) << k.file;
  }

  // The longest password the file holds, built of bytes that scramble.
  std::string longest;
  // Whether a byte scrambles can depend on its position, so the text grows one byte at a time and
  // 'q' gives way to 'r' where it is refused. The swap keeps the length, so the loop ends at
  // exactly 255 bytes.
  while (longest.size() < 255) {
    longest.push_back('q');
    if (!can_scramble_string(longest.c_str())) longest.back() = 'r';
  }
  // "plonk" is also the default, which shows that a password equal to the default is scrambled
  // like the others.
  const std::string passwords[] = {"s3cret!", "plonk", "a", longest};
  for (const std::string& pw : passwords) {
    // A new unit for each password starts from an empty file, so no earlier stored value can
    // satisfy the checks.
    Unit u;
    microhard_lan* m = u.at<microhard_lan>(SLOT_microhard_lan);
    m->mux = 3;
    m->user = "root";
    m->pass = pw;
    ASSERT_EQ(m->Write(), 0) << pw;
    auto doc = u.read_back();
    const std::string stored = doc->lookup("qbrx.microhard_lan.pass").c_str();
    // The stored text is copied up to its first zero byte, so equal sizes also show that
    // scrambling put no terminator inside it.
    EXPECT_EQ(stored.size(), pw.size());
    EXPECT_NE(stored, pw);
    // A very short password can occur in the file by chance: "a" is already part of the key name
    // "pass".
    if (pw.size() > 3) {
      EXPECT_EQ(u.main_text().find(pw), std::string::npos) << "clear password in the file";
    }
    EXPECT_EQ(member_names(doc->lookup("qbrx.microhard_lan")),
              (std::vector<std::string>{"mux", "microhard_ip", "user", "pass"}));
    // start() replaces the holder, so the record is fetched from the new one instead of being used
    // through m.
    u.start();
    EXPECT_EQ(u.at<microhard_lan>(SLOT_microhard_lan)->pass, pw);
    EXPECT_EQ(u.at<microhard_lan>(SLOT_microhard_lan)->user, "root");
  }
}

TEST(cfg_records_network, PasswordThatCannotBeStoredFailsTheWrite) {
  // Position 3 matches the three letters "abc" put before the byte below. The byte was found
  // behind "AAA", so the test relies on the refusal depending on position and not on the preceding
  // letters.
  const char bad = unscramblable_at(3);
  ASSERT_NE(bad, 0);
  // 256 bytes that would all scramble: too long for the stored form.
  std::string too_long;
  // This is the same construction as for the longest password, but one byte longer: 255 can be
  // stored and 256 cannot.
  while (too_long.size() < 256) {
    too_long.push_back('q');
    if (!can_scramble_string(too_long.c_str())) too_long.back() = 'r';
  }
  const std::string unstorable[] = {std::string("abc") + bad + "def", too_long};
  for (const std::string& pw : unstorable) {
    Unit u;
    ASSERT_EQ(u.at<web_setup>(SLOT_web_setup)->Write(), 0);
    const std::string before = u.main_text();
    microhard_lan* m = u.at<microhard_lan>(SLOT_microhard_lan);
    m->pass = pw;
    // A second changed field makes a partial store visible, since the user name could be written
    // even though the password is refused.
    m->user = "changed";
    int rc = 0;
    const std::string err = stderr_of([&] { rc = m->Write(); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("Error write to config file."), std::string::npos);
    EXPECT_EQ(err.find(pw), std::string::npos) << "password in a message";
    EXPECT_EQ(u.main_text(), before);
    // The document in memory is checked besides the file, because a group left behind there could
    // reach the file with a later write of another record.
    EXPECT_FALSE(u.cfg->doc(DOC_MAIN).exists("qbrx.microhard_lan"));  // nothing half stored
  }
}

TEST(cfg_records_network, StoredPasswordWithABadByteKeepsThePartBeforeIt) {
  char scrambled[8] = "ab";
  // The buffer is scrambled in place, and its contents are used below as the valid start of the
  // stored password.
  ASSERT_EQ(encrypt_string(scrambled), 0);
  // A byte that unscrambles to the end of the text, at position 2.
  const char bad = unscramblable_at(2);
  ASSERT_NE(bad, 0);
  Unit u;
  {
    // libconfig writes the file directly because the record's own Write() refuses a password with
    // such a byte.
    libconfig::Config d;
    libconfig::Setting& g = d.getRoot().add("qbrx", libconfig::Setting::TypeGroup).add("microhard_lan",
                                                                                      libconfig::Setting::TypeGroup);
    // The bad byte lands at index 2, right after the two scrambled letters. The trailing "zz" has
    // to vanish on reading.
    g.add("pass", libconfig::Setting::TypeString) = std::string(scrambled) + bad + "zz";
    d.writeFile(u.root.at(rec_test::k_main).c_str());
  }
  // The holder made by the constructor has read an empty file, so a new start is needed to see
  // this one.
  u.start();
  EXPECT_EQ(u.at<microhard_lan>(SLOT_microhard_lan)->pass, "ab");
}

TEST(cfg_records_network, DiscoveryRecordLivesOutsideTheSlots) {
  // The key is spelled "main_intarface" in the file, and the name check below depends on that
  // spelling.
  Unit u("qbrx = { discovery_mode = { mode = 0; }; main_intarface = { name = \"eth1\"; }; };");
  auto* d = dynamic_cast<discovery_boards_mode_cfg*>(u.cfg->discovery_mode);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->mode, 0);
  EXPECT_EQ(u.at<main_interface_name>(SLOT_main_interface_name)->name, "eth1");
  // The cast gives null for an empty slot too, so the loop needs no separate test for slots
  // without a record.
  for (int s = 0; s < QBXR_SLOT_COUNT; ++s) EXPECT_EQ(dynamic_cast<discovery_boards_mode_cfg*>(u.cfg->slots[s]), nullptr);
  d->mode = 2;
  ASSERT_EQ(d->Write(), 0);
  EXPECT_EQ(static_cast<int>(u.read_back()->lookup("qbrx.discovery_mode.mode")), 2);
}
