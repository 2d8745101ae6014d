// The network and connectivity commands of the Merid command server on its
// real port 8899 in this test's private network namespace, asked by the
// independent python3 client (merid_client.py), answered through the facade
// over a real settings store and doubles of the modem, Wi-Fi and VPN.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "merid/merid_components.h"
#include "merid_edition/merid_edition.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_command/merid_msg_manager.h"
#include "merid_client.h"
#include "merid_doubles.h"
#include "merid_files/merid_files_manager.h"
#include "merid_test_util.h"
#include "cfg_records.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"
#include "unit_wait.h"

using namespace merid_test;
using unit_test::wait_until;

namespace {

// Checks the commands end to end: a test sends JSON text, compares the whole answer, then looks at
// what the command left behind in the settings groups, the doubles' journal, the user log or the
// files under the temporary root. The fixture puts the manager together by hand and starts serving
// last, so requests meet a finished manager; release() takes it apart and puts the global hooks
// back. An answer is the requested data, 187 with the command id as an acknowledgement, 204 with
// the id as a refusal, or NOANSWER when nothing arrives in time.
int pyrrin() { return MERID_APP_ID_PYRRIN; }

// The band setters leave a line in the journal and succeed; the getters return canned data. The
// two sides are not joined: bands given to setEnabledBandsList do not show up in getSelectedBands
// until a test fills the field itself.
struct CmdModem : MeridModem {
  int setEnabledBandsList(const std::vector<int>& b) override {
    std::string s = "bands";
    for (int x : b) s += " " + std::to_string(x);
    // The comma operator runs note() for the journal entry and then returns 0. Bands 3, 7 and 20
    // give the entry "bands 3 7 20".
    return note(s), 0;
  }
  int setBands(int a, int b) override { return note("setBands " + std::to_string(a) + " " + std::to_string(b)), 0; }
  int getSelectedBands(std::vector<int>& b) override { return b = selected, 0; }
  int getBandsList(std::vector<band_params_t>& out) override {
    band_params_t b;
    b.index = 20;
    b.column = 1;
    std::snprintf(b.name, sizeof b.name, "B20");
    out = {b};
    return 0;
  }
  std::vector<int> selected;
};
// These overrides write nothing to the journal, so they add no entries to the event lists that
// tests compare. The list answered is whatever the test last put into nets.
struct CmdWiFi : MeridWiFi {
  int enable(int) override { return 0; }
  int start() override { return 0; }
  int stop() override { return 0; }
  int getWiFiNetworksList(std::vector<wifi_net_t>& l) override { return l = nets, 0; }
  std::vector<wifi_net_t> nets;
};
// Notes only the second argument, so a command with an empty user name leaves the entry "ipsec "
// with nothing after the space.
struct CmdVpn : MeridVpn {
  int edit_ipsec_conf_file(const std::string&, const std::string& u, const std::string&) override {
    return note("ipsec " + u), 0;
  }
};

class NetCommands : public MeridClientTest {
 protected:
  NetCommands() : MeridClientTest(1.0) {}
  void SetUp() override {
    MeridClientTest::SetUp();
    // A skip in the base SetUp only leaves that function, so it is checked again here before
    // anything is built.
    if (IsSkipped()) return;
    // Gives the temporary root an "/etc" directory, which command 79 needs for its ".s3cfg".
    root.write("/etc/.keep", "");
    merid_cfg_set_app_id_provider(pyrrin);
    // Keeps what read_cfg() prints out of the test output; the captured text is dropped.
    testing::internal::CaptureStderr();
    qcfg = std::make_unique<qbxr_cfg>();
    qcfg->read_cfg();
    testing::internal::GetCapturedStderr();
    // A borrowed pointer: qcfg stays the owner, and release() clears the global before the fixture
    // destroys qcfg.
    ex_qbrx_cfg = qcfg.get();
    qcfg->at<app_in_board>(SLOT_app_in_board)->app = MERID_APP_ID_PYRRIN;
    // The journal is shared by the whole process, and Bands compares its complete contents, so it
    // has to start empty.
    Journal::get().clear();
    mgr.m_app_id = MERID_APP_ID_PYRRIN;
    mgr.m_cfg = new MeridCFG();
    mgr.m_cfg->load();
    mgr.m_log = new MeridLog();
    mgr.m_log->init();
    modem = new CmdModem;
    mgr.m_modem = modem;
    wifi = new CmdWiFi;
    mgr.m_wifi = wifi;
    // Starts from an empty set of components and fills in only the VPN factory. This is in place
    // before the facade is built and initialised below.
    merid_components() = merid_components_t{};
    merid_components().vpn = [](MeridManager*) -> MeridVpn* { return new CmdVpn; };
    mgr.m_imp = new MeridImp(&mgr);
    mgr.m_files = merid_new_files(&mgr);  // the real catalogue: command 79 writes "/etc/.s3cfg"
    mgr.m_imp->init();
    serve();
  }
  void release() override {
    // The facade goes first, because the objects deleted after it are the ones it was built over.
    // Pointers are nulled so that nothing finds a deleted object through the manager.
    delete mgr.m_imp;
    mgr.m_imp = nullptr;
    delete mgr.m_files;
    mgr.m_files = nullptr;
    ex_qbrx_cfg = nullptr;
    delete mgr.m_wifi;
    mgr.m_wifi = nullptr;
    delete mgr.m_modem;
    mgr.m_modem = nullptr;
    delete mgr.m_log;
    mgr.m_log = nullptr;
    delete mgr.m_cfg;
    mgr.m_cfg = nullptr;
    // The component table and the application id provider are global, so they are put back for
    // whatever test runs next in this process.
    merid_components() = merid_default_components();
    merid_cfg_set_app_id_provider(nullptr);
  }

