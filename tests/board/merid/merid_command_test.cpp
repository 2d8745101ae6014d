// The Merid command server on its real port 8899 in this test's private
// network namespace, answered through the facade over a real settings store
// and scripted component doubles; requests come from an independent python3
// client (merid_client.py).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_edition/merid_edition.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_command/merid_msg_manager.h"
#include "merid_client.h"
#include "merid_doubles.h"
#include "merid_test_util.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "vexa_control.h"

using namespace merid_test;
using unit_test::wait_until;

namespace {

// SetUp registers this as the settings store's source of the application id, and release() takes
// it away again.
int pyrrin() { return MERID_APP_ID_PYRRIN; }

// A video double whose start results are scripted per call.
struct ScriptedVideo : MeridVideo {
  // The start calls return start_result and hand out start_code through e, the stop calls return
  // stop_result, and bits is what getActiveMuxAction reports for any mux. Command 19 for mux 4
  // therefore answers [4,5].
  int start_result = 0, start_code = 0, stop_result = 0, bits = 5;
  // The comma operators run left to right: the call is noted, then e is set, then start_result is
  // returned. A start scripted to fail therefore still leaves its journal entry, which the start
  // and stop rows count on.
  int startRecording(int mux, int& e) override { return note("rec start " + std::to_string(mux)), e = start_code, start_result; }
  int stopRecording(int mux) override { return note("rec stop " + std::to_string(mux)), stop_result; }
  int startStreaming(int mux, int& e) override { return note("stream start " + std::to_string(mux)), e = start_code, start_result; }
  int stopStreaming(int mux) override { return note("stream stop " + std::to_string(mux)), stop_result; }
  int startImageCapture(int mux, int& e) override { return note("still start " + std::to_string(mux)), e = start_code, start_result; }
  // Leaves no journal entry, so a plain status query such as command 19 can be checked to have
  // started or stopped nothing.
  int getActiveMuxAction(int) override { return bits; }
  int setFastEncoding(int mux) override { return note("fast " + std::to_string(mux)), 0; }
  int init_onvif() override { return note("onvif"), 0; }
  int setCSI(int a, int b) override { return csi_a = a, csi_b = b, 0; }
  int getCSI(int& a, int& b) override { return a = csi_a, b = csi_b, 0; }
  int setAudioInput() override { return note("audio"), 0; }
  // This count comes back as the single element of command 20's answer.
  int getCameraCount() override { return 21; }
  // Camera 7 is input 3 of the second bridge (/dev/video4) in sensor mode 2,
  // whose selected capture mode is the third of its list; camera 6 is the same
  // camera with its input not locked. Other cameras do not exist.
  int getCameraInfo(int cam, cam_info_t& ci) override {
    // The caller's structure stays untouched on this path, so the ten zeros answered for camera 9
    // do not come from this double.
    if (cam != 6 && cam != 7) return -1;
    // Clearing first keeps anything the caller left in the structure out of the fields not set
    // below.
    ci = cam_info_t{};
    ci.id = cam;
    ci.kind = 0;
    ci.devid = 4;
    ci.sensor_group = 1;
    // Camera 7 gives channel 3 and camera 6 gives channel 2, the values the camera test expects as
    // its fourth element.
    ci.channel = cam - 4;
    ci.uid = 0x5A17;
    // This is the only field besides id and channel that differs between the two cameras, and it
    // is the one expected as the lock flag.
    ci.present = cam == 7 ? 1 : 0;
    ci.mode = 2;
    // Holds a pixel format, nonzero for both cameras. An answer that took its lock flag from here
    // would show this large number instead of 1 or 0.
    ci.fixed = static_cast<int32_t>(kUyvy);
    ci.fps_or_format = 25;
    ci.width = ci.width2 = 1280;
    ci.height = ci.height2 = 720;
    // Mode 2 counts from zero. The second entry has the same size as the third but another format
    // and 30 frames, so an index that is off by one shows in the answer even though width and
    // height agree.
    ci.modes = {{kYuyv, 1920, 1080, 30, 0}, {kYuyv, 1280, 720, 30, 0}, {kUyvy, 1280, 720, 25, 0}};
    return 0;
  }
  // Both values lie below 0x80000000, so the casts to a signed 32-bit integer here and in the
  // camera test keep them positive and unchanged.
  static constexpr uint32_t kYuyv = 0x56595559, kUyvy = 0x59565955;
  void set_ai_enc_params(int mux) override { note("ai params " + std::to_string(mux)); }
  void set_region_ai_enc_cmd(int mux, unsigned m) override { note("region " + std::to_string(mux) + " " + std::to_string(m)); }
  int csi_a = 0, csi_b = 0;
};

// Builds a real settings store, log and facade around the scripted video double, then serves them.
// Tests talk to the server through ask() and one(), script the double through `video`, and read
// the effects from the journal, the store's groups, the log text or the saved file.
class CommandServer : public MeridClientTest {
 protected:
  // One second is the answer timeout for requests that do not bring their own.
  CommandServer() : MeridClientTest(1.0) {}
  void SetUp() override {
    MeridClientTest::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check the fixture
    // would go on and open the server's port outside a private network namespace.
    if (IsSkipped()) return;
    merid_cfg_set_app_id_provider(pyrrin);
    // The journal is shared by the tests of the process, so entries of an earlier test would spoil
    // the exact counts.
    Journal::get().clear();
    mgr.m_app_id = MERID_APP_ID_PYRRIN;
    mgr.m_cfg = new MeridCFG();
    mgr.m_cfg->load();
    mgr.m_log = new MeridLog();
    mgr.m_log->init();
    video = new ScriptedVideo;
    // Starts from an empty component table and fills in only the video factory. This has to happen
    // before the facade is made, and the factory returns the very object that the tests script.
    merid_components() = merid_components_t{};
    merid_components().video = [this](MeridManager*) -> MeridVideo* { return video; };
    mgr.m_imp = new MeridImp(&mgr);
    mgr.m_imp->init();
    // Last on purpose: from here on requests are answered in the server's own thread, so all they
    // reach must already exist.
    serve();
  }
  // The base TearDown calls this once the server is gone, so no request can still be using these
  // objects. They go in the reverse order of their creation, the facade before the log and the
  // store, and the pointers are cleared because mgr itself lives until the fixture is destroyed.
  void release() override {
    delete mgr.m_imp;
    mgr.m_imp = nullptr;
    delete mgr.m_log;
    mgr.m_log = nullptr;
    delete mgr.m_cfg;
    mgr.m_cfg = nullptr;
    // The table outlives the fixture, and the video factory in it captures `this`. Leaving it
    // would hand a later test a dangling fixture.
    merid_components() = merid_default_components();
    merid_cfg_set_app_id_provider(nullptr);
  }
  std::string user_log() const { return user_log_text(root.at("/management/log")); }
  std::string saved() const { return read_file(root.at("/management/pyrrin1.cfg")); }

