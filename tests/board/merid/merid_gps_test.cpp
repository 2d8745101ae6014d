// The Merid GPS unit against a python3 NMEA emulator on a pseudo-terminal:
// the fix in degrees, the GPX track checked by xmllint and an independent
// python3 reader, the serial speeds of both editions, and the encrypted track
// as datagrams to a listener on 127.0.0.1:44334 with Control 153 journaled.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "cfg_records.h"
#include "cmd_runner.h"
#include "media_binding.h"
#include "merid/merid_components.h"
#include "merid_edition/merid_edition.h"
#include "merid/merid_gps.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_test_util.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"
#include "vexa_control.h"

using namespace merid_test;
using pty_test::PyPeer;
using unit_test::wait_until;

namespace {

// A fix south of the equator and west of Greenwich, sent every 200 ms; the
// line speed is logged whenever it changes.
const char* kReceiver = R"PY(
_last = [0, None]
def on_tick():
    sp = ospeed()
    if sp != _last[1]:
        _last[1] = sp
        log('speed', {termios.B9600: 9600, termios.B115200: 115200}.get(sp, sp))
    t = now_ms()
    if t - _last[0] >= 200:
        _last[0] = t
        send(b'$GPGGA,123519,3351.000,S,15112.600,W,1,08,0.9,545.4,M,46.9,M,,*47\r\n'
             b'$GPRMC,123519,A,3351.000,S,15112.600,W,005.5,054.7,150326,020.3,E*68\r\n')
)PY";

std::atomic<int> g_mounted{1};
// The return value is 0 in both states, so the mount shows in the status alone: 3 while g_mounted
// is set, 0 otherwise. The sizes stay 0 because these tests look only at the name and the status.
int device_info(int, char name[8], int* status, int* fs, uint32_t* size, uint32_t* total, uint32_t* used,
                uint32_t* fre) {
  std::snprintf(name, 8, "/sd1");
  *status = g_mounted.load() ? 3 : 0;
  *fs = 0, *size = 0, *total = 0, *used = 0, *fre = 0;
  return 0;
}

// The system clock with a wall clock the test sets.
std::atomic<time_t> g_wall{0};
// The clock is a static copy of the system clock with only its wall function replaced, so its
// address stays valid after the call and the monotonic side keeps running. With g_wall at 0 it
// gives the real time; any other value stands still until the test changes it, which makes the
// track names predictable.
const merid_clock_t* test_clock() {
  static merid_clock_t c = [] {
    merid_clock_t s = merid_clock();
    s.wall = [] { return g_wall.load() ? g_wall.load() : ::time(nullptr); };
    return s;
  }();
  return &c;
}

// A media library entry table that journals Control 153 and 154.
struct Journaled {
  std::mutex mu;
  // The checks read this list without taking mu, so they must come after stopRecord() or stop(),
  // when the unit makes no more calls.
  std::vector<std::string> calls;
  encrypt_file_params_t params{};
  int streams = 0;
} g_lib;
int j_count() { return g_lib.streams; }
// With no stream in the library, index 0 gives 0 and the unit has to open its own stream, which
// j_open numbers 9. With one, it gives 7. The two numbers differ so the journal tells which stream
// was used.
int j_by_index(int i) { return i == 0 && g_lib.streams ? 7 : 0; }
int j_open(const stream_open_params_t* p, int* id) {
  std::lock_guard<std::mutex> lk(g_lib.mu);
  g_lib.calls.push_back("open " + std::to_string(p->type) + " " + std::to_string(p->param));
  *id = 9;
  return 0;
}
void j_close(int id) {
  std::lock_guard<std::mutex> lk(g_lib.mu);
  g_lib.calls.push_back("close " + std::to_string(id));
}
int j_control(int id, int code, ...) {
  va_list ap;
  va_start(ap, code);
  std::lock_guard<std::mutex> lk(g_lib.mu);
  // The argument is read only for the start code, since the other codes may come without one. The
  // block is copied, so the test can check it after the caller's own block is gone.
  if (code == LIVE_CTRL_ENCRYPT_START) std::memcpy(&g_lib.params, va_arg(ap, encrypt_file_params_t*), sizeof g_lib.params);
  va_end(ap);
  g_lib.calls.push_back("control " + std::to_string(id) + " " + std::to_string(code));
  return 0;
}