  std::string user_log() const { return user_log_text(root.at("/management/log")); }

  std::unique_ptr<qbxr_cfg> qcfg;
  CmdModem* modem = nullptr;
  CmdWiFi* wifi = nullptr;
};

TEST_F(NetCommands, DroppedFirstCharacters) {
  // "xadmin" is stored as "admin", while the empty password has no character to drop and stays
  // empty.
  EXPECT_EQ(one(R"({"id":54,"len":5,"data":[1,8554,1,"xadmin",""]})"), R"({"id":54,"len":3,"data":[187,54,0]})");
  EXPECT_EQ(grp<rtspParamsCfg>("rtsp")->user, "admin");
  EXPECT_EQ(grp<rtspParamsCfg>("rtsp")->pass, "");
  EXPECT_EQ(one(R"({"id":55,"len":0})"), R"({"id":55,"len":5,"data":[1,8554,1,"admin",""]})");
  EXPECT_EQ(one(R"({"id":36,"len":6,"data":[1,"203.0.113.9","","xpw",1,5]})"), R"({"id":36,"len":3,"data":[187,36,0]})");
  EXPECT_EQ(grp<vpnSetupCfg>("vpnsetup")->username, "");
  EXPECT_EQ(grp<vpnSetupCfg>("vpnsetup")->password, "pw");
  // The journal entry shows that command 36 rewrote the IPsec configuration exactly once, besides
  // storing the group.
  EXPECT_EQ(Journal::get().count("ipsec "), 1);
  EXPECT_EQ(one(R"({"id":37,"len":0})"), R"({"id":37,"len":6,"data":[1,"203.0.113.9","","pw",1,5]})");
  // 79: the marked strings lose their first character; 80 never carries the secrets.
  EXPECT_EQ(one(R"({"id":79,"len":16,"data":["_https://s3.example","_AKID","_SECRETKEY","_bucket","10.1.1.1",5672,)"
                R"("/vh","_user","_amqppw","_notif","_data","topic","vid.rk","loc.rk","loc2.rk",42]})"),
            R"({"id":79,"len":3,"data":[187,79,0]})");
  auto* s3 = grp<s3SetupCfg>("s3setup");
  EXPECT_EQ(s3->url, "https://s3.example");
  EXPECT_EQ(s3->secret_key, "SECRETKEY");
  EXPECT_EQ(s3->password, "amqppw");
  EXPECT_EQ(s3->ip, "10.1.1.1");
  EXPECT_EQ(s3->vhost, "/vh");
  // The object-store tool's configuration, owner-only.
  EXPECT_EQ(root.read("/etc/.s3cfg"),
            "[default]\naccess_key = AKID\nsecret_key = SECRETKEY\nhost_base = https://s3.example:9000\n"
            "host_bucket =https://s3.example:9000 /%(bucket)s\nuse_https = False\nsignature_v2 = True\n");
  struct stat st;
  ASSERT_EQ(::stat(root.at("/etc/.s3cfg").c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Sixteen values went in and fourteen come back: the secret key and the broker password are left
  // out.
  const std::string got = one(R"({"id":80,"len":0})");
  EXPECT_EQ(got, R"({"id":80,"len":14,"data":["https://s3.example","AKID","bucket","10.1.1.1",5672,"/vh","user",)"
                 R"("notif","data","topic","vid.rk","loc.rk","loc2.rk",42]})");
  EXPECT_EQ(got.find("SECRETKEY"), std::string::npos);
  EXPECT_EQ(got.find("amqppw"), std::string::npos);
  // The tool's file cannot be replaced: still stored and acknowledged, and the
  // user log says that the settings did not take.
  EXPECT_EQ(user_log().find("not applied"), std::string::npos);
  // A directory in the file's place makes the write fail whatever the user's rights, since a
  // directory can be neither opened for writing nor replaced by a file.
  ASSERT_EQ(::unlink(root.at("/etc/.s3cfg").c_str()), 0);
  ASSERT_EQ(::mkdir(root.at("/etc/.s3cfg").c_str(), 0700), 0);
  EXPECT_EQ(one(R"({"id":79,"len":16,"data":["_https://s3.other","_AKID2","_SECRET2","_bucket","10.1.1.1",5672,)"
                R"("/vh","_user","_amqppw","_notif","_data","topic","vid.rk","loc.rk","loc2.rk",42]})"),
            R"({"id":79,"len":3,"data":[187,79,0]})");
  EXPECT_EQ(grp<s3SetupCfg>("s3setup")->url, "https://s3.other");
  EXPECT_NE(user_log().find("[error] Object store settings stored but not applied"), std::string::npos) << user_log();
}

TEST_F(NetCommands, Bands) {
  // Capturing works here because the server runs inside the test process, so its diagnostics go to
  // this stderr.
  testing::internal::CaptureStderr();
  // The "x" in the band list is not a number and is passed over: three bands remain, as the
  // size(3) in the diagnostics and the journal entry confirm.
  EXPECT_EQ(one(R"({"id":77,"len":3,"data":[1,0,[3,7,"x",20]]})"), R"({"id":77,"len":3,"data":[187,77,0]})");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("size(3)is_select(1)auto_fallback(0)"), std::string::npos) << err;
  // The comparison covers the whole journal, so it also fixes the order: the band list goes to the
  // modem before the selection mode.
  EXPECT_EQ(Journal::get().events(), (std::vector<std::string>{"bands 3 7 20", "setBands 1 0"}));
  EXPECT_EQ(grp<cellularCfg>("cellular")->is_select_bands, 1);
  // An object where an array is expected gets no answer at all. The wait is short because the test
  // has to sit through it.
  EXPECT_EQ(one(R"({"id":77,"len":3,"data":{"a":1}})", 0.4), "NOANSWER");
  // Set by hand, since the double does not carry over the bands noted above. The two leading
  // values of the answer to 78 match the flags sent with 77.
  modem->selected = {3, 7, 20};
  EXPECT_EQ(one(R"({"id":78,"len":0})"), R"({"id":78,"len":5,"data":[1,0,[3,7,20]]})");
  EXPECT_EQ(one(R"({"id":76,"len":0})"), R"({"id":76,"len":1,"data":[[20,1,"B20"]]})");
}

TEST_F(NetCommands, ListsAndMissingGroups) {
  // No networks is a normal answer with an empty list, not a refusal.
  EXPECT_EQ(one(R"({"id":66,"len":0})"), R"({"id":66,"len":0,"data":[]})");
  wifi_net_t n;
  n.index = 1, n.secured = 1, n.quality = 70, n.status = 0;
  std::snprintf(n.ssid, sizeof n.ssid, "unit");
  wifi->nets = {n};
  EXPECT_EQ(one(R"({"id":66,"len":0})"), R"({"id":66,"len":1,"data":[[1,1,70,0,"unit"]]})");
  EXPECT_EQ(one(R"({"id":33,"len":0})"), R"({"id":33,"len":1,"data":[0]})");
  // Only the facade's pointer is swapped; the manager keeps its own store. The old pointer must be
  // back before this local object goes out of scope, which is why the checks in between are EXPECT
  // and not ASSERT: they cannot leave the test early.
  MeridCFG empty;  // a store without groups
  MeridCFG* kept = mgr.m_imp->m_cfg;
  mgr.m_imp->m_cfg = &empty;
  EXPECT_EQ(one(R"({"id":33,"len":0})"), R"({"id":33,"len":3,"data":[204,33,0]})");
  EXPECT_EQ(one(R"({"id":87,"len":0})"), R"({"id":87,"len":3,"data":[204,87,0]})");
  mgr.m_imp->m_cfg = kept;
}

// What each settings command stores is saved: the settings file, read by an
// independent JSON reader as a peer would, holds the new values.
TEST_F(NetCommands, SettingsCommandsReachTheFile) {
  // Prints "ok", or a list of group, member, found and wanted value. A missing group or member
  // reads as None and so counts as a mismatch instead of raising an error. Members not named in
  // the wanted JSON are ignored.
  const char* kReader = R"PY(
import json, sys
doc = json.load(open(sys.argv[1], encoding='utf-8'))
want = json.loads(sys.argv[2])
bad = [(g, k, doc.get(g, {}).get(k), v) for g, kv in want.items() for k, v in kv.items() if doc.get(g, {}).get(k) != v]
print(bad if bad else 'ok')
)PY";
  root.write("/read_cfg.py", kReader);
  // In the rows for command 91 the first number picks the group: 0 lands in network_setup0, 1 in
  // network_setup3. The fifth number is stored as 2 when 2 is sent, but as 128 when 3 is sent.
  const struct {
    const char* request;
    const char* want;  // group -> members, as JSON
  } cases[] = {
      {R"({"id":91,"len":13,"data":[0,0,2,0,2,"10.9.0.2","255.255.0.0","10.9.0.1","10.9.0.0","10.9.0.100","10.9.0.200",1,1400]})",
       R"({"network_setup0": {"bridge": 0, "net_type": 2, "net_enable": 1, "net_mode": 2, "ip_address": "10.9.0.2",
           "mask_address": "255.255.0.0", "gateway_address": "10.9.0.1", "subnet": "10.9.0.0",
           "range_min": "10.9.0.100", "range_max": "10.9.0.200"}, "mtu": {"enable": 1, "mtu": 1400}})"},
      {R"({"id":91,"len":13,"data":[1,2,1,0,3,"10.8.0.2","255.0.0.0","10.8.0.1","10.8.0.0","","",0,1500]})",
       R"({"network_setup3": {"bridge": 2, "net_enable": 1, "net_mode": 128, "ip_address": "10.8.0.2"},
           "mtu": {"enable": 0, "mtu": 1500}})"},
      {R"({"id":54,"len":5,"data":[0,8555,1,"xviewer","xsecret"]})",
       R"({"rtsp": {"mode": 0, "port": 8555, "auth": 1, "user": "viewer", "pass": "secret"}})"},
      {R"({"id":36,"len":6,"data":[1,"203.0.113.9","xuser","xpw",0,30]})",
       R"({"vpnsetup": {"mode": 1, "server_ip": "203.0.113.9", "username": "user", "password": "pw",
           "reset_enabled": 0, "reset_min": 30}})"},
      {R"({"id":63,"len":15,"data":[1,1,1,"10.7.0.5","255.255.255.0","10.7.0.1","net","xpass","hs","xhpw","","","","",""]})",
       R"({"wifi": {"enable": 1, "mode": 1, "ip": "10.7.0.5", "gateway": "10.7.0.1", "ssid": "net", "password": "pass"}})"},
      {R"({"id":30,"len":2,"data":["internet",1]})", R"({"cellular": {"is_disable_eth": 1}})"},
      {R"({"id":101,"len":1,"data":[0]})", R"({"onvif": {"enable": 0}})"},
      {R"({"id":77,"len":3,"data":[1,0,[3,7]]})", R"({"cellular": {"is_select_bands": 1, "enable_all_bands_if_fail": 0}})"},
  };
  // The file is read after each request, not once at the end, because rows share groups: the first
  // leaves an MTU of 1400 and the second overwrites it with 1500.
  for (const auto& c : cases) {
    const std::string ans = one(c.request);
    EXPECT_NE(ans.find(",\"data\":[187,"), std::string::npos) << c.request << " -> " << ans;
    std::string out;
    // The script exits with 0 even when it prints mismatches, so another status means that the
    // reader itself failed, for example on a file that is not valid JSON.
    EXPECT_EQ(unit_test::run_for_real({"/usr/bin/python3", root.at("/read_cfg.py"), root.at(mgr.m_cfg->fileName), c.want},
                                      &out),
              0)
        << out;
    EXPECT_EQ(out, "ok\n") << c.request;
  }
}