  ScriptedVideo* video = nullptr;
};

TEST_F(CommandServer, FrameAcknowledgementAndRequestsWithoutAnswer) {
  // The first request is acknowledged with 187, the command number and 0; refusals elsewhere in
  // these tests start with 204 instead. The nine after it are ignored without a reply, and the
  // valid request at the end proves that the server still works after them. Each ignored request
  // waits out the whole timeout, so 0.4 s keeps the silent part near 3.6 s instead of 9 s.
  auto l = ask({R"({"id":3,"len":16,"data":[0,1,30,0,4000,30,0,0,1920,1080,0,0,0,0,0,0]})", R"({"id":0,"len":0})",
                R"({"id":999,"len":0})", R"({"id":2,"len":0})", R"({"id":68,"len":0})", "[1,2,3]", "{}",
                R"({"id":5})", "not json", R"({"id":"8","len":0})", R"({"id":8,"len":0})"},
               0.4);
  // Asserted rather than expected, because the checks below index the list.
  ASSERT_EQ(l.size(), 11u);
  EXPECT_EQ(l[0], "{\"id\":3,\"len\":3,\"data\":[187,3,0]}\tiii");
  for (int k = 1; k <= 9; ++k) EXPECT_EQ(l[k], "NOANSWER") << k;
  EXPECT_EQ(l[10].substr(0, l[10].find('\t')), R"({"id":8,"len":4,"data":[0,1,1000,5]})");  // the defaults
  // The store holds what command 3 sent, and the mux's encoding was re-applied.
  auto* v = grp<videoCfg>("video0");
  ASSERT_NE(v, nullptr);
  // The bitrate is the fifth value sent and the width the ninth; the first value, 0, picks the
  // group video0 and the mux noted as "fast 0".
  EXPECT_EQ(v->bitrate, 4000);
  EXPECT_EQ(v->dest_w, 1920);
  EXPECT_EQ(Journal::get().count("fast 0"), 1);
}

TEST_F(CommandServer, FullSizeDatagramTwoSendersAndOversizeAnswer) {
  // The two requests lie on either side of the receive limit: the one of 8192 bytes is still read
  // whole and answered as command 8.
  auto l = ask({"@8192", "@8193"}, 0.5);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].substr(0, 8), R"({"id":8,)");
  EXPECT_EQ(l[1], "NOANSWER");  // cut to 8192 bytes: no longer JSON
  // Two senders: each answer goes back to the socket that asked.
  int a = ::socket(AF_INET, SOCK_DGRAM, 0), b = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(MERID_CMD_PORT);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The two commands have different answers, and both are sent before either answer is read, so a
  // reply sent to the wrong socket would show.
  const std::string ra = R"({"id":20,"len":0})", rb = R"({"id":61,"len":0})";
  ::sendto(a, ra.data(), ra.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::sendto(b, rb.data(), rb.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Without a receive timeout a missing answer would hang the test instead of failing it.
  timeval tv{2, 0};
  setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256] = {};
  ssize_t n = ::recv(a, buf, sizeof buf - 1, 0);
  // recv returns -1 on a timeout; turning that into length 0 gives an empty string and a plain
  // mismatch. Using n also keeps the rest of the first answer, still in the buffer, out of the
  // second comparison.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), R"({"id":20,"len":1,"data":[21]})");
  n = ::recv(b, buf, sizeof buf - 1, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), R"({"id":61,"len":1,"data":[0]})");
  ::close(a);
  ::close(b);
  // An answer of 8192 bytes or more is not sent.
  unsigned char small[16];
  int len = 0;
  // The text alone is longer than 8192 bytes, before the key and braces are added.
  json_t* big = json_pack("{s:s}", "x", std::string(8200, 'a').c_str());
  EXPECT_EQ(encodeJsonToBuffer(big, small, sizeof small, len), -1);
  json_decref(big);
  // A null document is refused with the same -1.
  EXPECT_EQ(encodeJsonToBuffer(nullptr, small, sizeof small, len), -1);
}

