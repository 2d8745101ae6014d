// NMEA parser and GPS receiver (the receiver against an emulated GPS on a
// pseudo-terminal, its power pin in a sysfs tree under the unit root).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cmd_runner.h"
#include "devices/gps.h"
#include "pty_peer.h"

using namespace pty_test;

namespace {

// Starts from a zeroed record, so whatever is set afterwards came from this burst.
GPSData parse(const std::string& burst) {
  GPSData d{};
  gps_parseNMEA(burst, d);
  return d;
}

std::string hex_of(const std::string& text) { return to_hex(text); }

}  // namespace

TEST(nmea_parser, sentence_table) {
  // One sentence and the record expected from it. A zero means the sentence must leave that field
  // untouched, as every row starts from a cleared record.
  struct Row {
    const char* line;
    int usable;
    double lat, lon, alt, speed;
    int in_use, in_view;
    char ns, ew;
  };
  // Positions stay in the NMEA degrees-and-minutes form: 4807.038 means 48 degrees 7.038 minutes
  // and is not turned into 48.1173. South and west are kept as letters while the numbers stay
  // positive. The GSA count is the number of filled satellite slots, 8 in the row with 04, 05, 09,
  // 12, 24, 25, 26 and 27. A GNS sentence fills the position but is not usable by itself.
  const Row rows[] = {
      {"$GPGGA,123519,4807.038,N,01131.000,E,0,08,0.9,545.4,M,46.9,M,,*47", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", 1, 4807.038, 1131.0, 545.4, 0, 8, 0, 'N', 'E'},
      {"$GNGGA,123519,4807.038,S,01131.000,W,2,12,0.9,10.5,M,46.9,M,,*47", 1, 4807.038, 1131.0, 10.5, 0, 12, 0, 'S', 'W'},
      {"$GPRMC,225446,V,4916.45,N,12311.12,W,000.5,054.7,150324,020.3,E*68", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"$GPRMC,225446,A,4916.45,N,12311.12,W,000.5,054.7,150324,020.3,E*68", 1, 4916.45, 12311.12, 0, 0.5, 0, 0, 'N', 'W'},
      {"$GPGLL,4916.45,N,12311.12,W,225444,A*1D", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"$GPGLL,4916.45,N,12311.12,W,225444,A,A*5C", 1, 4916.45, 12311.12, 0, 0, 0, 0, 'N', 'W'},
      {"$GPGSA,A,1,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"$GPGSA,A,3,04,05,,09,12,,,24,25,26,27,,2.5,1.3,2.1*39", 1, 0, 0, 0, 0, 8, 0, 0, 0},
      {"$GPGSA,A,3,,,,,,,,,,,,,2.5,1.3,2.1*39", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K,A*25", 1, 0, 0, 0, 5.5, 0, 0, 0, 0},
      {"$GPVTG,,T,,M,,N,,K,N*2C", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K,N*25", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"$GPGSV,2,1,08,01,40,083,46,02,17,308,41*75", 0, 0, 0, 0, 0, 0, 8, 0, 0},
      {"$GAGSA,A,3,01,02*00", 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {"$PQGSA,A,1,01,02*00", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"$GAGNS,112257.00,3844.24011,N,00908.43828,W,AN,03,10.5,1000.0,47.0,1.0,0000,V*27", 0, 3844.24011, 908.43828, 1000.0, 0, 3, 0, 'N', 'W'},
      {"$GPDTM,W84,,0.0,N,0.0,E,0.0,W84*6F", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"$GPGRS,024603.00,1,-1.8,-2.7,0.3,,,,,,,,,*6C", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      // Fields that do not convert, and short times or dates: ignored whole.
      {"$GPGGA,123519,48x7.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"$GPGGA,1235,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,zz,0.9,545.4,M,46.9,M,,*47", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"$GPRMC,225446,A,4916.45,N,12311.12,W,000.5,054.7,1503,020.3,E*68", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"$GPRMC,225446,A,4916.45,N,12311.12,W,1e999,054.7,150324,020.3,E*68", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"$GPGSV,1,1,x8*75", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"$GPGGA", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"$,,,,*", 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    GPSData d{};
    // The parser has to write usable for every sentence, including ignored ones; a skipped write
    // would leave -1 and fail the row.
    int usable = -1;
    std::string time, date;
    gps_parseNMEASentence(r.line, d, usable, time, date);
    // Names the sentence in any failure message, since the checks below share their lines across
    // all rows.
    SCOPED_TRACE(r.line);
    EXPECT_EQ(usable, r.usable);
    EXPECT_DOUBLE_EQ(d.latitude, r.lat);
    EXPECT_DOUBLE_EQ(d.longitude, r.lon);
    EXPECT_DOUBLE_EQ(d.altitude, r.alt);
    EXPECT_DOUBLE_EQ(d.speed, r.speed);
    EXPECT_EQ(d.satellites_in_use, r.in_use);
    EXPECT_EQ(d.satellites_in_view, r.in_view);
    EXPECT_EQ(d.north_south, r.ns);
    EXPECT_EQ(d.east_west, r.ew);
  }
}

TEST(nmea_parser, burst_sets_date_time_and_holds_then_clears) {
  // Junk, blank lines and spaces around a sentence must not disturb the parse. The date comes from
  // the RMC sentence and the time from the later GGA one, so the second is 47 and not 46.
  GPSData d = parse(
      "junk line\r\n"
      "$GPRMC,225446.25,A,4916.45,N,12311.12,W,000.5,054.7,150324,020.3,E*68\r\n"
      "\r\n"
      "  $GPGGA,225447,4916.45,N,12311.12,W,1,07,0.9,12.5,M,46.9,M,,*47  \r\n");
  EXPECT_EQ(d.fix, 1);
  // Dates follow the struct tm convention: 150324 becomes day 15, month 2 counted from zero, and
  // year 124 counted from 1900.
  EXPECT_EQ(d.year, 124);
  EXPECT_EQ(d.month, 2);
  EXPECT_EQ(d.day, 15);
  EXPECT_EQ(d.hour, 22);
  EXPECT_EQ(d.minute, 54);
  EXPECT_EQ(d.second, 47);
  EXPECT_DOUBLE_EQ(d.latitude, 4916.45);
  EXPECT_EQ(d.satellites_in_use, 7);

  // Within the hold time a burst without a fix keeps the record.
  gps_parseNMEA("\r\n\r\n", d);
  EXPECT_EQ(d.fix, 1);
  EXPECT_DOUBLE_EQ(d.latitude, 4916.45);
  // A satellites-in-view sentence brings no fix, yet it updates its own field while the held fix
  // stays in place.
  gps_parseNMEA("$GPGSV,2,1,08,01,40,083,46*75\r\n", d);
  EXPECT_EQ(d.fix, 1);
  EXPECT_EQ(d.satellites_in_view, 8);

  // After it, the record is cleared.
  std::this_thread::sleep_for(std::chrono::milliseconds(nmea::HOLD_MS + 100));
  gps_parseNMEA("no sentence here", d);
  EXPECT_EQ(d.fix, 0);
  EXPECT_DOUBLE_EQ(d.latitude, 0.0);
  EXPECT_EQ(d.year, 0);
}

TEST(nmea_parser, helpers) {
  // An empty field after the last separator is dropped, while one between separators is kept, so
  // later fields keep their positions. The checksum stays attached to the last field.
  EXPECT_EQ(nmeaSplitSentence("a,b,", ','), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(nmeaSplitSentence("a,,b*12", ','), (std::vector<std::string>{"a", "", "b*12"}));
  int h = -1, m = -1, s = -1;
  // A time that is too short is refused before any output is written, so h keeps its -1.
  EXPECT_FALSE(convertToTimeComponents("1234", h, m, s));
  EXPECT_EQ(h, -1);
  // Second 60 is accepted, as a leap second needs it, and the fraction is cut off.
  EXPECT_TRUE(convertToTimeComponents("235960.5", h, m, s));
  EXPECT_EQ(s, 60);
  int y, mo, da;
  // Two-digit years count from 2000, so 99 gives 199 in years since 1900.
  EXPECT_TRUE(convertToDateComponents("010199", y, mo, da));
  EXPECT_EQ(y, 199);
  EXPECT_EQ(mo, 0);
}

class gps_receiver : public ::testing::Test {
 protected:
  // Prepares the pin's sysfs files as plain files under the root, so the receiver's writes can be
  // read back by pin().
  void SetUp() override {
    root.write("/sys/class/gpio/export", "");
    root.write("/sys/class/gpio/unexport", "");
    root.write("/sys/class/gpio/gpio0/direction", "");
    root.write("/sys/class/gpio/gpio0/value", "");
  }
  // Takes the text up to the first newline, or all of it if there is none, so "1" and "1\n"
  // compare alike.
  std::string pin() const {
    std::string v = root.read("/sys/class/gpio/gpio0/value");
    return v.substr(0, v.find_first_of("\n"));
  }
  unit_test::TempRoot root;
};

TEST_F(gps_receiver, reads_bursts_queues_raw_data_and_powers_the_receiver) {
  PyPeer rx(root, "/dev/ttymxc1", "");
  ASSERT_TRUE(rx.ready());
  gps g;
  g.device = "/dev/ttymxc1";
  // A typed null pointer, so that EXPECT_EQ compares two block_t pointers.
  block_t* none_yet = nullptr;
  int len = 0;
  EXPECT_EQ(g.get_rawdata(10, len), none_yet);
  g.start();
  EXPECT_EQ(g.is_running(), 1);
  EXPECT_EQ(pin(), "1");

  // One burst of 1100 bytes without a pause: the first 1024 are one burst.
  std::string big = "$GPGGA,101010,1111.11,N,02222.22,E,1,05,0.9,33.0,M,46.9,M,,*47\r\n";
  while (big.size() < 1100) big += "$GPGRS,024603.00,1,-1.8,-2.7,0.3,,,,,,,,,*6C\r\n";
  // The loop overshoots by part of a line; cutting to exactly 1100 bytes makes the remainder after
  // the first burst 1100 - 1024 = 76.
  big.resize(1100);
  // Sending waits until the receiver has the line open. Both opens belong to it, as the count must
  // fall to 0 after stop() while the emulator is still there.
  ASSERT_TRUE(wait_until([&] { return pty_test::open_count(rx.tty()) == 2; }, 10000));
  rx.send_hex(hex_of(big));
  block_t* b = g.get_rawdata(5000, len);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(len, gpsrx::BURST_MAX);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->p_buffer), 1024), big.substr(0, 1024));
  // A block handed out by get_rawdata belongs to the caller, who has to release it.
  block_Release(b);
  GPSData d{};
  // The burst is queued before it is parsed.
  ASSERT_TRUE(wait_until([&] { g.get_info(d); return d.fix == 1; }, 5000));
  EXPECT_DOUBLE_EQ(d.altitude, 33.0);
  EXPECT_EQ(d.hour, 10);
  b = g.get_rawdata(5000, len);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(len, 1100 - 1024);
  block_Release(b);

  // Six bursts with pauses: the record follows every one, at most four wait.
  for (int i = 1; i <= 6; ++i) {
    char s[128];
    std::snprintf(s, sizeof s, "$GPGGA,101010,1111.11,N,02222.22,E,1,05,0.9,%d.0,M,46.9,M,,*47\r\n", i);
    rx.send_hex(hex_of(s));
    // The pause makes each sentence a burst of its own; sent back to back, they could be read as
    // one.
    rx.command("sleep 250");
  }
  // The altitude carries the burst number, so 6.0 means the last one was parsed. As queuing comes
  // before parsing, all six have reached the queue by now, and the count below can no longer grow.
  ASSERT_TRUE(wait_until([&] { g.get_info(d); return d.altitude == 6.0; }, 15000));
  int queued = 0;
  while ((b = g.get_rawdata(300, len)) != nullptr) {
    ++queued;
    block_Release(b);
  }
  EXPECT_EQ(queued, gpsrx::RAW_QUEUE_MAX);

  // The power-down request goes out once.
  g.fullStop();
  ASSERT_TRUE(wait_until([&] { return rx.received().find("B5620241" "0800" "0000000000000002" "4D35") != std::string::npos; }, 5000));

  g.stop();
  EXPECT_EQ(g.is_running(), 0);
  EXPECT_EQ(pin(), "0");
  EXPECT_EQ(g.get_rawdata(10, len), none_yet);
  EXPECT_EQ(pty_test::open_count(rx.tty()), 0);

  // Started again, it reads again.
  g.start();
  EXPECT_EQ(pin(), "1");
  rx.send_hex(hex_of("$GPGGA,101010,1111.11,N,02222.22,E,1,05,0.9,77.0,M,46.9,M,,*47\r\n"));
  // 77.0 differs from the earlier altitudes, so a record left over from the first run cannot
  // satisfy this wait.
  ASSERT_TRUE(wait_until([&] { g.get_info(d); return d.altitude == 77.0; }, 10000));
  g.stop();
}

TEST_F(gps_receiver, missing_device_keeps_retrying_and_stops) {
  gps g;
  g.device = "/dev/ttymxc1";
  // No terminal was created for this path, yet starting still counts as running: a device that
  // cannot be opened is not fatal.
  g.start();
  EXPECT_EQ(g.is_running(), 1);
  GPSData d{};
  g.get_info(d);
  EXPECT_EQ(d.fix, 0);
  const auto t0 = std::chrono::steady_clock::now();
  g.stop();
  // stop() must cut short the wait between attempts instead of sitting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
}

TEST_F(gps_receiver, kml_track_file_is_valid_xml) {
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint is not installed";
  root.write("/tracks/.keep", "");
  gps g;
  EXPECT_EQ(g.start_recording(const_cast<char*>("/tracks/path.kml"), 1), 0);
  EXPECT_EQ(g.is_recording(), 1);
  // Starting while a recording is active reports success but changes nothing: no second file
  // appears and the first recording goes on.
  EXPECT_EQ(g.start_recording(const_cast<char*>("/tracks/other.kml"), 1), 0);
  EXPECT_FALSE(root.exists("/tracks/other.kml"));
  EXPECT_EQ(g.stop_recording(), 0);
  EXPECT_EQ(g.is_recording(), 0);
  EXPECT_EQ(g.start_recording(const_cast<char*>("/no/such/dir/x.kml"), 1), -1);
  // Read after stop_recording(), so the checks and xmllint see the finished document.
  const std::string text = root.read("/tracks/path.kml");
  EXPECT_NE(text.find("<name>VEXA-Path</name>"), std::string::npos);
  EXPECT_NE(text.find("<description>kml recording</description>"), std::string::npos);
  std::string out;
  EXPECT_EQ(unit_test::run_for_real({"xmllint", "--noout", root.at("/tracks/path.kml")}, &out), 0) << out;
}