class Gps : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp here, but gtest still calls TearDown, which then meets a manager
    // without a configuration or a facade.
    if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 is missing";
    setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
    setenv("UNIT_CMD_DRY", "1", 1);
    root.write("/management/.keep", "");
    root.write("/sd1/.keep", "");
    root.write("/sys/class/gpio/export", "");
    root.write("/sys/class/gpio/unexport", "");
    root.write("/sys/class/gpio/gpio0/value", "");
    root.write("/sys/class/gpio/gpio0/direction", "");
    // The capture hides what read_cfg() prints about the empty test root. gtest allows one stderr
    // capture at a time, so it has to be closed before another is opened.
    testing::internal::CaptureStderr();
    qcfg = std::make_unique<qbxr_cfg>();
    qcfg->read_cfg();
    testing::internal::GetCapturedStderr();
    // The global only borrows the object that qcfg owns; TearDown clears it before the fixture's
    // members are destroyed.
    ex_qbrx_cfg = qcfg.get();
    qcfg->at<app_in_board>(SLOT_app_in_board)->app = MERID_APP_ID_PYRRIN;
    g_mounted = 1;
    g_wall = 0;
    merid_set_device_info(device_info);
    merid_set_clock(test_clock());
    // An empty component table replaces the default one, and TearDown puts the defaults back for
    // the tests that follow.
    merid_components() = merid_components_t{};
    m.m_cfg = new MeridCFG();
    m.m_cfg->load();
    m.m_imp = new MeridImp(&m);
    m.m_imp->init();
    group<gpsCfg>("gps")->sampling_rate = 50;  // below the lower bound
  }
  void TearDown() override {
    m.stop();  // joins its threads and frees the components it owns
    // The media table, the device callback and the clock are reset only after stop() has joined
    // the threads, because a running thread could still call through them.
    g_board_media = board_media_t{};
    merid_set_device_info(nullptr);
    merid_set_clock(nullptr);
    merid_components() = merid_default_components();
    ex_qbrx_cfg = nullptr;
    unsetenv("UNIT_CMD_LOG");
    unsetenv("UNIT_CMD_DRY");
  }
  // The result points at the live record inside m_cfg, so writing through it changes the setting
  // at once without a save. It is null for an unknown name or a record of another type, and must
  // not be used after m.stop().
  template <class T>
  T* group(const std::string& name) {
    CfgItem* it = nullptr;
    if (m.m_cfg->getCFGGroupPTR(name, it) != 0) return nullptr;
    return dynamic_cast<T*>(it);
  }
  void receiver(const char* dev) {
    peer = std::make_unique<PyPeer>(root, dev, kReceiver);
    ASSERT_TRUE(peer->ready());
  }
  // The error code makes a missing folder give an empty list instead of an exception, which is how
  // the encrypted tests see that no plain track was written.
  std::vector<std::string> tracks() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root.at("/sd1/gps"), ec))
      out.push_back(e.path().filename().string());
    return out;
  }
  unit_test::TempRoot root;
  PinnedZone zone;
  std::unique_ptr<qbxr_cfg> qcfg;
  MeridManager m;
  std::unique_ptr<PyPeer> peer;
};