// A stop while idle ends within one readiness wait (about 100 ms). Stopping
// right after an answer catches the thread at the start of a whole wait; the
// quickest of three rounds leaves out a round slowed by a loaded machine.
TEST_F(CommandServer, StopWhileIdleEndsWithinOneWaitAndFreesThePort) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(MERID_CMD_PORT);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A negative value means that no round has been timed yet, so the first round's time is taken as
  // it is.
  long quickest = -1;
  for (int round = 0; round < 3; ++round) {
    // SetUp already serves the first round. Later rounds need a new server, since the round before
    // stopped its own.
    if (round > 0) serve();
    const std::string req = R"({"id":20,"len":0})";
    ::sendto(s, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[256];
    ASSERT_GT(::recv(s, buf, sizeof buf, 0), 0) << round;
    const auto t0 = std::chrono::steady_clock::now();
    server->stop();
    const long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    quickest = quickest < 0 ? ms : std::min(quickest, ms);
    // Checked right after stop() returns, so the port must be free by then and not some time
    // later. TearDown stops the last of these servers once more, so stop() has to bear a second
    // call.
    EXPECT_FALSE(unit_test::udp_port_bound(MERID_CMD_PORT)) << round;
    EXPECT_EQ(server->socket, 0) << round;
  }
  ::close(s);
  // The promise is about 100 ms; the rest is room for a loaded machine.
  EXPECT_LT(quickest, 100 + 300) << "a stop waits out more than one readiness wait";
}