// The largest answer that fits (8191 bytes of JSON) arrives whole; one byte
// more and nothing is sent.
TEST_F(NetCommands, AnswersUpToTheirSizeLimit) {
  // Builds the expected text independently of the server. The fixed 1, 3 and 0 are the secured,
  // quality and status values that networks() leaves in its entries.
  auto answer_of = [](const std::vector<wifi_net_t>& nets) {
    std::string t = R"({"id":66,"len":)" + std::to_string(nets.size()) + R"(,"data":[)";
    for (size_t k = 0; k < nets.size(); ++k)
      t += (k ? ",[" : "[") + std::to_string(nets[k].index) + R"(,1,3,0,")" + nets[k].ssid + "\"]";
    return t + "]}";
  };
  // n networks with names of the longest kind, the last two of the lengths given.
  constexpr size_t kLongest = sizeof(wifi_net_t::ssid) - 1;
  auto networks = [&](size_t n, size_t second_last, size_t last) {
    std::vector<wifi_net_t> nets(n);
    for (size_t k = 0; k < n; ++k) {
      nets[k].index = static_cast<int32_t>(k);
      nets[k].secured = 1;
      nets[k].quality = 3;
      const size_t len = k + 1 == n ? last : k + 2 == n ? second_last : kLongest;
      // memset writes no terminator. The vector's elements start zeroed and a name is at most one
      // byte shorter than its array, so a zero always follows it.
      std::memset(nets[k].ssid, 'a' + static_cast<int>(k % 26), len);
    }
    return nets;
  };
  // The list whose answer is 8191 bytes, with room for one more character in
  // its last name.
  std::vector<wifi_net_t> fit;
  for (size_t n = 2; n < 400 && fit.empty(); ++n) {
    // The answer's size with the last two names empty; the remaining bytes up to 8191 are then
    // shared between those two names.
    const size_t base = answer_of(networks(n, 0, 0)).size();
    // The first test also guards the unsigned subtraction, which would wrap if base were above
    // 8191. The second rejects a gap the two names cannot fill while the last keeps one character
    // free.
    if (base > 8191 || 8191 - base > kLongest + kLongest - 1) continue;
    // The second last name takes as much as it can. At the widest gap accepted, kLongest +
    // kLongest - 1, it gets kLongest and the last name kLongest - 1.
    const size_t second_last = std::min(8191 - base, kLongest);
    fit = networks(n, second_last, 8191 - base - second_last);
  }
  // If no count fits, the list is still empty and its short answer fails here.
  ASSERT_EQ(answer_of(fit).size(), 8191u);
  wifi->nets = fit;
  const std::string want = answer_of(fit);
  EXPECT_EQ(one(R"({"id":66,"len":0})"), want);
  const size_t last = std::strlen(fit.back().ssid);
  // Overwrites the terminator. The byte after it is still zero, because the last name was kept
  // below the longest length.
  fit.back().ssid[last] = 'z';
  wifi->nets = fit;
  ASSERT_EQ(answer_of(fit).size(), 8192u);
  EXPECT_EQ(ask({R"({"id":66,"len":0})"}, 0.5), std::vector<std::string>{"NOANSWER"});
  // The server goes on answering.
  wifi->nets.clear();
  EXPECT_EQ(one(R"({"id":66,"len":0})"), R"({"id":66,"len":0,"data":[]})");
}