// The independent reader of the track text.
const char* kGpxCheck = R"PY(
import re, sys
import xml.etree.ElementTree as ET
text = open(sys.argv[1]).read()
ns = '{http://www.topografix.com/GPX/1/1}'
root = ET.fromstring(text.encode())
assert root.tag == ns + 'gpx', root.tag
assert root.attrib == {'version': '1.1', 'creator': 'GPS Logger'}, root.attrib
assert re.search(r'<gpx version="1.1" creator="GPS Logger" xmlns="http://www.topografix.com/GPX/1/1">', text)
trk = root.find(ns + 'trk')
assert [c.tag for c in trk] == [ns + 'name', ns + 'trkseg']
assert trk.find(ns + 'name').text == 'GPS Track'
pts = trk.find(ns + 'trkseg').findall(ns + 'trkpt')
assert len(pts) >= 2, len(pts)
for p in pts:
    assert re.fullmatch(r'-\d+\.\d{6}', p.get('lat')), p.get('lat')
    assert re.fullmatch(r'-\d+\.\d{6}', p.get('lon')), p.get('lon')
    assert abs(float(p.get('lat')) + 33.85) < 1e-6 and abs(float(p.get('lon')) + 151.21) < 1e-6
    assert [c.tag for c in p] == [ns + 'ele', ns + 'time', ns + 'extensions']
    assert p.find(ns + 'ele').text == '545.400000'
    assert re.fullmatch(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ', p.find(ns + 'time').text)
    ext = p.find(ns + 'extensions')
    assert [c.tag for c in ext] == [ns + 'sat', ns + 'speed']
    assert ext.find(ns + 'sat').text == '8' and ext.find(ns + 'speed').text == '5.500000'
depth = {'trk': 2, 'name': 4, 'trkseg': 4, 'trkpt': 6, 'ele': 8, 'time': 8, 'extensions': 8, 'sat': 10, 'speed': 10}
lines = text.split('\n')
assert lines[0] == '<?xml version="1.0" encoding="UTF-8"?>' and lines[-1] == ''
for l in lines[1:-1]:
    tag = re.match(r'\s*</?(\w+)', l).group(1)
    if tag == 'gpx':
        assert not l.startswith(' ')
    else:
        assert l.startswith(' ' * depth[tag]) and l[depth[tag]] == '<', repr(l)
print('ok')
)PY";