TEST_F(CommandServer, StartAndStopCommandsAnswerTheirResult) {
  // Each row scripts the double (result for start and stop, code for the error output), sets the
  // format flag and names the expected answer and journal entry, where "" means none. A failed
  // start answers its code when that is 5 or 7, but 17 for 25, -3 and 0, and a failed stop answers
  // 17 too. With a format active, recording answers 10 without reaching the video control, while
  // streaming still starts.
  struct row {
    const char* request;
    int result, code, format;
    const char* answer;
    const char* journal;
  } rows[] = {
      {R"({"id":9,"len":2,"data":[0,1]})", 0, 0, 0, R"({"id":9,"len":1,"data":[0]})", "rec start 0"},
      {R"({"id":9,"len":2,"data":[1,1]})", -1, 5, 0, R"({"id":9,"len":1,"data":[5]})", "rec start 1"},
      {R"({"id":9,"len":2,"data":[1,1]})", -1, 25, 0, R"({"id":9,"len":1,"data":[17]})", "rec start 1"},
      {R"({"id":9,"len":2,"data":[1,1]})", -1, -3, 0, R"({"id":9,"len":1,"data":[17]})", "rec start 1"},
      {R"({"id":9,"len":2,"data":[1,1]})", -1, 0, 0, R"({"id":9,"len":1,"data":[17]})", "rec start 1"},
      {R"({"id":9,"len":2,"data":[0,1]})", 0, 0, 1, R"({"id":9,"len":1,"data":[10]})", ""},
      {R"({"id":9,"len":2,"data":[0,0]})", 1, 0, 0, R"({"id":9,"len":1,"data":[17]})", "rec stop 0"},
      {R"({"id":10,"len":2,"data":[2,1]})", 0, 0, 1, R"({"id":10,"len":1,"data":[0]})", "stream start 2"},
      {R"({"id":10,"len":2,"data":[2,0]})", 0, 0, 0, R"({"id":10,"len":1,"data":[0]})", "stream stop 2"},
      {R"({"id":97,"len":2,"data":[3,1]})", -1, 7, 0, R"({"id":97,"len":1,"data":[7]})", "still start 3"},
      {R"({"id":19,"len":1,"data":[4]})", 0, 0, 0, R"({"id":19,"len":2,"data":[4,5]})", ""},
  };
  {
    // The server thread is already running, so the settings are changed under the store's guard,
    // and the block gives it back before the first request. Protocol 1 lets command 10 reach the
    // video control; the end of this test shows that 2 does not.
    auto g = mgr.m_cfg->guard();
    for (int m = 0; m < 8; ++m) grp<streamCfg>("stream" + std::to_string(m))->protocol = 1;
  }
  for (const auto& r : rows) {
    // Cleared for each row, so that a count of 1 belongs to this request alone.
    Journal::get().clear();
    video->start_result = video->stop_result = r.result;
    video->start_code = r.code;
    mgr.m_imp->m_format_active.store(r.format);
    EXPECT_EQ(one(r.request), r.answer) << r.request;
    auto ev = Journal::get().events();
    if (*r.journal)
      EXPECT_EQ(Journal::get().count(r.journal), 1) << r.request;
    else
      EXPECT_TRUE(ev.empty()) << r.request << " " << (ev.empty() ? "" : ev[0]);
  }
  mgr.m_imp->m_format_active.store(0);
  // The log lines number muxes differently: recording on mux 1 is reported as mux2 and on mux 0 as
  // mux1, but image capture on mux 3 as mux3.
  const std::string log = user_log();
  EXPECT_NE(log.find("mux2 recording failed. error[ERROR_TYPE_START_FAILED]"), std::string::npos);
  EXPECT_NE(log.find("mux2 recording failed. error[ERROR_TYPE_UNKNOWN]"), std::string::npos);
  EXPECT_NE(log.find("Start record mux1 failed - format disk is active"), std::string::npos);
  EXPECT_NE(log.find("mux3 image capture failed. error[ERROR_TYPE_DISK_ERROR]"), std::string::npos);
  // An RTSP-served mux: 15 both ways, nothing reaches the video control.
  {
    auto g = mgr.m_cfg->guard();
    grp<streamCfg>("stream1")->protocol = 2;
  }
  Journal::get().clear();
  EXPECT_EQ(one(R"({"id":10,"len":2,"data":[1,1]})"), R"({"id":10,"len":1,"data":[15]})");
  EXPECT_EQ(one(R"({"id":10,"len":2,"data":[1,0]})"), R"({"id":10,"len":1,"data":[15]})");
  EXPECT_TRUE(Journal::get().events().empty());
}