TEST_F(NetCommands, NetworkSettingsCheckTheirUnpacking) {
  // Three broken requests: the first holds 12 values although len says 13, the second has a number
  // where the address text belongs, the third has no data. Each is dropped without even a refusal.
  auto l = ask({R"({"id":91,"len":13,"data":[0,0,1,1,3,"10.0.0.2","255.0.0.0","10.0.0.1","10.0.0.0","a","b",1]})",
                R"({"id":91,"len":13,"data":[0,0,1,1,3,5,"255.0.0.0","10.0.0.1","10.0.0.0","a","b",1,1500]})",
                R"({"id":91,"len":0})"},
               0.4);
  ASSERT_EQ(l.size(), 3u);
  for (const auto& x : l) EXPECT_EQ(x, "NOANSWER");
  EXPECT_EQ(one(R"({"id":91,"len":13,"data":[1,2,1,0,3,"10.0.0.2","255.0.0.0","10.0.0.1","10.0.0.0","a","b",1,1500]})"),
            R"({"id":91,"len":3,"data":[187,91,0]})");
  // Reads back what 91 stored under the same first number. The mode sent as 3 comes back as 128,
  // the stored form.
  EXPECT_EQ(one(R"({"id":92,"len":1,"data":[1]})"),
            R"({"id":92,"len":13,"data":[1,2,1,1,128,"10.0.0.2","255.0.0.0","10.0.0.1","10.0.0.0","a","b",1,1500]})");
  EXPECT_EQ(one(R"({"id":101,"len":1,"data":[1]})"), R"({"id":101,"len":3,"data":[187,101,0]})");
  EXPECT_EQ(one(R"({"id":102,"len":0})"), R"({"id":102,"len":1,"data":[1]})");
}

}  // namespace