// One unit is taken through its states in order: not started, fix without a medium, recording, a
// second track over the first, and stop. The refused starts must leave no file, which the count of
// two tracks at the end confirms.
TEST_F(Gps, PlainTrackOfASouthWesternFix) {
  receiver("/dev/ttymxc0");
  merid_gps::MeridGPS g(&m);
  EXPECT_EQ(g.startRecord(), -1);  // not started
  EXPECT_FALSE(root.exists("/sd1/gps"));
  g.start();
  ASSERT_TRUE(wait_until([&] { return g.fix_state.load() == 2; }));
  double lon = 0, lat = 0, alt = 0, speed = 0;
  int sats = 0, fix = 0;
  std::string when;
  g.getStatus(lon, lat, alt, speed, sats, fix, when);
  // NMEA packs degrees and minutes together: 3351.000 is 33 degrees and 51 minutes, and 51 / 60 =
  // 0.85. In the same way 15112.600 is 151 + 12.6 / 60 = 151.21. getStatus() gives both without a
  // sign; the minus for S and W is checked in the track text.
  EXPECT_NEAR(lat, 33.85, 1e-9);
  EXPECT_NEAR(lon, 151.21, 1e-9);
  EXPECT_EQ(fix, 2);
  EXPECT_EQ(sats, 8);
  // The date field 150326 is day, month, year, and the time field 123519 loses its seconds.
  EXPECT_EQ(when, "2026-03-15 : 12:35");
  // The sampling rate of 50 from SetUp is raised to the minimum instead of being used as it
  // stands.
  EXPECT_EQ(g.poll_interval_ms, merid_gps::POLL_MIN_MS);
  // Without a medium: 7, and no track.
  g_mounted = 0;
  EXPECT_EQ(g.startRecord(), 7);
  g_mounted = 1;
  // The last second of a year, so that the next track, one second later, changes every part of the
  // date and time in its name.
  g_wall = 1767225599;  // 2025-12-31 23:59:59 UTC
  group<recordCfg>("record")->enable_encrypt_record = 0;
  g.record_interval_ms = 100;
  ASSERT_EQ(g.startRecord(), 0);
  EXPECT_EQ(g.track_path, "/sd1/gps/D2025_12_31T23_59_59.gpx");
  // The mask keeps the nine permission bits, so any special bits on the folder do not disturb the
  // comparison.
  EXPECT_EQ(std::filesystem::status(root.at("/sd1/gps")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
  const std::string file = root.at("/sd1/gps/D2025_12_31T23_59_59.gpx");
  // The points are counted in the file while the track is still running, so each one must reach
  // the file without waiting for the end of the track.
  ASSERT_TRUE(wait_until([&] {
    const std::string t = read_file(file);
    size_t n = 0, at = 0;
    while ((at = t.find("<trkpt", at)) != std::string::npos) ++n, ++at;
    return n >= 3;
  }));
  // A new track ends the running one first.
  g_wall = 1767225600;
  ASSERT_EQ(g.startRecord(), 0);
  // The file is read without waiting: the footer of the first track must already be written when
  // startRecord() returns for the second.
  const std::string text = read_file(file);
  EXPECT_EQ(text.substr(text.size() - merid_gps::gpx_footer().size()), merid_gps::gpx_footer());
  EXPECT_TRUE(wait_until([&] { return read_file(root.at("/sd1/gps/D2026_01_01T00_00_00.gpx")).find("<trkpt") != std::string::npos; }));
  // The second track is still running here, so stop() alone has to end it and write its closing
  // tags.
  g.stop();
  EXPECT_EQ(g.isRecording(), 0);
  EXPECT_NE(read_file(root.at("/sd1/gps/D2026_01_01T00_00_00.gpx")).find("</gpx>"), std::string::npos);
  // The checkers are this test's own tools: they run for real although the
  // unit's command runner is dry here.
  std::string out;
  if (unit_test::have_tool("xmllint")) {
    EXPECT_EQ(unit_test::run_for_real({"xmllint", "--noout", file}, &out), 0) << out;
  }
  root.write("/check.py", kGpxCheck);
  EXPECT_EQ(unit_test::run_for_real({"/usr/bin/python3", root.at("/check.py"), file}, &out), 0) << out;
  EXPECT_EQ(out, "ok\n");
  EXPECT_EQ(tracks().size(), 2u);
}

// The application id selects the edition, and start() then fills in the device and the speed code
// of the gps group. Code 2 has to put the line at 9600 baud and code 6 at 115200, as seen from the
// emulator's side.
TEST_F(Gps, SpeedCodesOfBothEditions) {
  struct row {
    int app;
    const char* dev;
    int code, baud;
  } rows[] = {{MERID_APP_ID_PYRRIN, "/dev/ttymxc0", 2, 9600}, {MERID_APP_ID_KOLVET, "/dev/ttyUSB1", 6, 115200}};
  for (const row& r : rows) {
    qcfg->at<app_in_board>(SLOT_app_in_board)->app = r.app;
    receiver(r.dev);
    merid_gps::MeridGPS g(&m);
    g.start();
    EXPECT_EQ(group<gpsCfg>("gps")->device, r.dev);
    EXPECT_EQ(group<gpsCfg>("gps")->baud_rate, r.code);
    ASSERT_TRUE(wait_until([&] { return g.fix_state.load() == 2; })) << r.dev;
    // The emulator logs a speed only when it changes, so the last line is the one in force;
    // earlier lines may show what the terminal had before the unit set it.
    EXPECT_TRUE(wait_until([&] {
      auto l = peer->lines("speed");
      return !l.empty() && l.back() == std::to_string(r.baud);
    })) << r.dev;
    // The unit stops before its emulator goes away, so it does not lose the line while running,
    // and the next round starts with a new pair on the other device.
    g.stop();
    peer.reset();
  }
}

class GpsEncrypted : public Gps {
 protected:
  void SetUp() override {
    Gps::SetUp();
    // A skip in the base class returns only from the base SetUp, so the rest of this one has to be
    // left by hand.
    if (IsSkipped()) return;
    UNIT_REQUIRE_NETNS();
    // g_board_media keeps a pointer to the table, so it has to outlive SetUp. Entries that are not
    // set stay null.
    static vexaapi_t api{};
    api.StreamOpen = j_open;
    api.StreamClose = j_close;
    api.Control = j_control;
    api.GetStreamCount = j_count;
    api.GetStreamByIndex = j_by_index;
    g_board_media.api = &api;
    g_lib.calls.clear();
    g_lib.streams = 0;
    group<recordCfg>("record")->enable_encrypt_record = 1;
    // The socket is bound before a track can start; datagrams then wait in its queue until the
    // test reads them, so the header is not lost.
    listener = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(merid_gps::TRACK_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void TearDown() override {
    if (listener >= 0) ::close(listener);
    Gps::TearDown();
  }
  // Each call empties the queue, so a test that needs all the datagrams has to collect the results
  // of every call. MSG_DONTWAIT makes recv() return -1 once nothing is waiting, which ends the
  // loop.
  std::vector<std::string> datagrams() {
    std::vector<std::string> out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(listener, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }
  int listener = -1;
};

TEST_F(GpsEncrypted, TrackGoesAsDatagramsToTheLibrary) {
  receiver("/dev/ttymxc0");
  group<publicKeyCfg>("publickey")->file_name = "unit.pem";
  merid_gps::MeridGPS g(&m);
  g.start();
  ASSERT_TRUE(wait_until([&] { return g.fix_state.load() == 2; }));
  g_wall = 1767225599;
  g.record_interval_ms = 100;
  ASSERT_EQ(g.startRecord(), 0);
  std::vector<std::string> got;
  ASSERT_TRUE(wait_until([&] {
    for (auto& d : datagrams()) got.push_back(d);
    return got.size() >= 3;
  }));
  g.stopRecord();
  for (auto& d : datagrams()) got.push_back(d);
  // The wait above ended with at least the header and two points; stopRecord() adds the footer,
  // which makes four.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.front(), merid_gps::gpx_header());
  EXPECT_EQ(got.back(), merid_gps::gpx_footer());
  // The loop leaves out the header and the footer. rfind() from position 0 is a test for a prefix,
  // so each datagram in between must begin with a new point.
  for (size_t i = 1; i + 1 < got.size(); ++i) {
    EXPECT_EQ(got[i].rfind("      <trkpt lat=\"-33.850000\" lon=\"-151.210000\">\n", 0), 0u) << got[i];
    EXPECT_LE(got[i].size(), static_cast<size_t>(merid_gps::TRACK_DATAGRAM_MAX));
  }
  EXPECT_EQ(g_lib.params.port, 44334);
  // The library opens the paths as given: both carry the unit's root.
  EXPECT_EQ(std::string(g_lib.params.enc_fn), root.at("/sd1/gps/D2025_12_31T23_59_59.gpx"));
  EXPECT_EQ(std::string(g_lib.params.enc_pubkey_path), root.at("/management/enryption_files/unit.pem"));
  EXPECT_EQ(g_lib.params.buffer_size, 1024);
  EXPECT_EQ(g_lib.params.file_type, 1);
  // With no stream in the library the unit opens one, starts the encryption on it, ends it with
  // 154 and closes it, in this order.
  EXPECT_EQ(g_lib.calls, (std::vector<std::string>{"open 0 8", "control 9 153", "control 9 154", "close 9"}));
  EXPECT_TRUE(tracks().empty());
  g.stop();
}

// "../x.pem" climbs out of the key folder, ".." and "." name folders, and "a/b" leads into a
// subfolder. startRecord() still returns 0 for them, so the refusal shows only in the missing
// datagrams and library calls.
TEST_F(GpsEncrypted, AKeyNameOutsideItsFolderMakesNoTrack) {
  receiver("/dev/ttymxc0");
  merid_gps::MeridGPS g(&m);
  g.start();
  for (const char* name : {"../x.pem", "..", ".", "a/b"}) {
    group<publicKeyCfg>("publickey")->file_name = name;
    g_lib.calls.clear();
    ASSERT_EQ(g.startRecord(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what the thread would send
    g.stopRecord();
    EXPECT_TRUE(datagrams().empty()) << name;
    EXPECT_TRUE(g_lib.calls.empty()) << name;
  }
  // An existing stream serves the track and stays open.
  g_lib.streams = 1;
  group<publicKeyCfg>("publickey")->file_name = "k.pem";
  ASSERT_EQ(g.startRecord(), 0);
  ASSERT_TRUE(wait_until([&] { return !datagrams().empty(); }));
  g.stop();
  // Stream 7 belongs to the library, so the journal must hold no open and no close for it.
  EXPECT_EQ(g_lib.calls, (std::vector<std::string>{"control 7 153", "control 7 154"}));
  EXPECT_TRUE(tracks().empty());
}

}  // namespace