TEST_F(CommandServer, SettingsCommandsStoreAndReadBack) {
  // 24: days limited to 7..1000, CSI pair to the video control; read back by python's json.
  EXPECT_EQ(one(R"({"id":24,"len":10,"data":[1,1,1,3,2,4,5,1,15,500]})"), R"({"id":24,"len":3,"data":[187,24,0]})");
  // The fourth value is the number of days: 3 was sent and 7 comes back, while the other nine
  // return unchanged.
  EXPECT_EQ(one(R"({"id":25,"len":0})"), R"({"id":25,"len":10,"data":[1,1,1,7,2,4,5,1,15,500]})");
  EXPECT_EQ(one(R"({"id":24,"len":10,"data":[1,1,1,5000,2,4,5,1,15,500]})"), R"({"id":24,"len":3,"data":[187,24,0]})");
  // Reading the file with another JSON parser checks what was really saved, not only what the
  // store holds in memory; 5000 has become 1000 there.
  FILE* p = popen(("python3 -c \"import json,sys; print(json.load(open(sys.argv[1]))['record']['days_to_del_file'])\" " +
                   root.at("/management/pyrrin1.cfg")).c_str(), "r");
  char buf[64] = {};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  EXPECT_STREQ(buf, "1000\n");
  // 5: protocol 3 moves the AI-encode stream to this mux; protocol 1 does not.
  EXPECT_EQ(one(R"({"id":5,"len":9,"data":[2,0,"10.0.0.9",1,0,0,3,"live",5004]})"),
            R"({"id":5,"len":3,"data":[187,5,0]})");
  // The first value of command 5 is the mux and the seventh the protocol, so protocol 3 on mux 2
  // moves the stream to 2. The next request, mux 1 with protocol 1, has to leave it there.
  EXPECT_EQ(grp<AIEncodeCfg>("ai_encode")->mux, 2);
  EXPECT_EQ(one(R"({"id":5,"len":9,"data":[1,0,"10.0.0.8",1,0,0,1,"live",5004]})"),
            R"({"id":5,"len":3,"data":[187,5,0]})");
  EXPECT_EQ(grp<AIEncodeCfg>("ai_encode")->mux, 2);
  // Mux 2 still returns its own nine values after mux 1 was set, so the two do not share settings.
  EXPECT_EQ(one(R"({"id":6,"len":1,"data":[2]})"), R"({"id":6,"len":9,"data":[2,0,"10.0.0.9",1,0,0,3,"live",5004]})");
  EXPECT_GE(Journal::get().count("onvif"), 2);
  // 132 then 133: elements 10 and 11 cross; bg_start untouched; "len" 17.
  const int bg_start = grp<AIEncodeCfg>("ai_encode")->bg_start;
  // Elements are counted from zero: the 11 sent as element 10 comes back as element 11, and the 12
  // sent as element 11 comes back as element 10.
  EXPECT_EQ(one(R"({"id":132,"len":16,"data":[1,2,3,4,5,6,7,1,9,10,11,12,13,14,15,16]})"),
            R"({"id":132,"len":3,"data":[187,132,0]})");
  EXPECT_EQ(one(R"({"id":133,"len":0})"),
            R"({"id":133,"len":17,"data":[1,2,3,4,5,6,7,1,9,10,12,11,13,14,15,16]})");
  // Compared with the value read before command 132, so the check does not depend on the default.
  EXPECT_EQ(grp<AIEncodeCfg>("ai_encode")->bg_start, bg_start);
  EXPECT_EQ(Journal::get().count("ai params 1"), 1);
  // The other setter/getter pairs.
  struct pair_row {
    // A setter, its acknowledgement, the matching getter and the values it must return. In the
    // last row the setter for mux 9 is still acknowledged with 187, and only the getter's 204
    // shows that there is no such group.
    const char* set;
    const char* set_answer;
    const char* get;
    const char* get_answer;
  } rows[] = {
      {R"({"id":7,"len":4,"data":[0,1,5,9]})", R"({"id":7,"len":3,"data":[187,7,0]})", R"({"id":8,"len":0})",
       R"({"id":8,"len":4,"data":[0,1,5,9]})"},
      {R"({"id":84,"len":9,"data":[1,2,3,4,5,6,7,8,9]})", R"({"id":84,"len":3,"data":[187,84,0]})",
       R"({"id":85,"len":0})", R"({"id":85,"len":9,"data":[1,2,3,4,5,6,7,8,9]})"},
      {R"({"id":93,"len":4,"data":[1,2,3,4]})", R"({"id":93,"len":3,"data":[187,93,0]})", R"({"id":94,"len":0})",
       R"({"id":94,"len":4,"data":[1,2,3,4]})"},
      {R"({"id":95,"len":3,"data":[1,60,80]})", R"({"id":95,"len":3,"data":[187,95,0]})", R"({"id":96,"len":0})",
       R"({"id":96,"len":3,"data":[1,60,80]})"},
      {R"({"id":111,"len":3,"data":[3,1,1400]})", R"({"id":111,"len":3,"data":[187,111,0]})",
       R"({"id":112,"len":1,"data":[3]})", R"({"id":112,"len":3,"data":[3,1,1400]})"},
      {R"({"id":128,"len":7,"data":[1,2,3,4,5,6,7]})", R"({"id":128,"len":3,"data":[187,128,0]})",
       R"({"id":129,"len":0})", R"({"id":129,"len":7,"data":[1,2,3,4,5,6,7]})"},
      {R"({"id":136,"len":1,"data":[2]})", R"({"id":136,"len":3,"data":[187,136,0]})", R"({"id":137,"len":0})",
       R"({"id":137,"len":1,"data":[2]})"},
      // A mux that names no group: the getter refuses.
      {R"({"id":111,"len":3,"data":[9,1,1400]})", R"({"id":111,"len":3,"data":[187,111,0]})",
       R"({"id":112,"len":1,"data":[9]})", R"({"id":112,"len":3,"data":[204,112,0]})"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(one(r.set), r.set_answer) << r.set;
    EXPECT_EQ(one(r.get), r.get_answer) << r.get;
  }
  // The count runs over the whole test, so the audio input is applied once in all and not by each
  // setter.
  EXPECT_EQ(Journal::get().count("audio"), 1);
}

TEST_F(CommandServer, ArgumentsStartAtZeroAnd135ChecksItsUnpacking) {
  // Missing, short and mistyped data: each bad element stays 0.
  EXPECT_EQ(one(R"({"id":93,"len":4})"), R"({"id":93,"len":3,"data":[187,93,0]})");
  EXPECT_EQ(one(R"({"id":94,"len":0})"), R"({"id":94,"len":4,"data":[0,0,0,0]})");
  // Only a true integer is taken: 5 is kept, the string and 2.5 stay 0 (2.5 is not cut to 2), and
  // the missing fourth element is 0 as well.
  EXPECT_EQ(one(R"({"id":93,"len":4,"data":[5,"x",2.5]})"), R"({"id":93,"len":3,"data":[187,93,0]})");
  EXPECT_EQ(one(R"({"id":94,"len":0})"), R"({"id":94,"len":4,"data":[5,0,0,0]})");
  // The 5 stored just before makes this telling: an object in place of the array gives zeros, not
  // the values of the previous request.
  EXPECT_EQ(one(R"({"id":93,"len":4,"data":{"a":1}})"), R"({"id":93,"len":3,"data":[187,93,0]})");
  EXPECT_EQ(one(R"({"id":94,"len":0})"), R"({"id":94,"len":4,"data":[0,0,0,0]})");
  Journal::get().clear();
  // Unlike command 93, which accepts incomplete data, 135 refuses a mistyped or missing argument
  // with 204, and the empty journal shows that nothing was passed on.
  EXPECT_EQ(one(R"({"id":135,"len":2,"data":[1,"2"]})"), R"({"id":135,"len":3,"data":[204,135,0]})");
  EXPECT_EQ(one(R"({"id":135,"len":2})"), R"({"id":135,"len":3,"data":[204,135,0]})");
  EXPECT_TRUE(Journal::get().events().empty());
}

TEST_F(CommandServer, StatusAnswersWithTheirTypes) {
  auto l = ask({R"({"id":1,"len":0})", R"({"id":62,"len":0})", R"({"id":20,"len":0})"});
  ASSERT_EQ(l.size(), 3u);
  // The type column has one letter per element, 29 here, which agrees with the "len" checked next.
  // Only types and length are compared for this answer, not its values.
  EXPECT_EQ(l[0].substr(l[0].find('\t') + 1), "iiiiffffisiiiiissssssiisissii");
  EXPECT_NE(l[0].find(R"("len":29)"), std::string::npos);
  // Short status: the last element says there is no microcontroller.
  const std::string s = l[1].substr(0, l[1].find('\t'));
  EXPECT_EQ(l[1].substr(l[1].find('\t') + 1), "iiiiiiiii");
  EXPECT_EQ(s.substr(s.size() - 4), ",1]}");
  EXPECT_EQ(l[2].substr(0, l[2].find('\t')), R"({"id":20,"len":1,"data":[21]})");
}

// Command 21 answers ten integers of the camera information: index,
// interface, sensor id, channel, lock flag (the input-locked word), video
// mode, frame rate, then the selected mode's pixel format, width and height.
TEST_F(CommandServer, CameraAnswerCarriesTheLockFlagApartFromThePixelFormat) {
  const char* const element[10] = {"camera index", "interface",    "sensor id", "channel", "lock flag",
                                   "video mode",   "frame rate",   "pixel format", "width", "height"};
  const int uyvy = static_cast<int>(ScriptedVideo::kUyvy);
  // The expected values follow getCameraInfo: 4 is devid, and the last three come from the
  // selected mode. An unknown camera gets ten zeros, so even its index is 0 and not the 9 asked
  // for, and there is no refusal.
  struct Case {
    int camera;
    int want[10];
  } cases[] = {
      {7, {7, 0, 4, 3, 1, 2, 25, uyvy, 1280, 720}},  // locked
      {6, {6, 0, 4, 2, 0, 2, 25, uyvy, 1280, 720}},  // not locked
      {9, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},           // no such camera
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("camera " + std::to_string(c.camera));
    const std::string a = one(R"({"id":21,"len":1,"data":[)" + std::to_string(c.camera) + "]}");
    const std::string head = R"({"id":21,"len":10,"data":[)";
    ASSERT_EQ(a.substr(0, head.size()), head) << a;
    std::vector<long long> got;
    std::istringstream in(a.substr(head.size()));
    // Reading a number stops at the comma, which is then skipped. After the last number comes the
    // closing bracket, where the next read fails and ends the loop.
    for (long long v; in >> v;) {
      got.push_back(v);
      if (in.peek() == ',') in.get();
    }
    // Must hold before the loop below reads ten elements.
    ASSERT_EQ(got.size(), 10u) << a;
    for (int e = 0; e < 10; ++e) EXPECT_EQ(got[size_t(e)], c.want[e]) << "element " << e << " (" << element[e] << "): " << a;
  }
}

// The automatic start of a Pyrrin unit: muxes 0 to 3 only, at most about
// 3 s of waiting for storage, bit 0 streams and bit 1 records.
TEST_F(CommandServer, AutomaticStartOfPyrrin) {
  {
    auto g = mgr.m_cfg->guard();
    // Mux 0 streams, mux 1 records, mux 2 does nothing and mux 3 does both. Muxes 4 to 7 also ask
    // for both, so a start that went past mux 3 would add entries to the journal.
    const int autoop[8] = {1, 2, 0, 3, 3, 3, 3, 3};
    for (int m = 0; m < 8; ++m) {
      auto* s = grp<streamCfg>("stream" + std::to_string(m));
      s->protocol = 1;
      s->auto_operation = autoop[m];
    }
  }
  // With the fast clock the wait for storage is measured in simulated time. No assertion that
  // could leave the test stands between here and the reset, so later tests get the normal clock
  // back.
  merid_set_clock(FastClock::clock());
  // The counter is shared and need not start at zero, so only the difference is used.
  const uint32_t t0 = FastClock::mono.load();
  // Storage that never becomes ready drives the wait to its limit; the recordings are then started
  // all the same.
  mgr.m_storage_status.store(2);  // never mounted
  mgr.m_imp->m_running.store(1);
  Journal::get().clear();
  EXPECT_EQ(mgr.m_imp->startAutoVideo(), 0);
  mgr.m_imp->m_running.store(0);
  merid_set_clock(nullptr);
  const uint32_t waited = FastClock::mono.load() - t0;
  EXPECT_GT(waited, 3000u);
  EXPECT_LE(waited, 4000u);
  // The comparison covers order as well: muxes in rising order, and on mux 3 the stream before the
  // recording.
  EXPECT_EQ(Journal::get().events(),
            (std::vector<std::string>{"stream start 0", "rec start 1", "stream start 3", "rec start 3"}));
  const std::string log = user_log();
  EXPECT_NE(log.find("Start auto streaming mux(0)"), std::string::npos);
  EXPECT_NE(log.find("Start auto recording mux(3)"), std::string::npos);
}

// A public-key file name becomes a path below the key folder: names that
// could leave it are refused and nothing is stored.
TEST_F(CommandServer, PublicKeyNameStaysInItsFolder) {
  // The facade is called directly here, with no request through the server.
  MeridImp& imp = *mgr.m_imp;
  std::string name;
  // A good name is stored first, so that the refusals below have something they could wrongly
  // overwrite.
  ASSERT_EQ(imp.setNamePublicKey("unit_pub.pem"), 0);
  // A path upwards, a subfolder, the bare parent folder, a line break and another control
  // character.
  for (const char* bad : {"../etc/passwd", "a/b.pem", "..", "key\n.pem", "k\x01"})
    EXPECT_EQ(imp.setNamePublicKey(bad), -1) << bad;
  ASSERT_EQ(imp.getNamePublicKey(name), 0);
  EXPECT_EQ(name, "unit_pub.pem");
  // The accepted name must also have reached the settings file, not just the store in memory.
  EXPECT_NE(saved().find("unit_pub.pem"), std::string::npos);
}

}  // namespace
