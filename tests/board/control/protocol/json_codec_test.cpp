// Golden tables of the JSON codec: requests to command records and reply
// records to text, with the edge cases of each layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfg_records.h"
#include "control_test_util.h"
#include "json_codec.h"

using namespace ctl_test;

namespace {

struct decoded {
  int rc;
  cmdmsg_t rec;
};

decoded decode(const std::string& text) {
  decoded d{};
  std::vector<unsigned char> t(text.begin(), text.end());
  t.push_back(0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  d.rc = decode_msg(&d.rec, t.data());
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return d;
}

std::string payload_hex(const cmdmsg_t& r, size_t n) { return hex(bytes(r.payload, r.payload + n)); }

struct dec_row {
  const char* json;
  int rc;
  int id;
  int len;
  const char* payload;  // hex of the first bytes
};

TEST(JsonDecode, GoldenRequests) {
  const dec_row rows[] = {
      {R"({"id": 49, "len": 4, "data": [1, 2, 3, 4]})", 0, 49, 4, "01 02 03 04 00 00 00"},
      {R"({"id": 305, "len": 260, "data": [1, 2, 3, 4]})", 0, 49, 4, "01 02 03 04"},
      {R"({"id": 2, "len": 1, "data": [258]})", 0, 2, 1, "02 01 00 00"},
      {R"({"id": 16, "len": 5, "data": [7, 70000]})", 0, 16, 5, "07 70 11 01 00"},
      {R"({"id": 66, "len": 6, "data": [1, 2, -1]})", 0, 66, 6, "01 02 FF FF FF FF"},
      {R"({"id": 15, "len": 4, "data": [76, 125, 27, 60]})", 0, 15, 4, "4C 7D 1B 3C 00"},
      {R"({"id": 23, "len": 6, "data": [1, 1, 9, 0, 2, 8]})", 0, 23, 6, "01 01 09 00 02 08 00 00 00"},
      {R"({"id": 9, "len": 6, "data": ["13:05:09", "24/12/2024"]})", 0, 9, 6, "0D 05 09 18 0C 18"},
      {R"({"id": 19, "len": 11, "data": [15, 1, "10.1.2.3", 4660]})", 0, 19, 11, "0F 00 00 00 01 0A 01 02 03 34 12"},
      {R"({"id": 25, "len": 21, "data": [1, 1920, 1080, 3, 4, 5, 6, 7, 8, 513, 9, 10, 11]})", 0, 25, 21,
       "01 80 07 38 04 03 00 04 00 05 06 07 08 01 02 09 0A 0B 00 00 00"},
      {R"({"id": 27, "len": 28, "data": [1, 0, 1, 1, "10.0.0.2", "255.0.0.0", "", "x", "1.2.3.4", "5.6.7.8"]})", 0,
       27, 28, "01 00 01 01 0A 00 00 02 FF 00 00 00 00 00 00 00 FF FF FF FF 01 02 03 04 05 06 07 08"},
      {R"({"id": 36, "len": 9, "data": ["adm", 1234]})", 0, 36, 9, "61 64 6D 00 31 32 33 34 00"},
      {R"({"id": 44, "len": 6, "data": ["a", "pw"]})", 0, 44, 6, "61 00 70 77 00"},
      {R"({"id": 51, "len": 8, "data": [1, 2, -15, 16, 23, 0, 8, 9]})", 0, 51, 8, "01 02 FF 02 02 00 01 01"},
      {R"({"id": 53, "len": 90, "data": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, "hi"]})", 0, 53, 90,
       "01 02 03 04 05 06 07 08 09 0A 00 68 69 00"},
      {R"({"id": 68, "len": 6, "data": [1, 2, 300, 400]})", 0, 68, 6, "01 02 2C 01 90 01"},
      {R"({"id": 74, "len": 9, "data": [1, 2, 3, 4, 2, "rtsp"]})", 0, 74, 9, "01 02 03 04 02 72 74 73 70 00"},
      {R"({"id": 74, "len": 9, "data": [1, 2, 3, 4, 5, "ab"]})", 0, 74, 9, "01 02 03 04 05 61 62 00 00 00 00 00"},
      {R"({"id": 102, "len": 16, "data": [3, 1, 6, 0, 5, 1, 2, 1, 0, 1, 10000, "10.0.0.7"]})", 0, 102, 16,
       "03 01 06 00 05 01 02 01 00 01 10 27 0A 00 00 07"},
      {R"({"id": 106, "len": 13, "data": [2, 1, "192.168.5.6", 8080, 1, 3, 4, 1, 1]})", 0, 106, 13,
       "02 01 C0 A8 05 06 90 1F 01 03 04 01 01"},
      {R"({"id": 111, "len": 70, "data": [1, 554, 1, "user", "pass", 8554]})", 0, 111, 70, "01 2A 02 01 75 73 65 72 00"},
      {R"({"id": 143, "len": 12, "data": [1, "ttyS1", 9600, 1, 2, 3, 4]})", 0, 143, 12,
       "01 05 74 74 79 53 31 80 25 01 02 03 04"},
      {R"({"id": 195, "len": 5, "data": [1, 2, 70000]})", 0, 195, 5, "01 02 70 11 01 00"},
      {R"({"id": 222, "len": 0, "data": ["8101"]})", 0, 222, 4, "38 31 30 31 00"},
      {R"({"id": 235, "len": 60, "data": [0, 1, 20, "data", "x"]})", 0, 235, 60, "00 01 14 00 64 61 74 61 00"},
      {R"({"id": 3, "len": 6, "data": [262, 1]})", 0, 3, 6, "06 01 01 00 00 00"},
      {R"({"id": 3, "len": 0, "data": [282, 7, 1, 0, 1]})", 0, 3, 8, "1A 01 07 00 00 00 01 00"},
      {R"({"id": 3, "len": 0, "data": [282, 7, 1, 0, 1, 2, 3, 4, 5, 6]})", 0, 3, 32,
       "1A 01 07 00 00 00 01 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00"},
      {R"({"id": 3, "len": 0, "data": [283, 5, 6, 1, 10, 20, 30, 40, 50]})", 0, 3, 27,
       "1B 01 05 00 00 00 06 00 00 00 01 0A 00 00 00 14 00 00 00 1E"},
      {R"({"id": 3, "len": 0, "data": [284, 2, 9]})", 0, 3, 4, "1C 01 02 01"},
      {R"({"id": 3, "len": 7, "data": [303, 1, 3, "abcdef"]})", 0, 3, 7, "2F 01 01 03 61 62 63 64 00"},
      {R"({"id": 3, "len": 7, "data": [256, 1, 2, 1, "abcdef"]})", 0, 3, 7, "00 01 01 02 01 61 62 63 00"},
      {R"({"id": 10, "len": 0})", 0, 10, 0, "00"},
      {R"({"id": 250, "len": 0})", 0, 250, 0, "00"},
      {R"({"id": 49, "len": 4, "data": [1, 2, 3, 4, 5, 6]})", 0, 49, 4, "01 02 03 04 00"},  // extra elements ignored
      // failures: the id is kept for the failure reply
      {R"({"id": 49, "len": 4, "data": [1, 2, 3]})", -1, 49, 4, "01 02 03 00"},
      {R"({"id": 49, "len": 4, "data": [1, "2", 3, 4]})", -1, 49, 4, "01 00"},
      {R"({"id": 49, "len": 4, "data": [1, 2.5, 3, 4]})", -1, 49, 4, "01 00"},
      {R"({"id": 49, "len": 4})", -1, 49, 4, "00"},
      {R"({"id": 49, "data": [1, 2, 3, 4]})", -1, 49, 0, "00"},
      {R"({"id": 10})", -1, 10, 0, "00"},
      {R"({"id": "49", "len": 4})", -1, 0, 0, "00"},
      {R"({"len": 4})", -1, 0, 0, "00"},
      {R"({})", -1, 0, 0, "00"},
      {R"([1, 2])", -1, 0, 0, "00"},
      {"not json", -1, 0, 0, "00"},
      {R"({"id": 9, "len": 6, "data": ["13:05", "24/12/2024"]})", -1, 9, 6, "00"},
      {R"({"id": 19, "len": 11, "data": [15, 1, "10.1.2", 4660]})", -1, 19, 11, "0F 00 00 00 01 00"},
      {R"({"id": 27, "len": 28, "data": [1, 0, 1, 1, "10.0.0.2", 5, "", "", "", ""]})", -1, 27, 28,
       "01 00 01 01 00 00 00 00"},
      {R"({"id": 246, "len": 7, "data": [0, 1, 2, 3, 4, 5, 6]})", -1, 246, 7, "00"},
      {R"({"id": 247, "len": 14, "data": [0]})", -1, 247, 14, "00"},
      {R"({"id": 39, "len": 1, "data": [0]})", -1, 39, 1, "00"},
      {R"({"id": 3, "len": 0, "data": [282, 7, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
         19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46,
         47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63]})", -1, 3, 0, "1A 01"},
      {R"({"id": 74, "len": 9, "data": [1, 2, 3, 4, 250, "ab"]})", -1, 74, 9, "01 02 03 04 FA 00"},
  };
  for (const dec_row& r : rows) {
    SCOPED_TRACE(r.json);
    const decoded d = decode(r.json);
    EXPECT_EQ(d.rc, r.rc);
    EXPECT_EQ(d.rec.id, r.id);
    EXPECT_EQ(d.rec.length, r.len);
    const std::string want = r.payload;
    EXPECT_EQ(payload_hex(d.rec, (want.size() + 1) / 3), want);
  }
}

TEST(JsonDecode, TextBoundsOfThePayload) {
  // user name and password with their two NULs must fit the 256 payload bytes
  const std::string u(127, 'u'), p(127, 'p');
  EXPECT_EQ(decode(R"({"id": 36, "len": 0, "data": [")" + u + R"(", ")" + p + R"("]})").rc, 0);
  EXPECT_EQ(decode(R"({"id": 36, "len": 0, "data": [")" + u + R"(", ")" + p + R"(p"]})").rc, -1);
  // fixed fields cut their texts
  const decoded v = decode(R"({"id": 221, "len": 32, "data": [")" + std::string(40, 'v') + R"("]})");
  EXPECT_EQ(v.rc, 0);
  EXPECT_EQ(v.rec.payload[31], 'v');
  EXPECT_EQ(v.rec.payload[32], 0);
  // 30 points fit, 31 do not
  std::string pts = R"({"id": 3, "len": 0, "data": [283, 1, 2, 0)";
  for (int i = 0; i < 60; ++i) pts += ", " + std::to_string(i);
  EXPECT_EQ(decode(pts + "]}").rc, 0);
  EXPECT_EQ(decode(pts + ", 1, 2]}").rc, -1);
}

TEST(JsonDecode, FailureLineCarriesNoText) {
  std::vector<unsigned char> t;
  const std::string bad = R"({"id": 36, "len": 0, "data": ["admin", "Secr3tPw", 1], "x": [)";
  for (const std::string& s : {bad, std::string(R"({"id": 36, "len": 0, "data": [7, "Secr3tPw"]})")}) {
    t.assign(s.begin(), s.end());
    t.push_back(0);
    cmdmsg_t rec{};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    decode_msg(&rec, t.data());
    const std::string err = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.find("Secr3tPw"), std::string::npos) << err;
  }
}

struct enc_row {
  int id;
  std::vector<uint8_t> payload;
  const char* json;
};

std::string encode(int id, const std::vector<uint8_t>& payload, const char* before = "") {
  std::vector<uint8_t> rec(CTL_JSON_REPLY_RECORD, 0);
  rec[1] = static_cast<uint8_t>(id);
  if (!payload.empty()) std::memcpy(rec.data() + CTL_HEADER_SIZE, payload.data(), payload.size());
  std::vector<char> out(CTL_JSON_OUT_SIZE, 0);
  std::strcpy(out.data(), before);
  testing::internal::CaptureStdout();
  encode_msg(reinterpret_cast<cmdmsg_t*>(rec.data()), out.data());
  testing::internal::GetCapturedStdout();
  return out.data();
}

TEST(JsonEncode, GoldenReplies) {
  const enc_row rows[] = {
      {255, {0xBB, 15, 0}, R"({"id": 255, "len": 3, "data": [187, 15, 0]})"},
      {254, {0xFB, 0xFF, 0xFF, 0xFF}, R"({"id": 254, "len": 1, "data": [5]})"},
      {14, {2}, R"({"id": 14, "len": 1, "data": [2]})"},
      {142, {1, 250}, R"({"id": 142, "len": 2, "data": [1, 250]})"},
      {24, {1, 1, 6, 0, 2, 8}, R"({"id": 24, "len": 6, "data": [1, 1, 6, 0, 2, 8]})"},
      {10, {9, 5, 7, 3, 2, 126}, R"({"id": 10, "len": 2, "data": ["09:05:07", "03/02/2026"]})"},
      {11, {0x6A, 0xC9, 0x01, 0x00}, R"({"id": 11, "len": 1, "data": [117098]})"},
      {20, {0xFF, 0xFF, 0xFF, 0xFF, 1, 10, 1, 2, 3, 0x34, 0x12}, R"({"id": 20, "len": 1, "data": [-1, 1, "10.1.2.3", 4660]})"},
      {28, {0, 0, 1, 1, 10, 1, 2, 3, 255, 255, 0, 0, 10, 1, 0, 1, 10, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4},
       R"({"id": 28, "len": 10, "data": [0, 0, 1, 1, "10.1.2.3", "255.255.0.0", "10.1.0.1", "10.1.0.0", "0.0.0.0", "1.2.3.4"]})"},
      {52, {1, 2, 3, 4, 5, 6, 7, 8}, R"({"id": 52, "len": 8, "data": [1, 2, 24, 32, 40, 48, 56, 64]})"},
      {55, {0, 1, 2, 0xAB, 3, 4, 5, 6, 10, 0, 0, 1}, R"({"id": 55, "len": 4, "data": [0, 1, "02:ab:03:04:05:06", "10.0.0.1"]})"},
      {103, {3, 1, 6, 0, 5, 1, 2, 1, 0, 1, 0x10, 0x27, 10, 0, 0, 7},
       R"({"id": 103, "len": 12, "data": [3, 1, 6, 0, 5, 1, 2, 1, 0, 1, 10000, "10.0.0.7"]})"},
      {110, {'4', '1', 0}, R"({"id": 110, "len": 1, "data": ["41"]})"},
      {122, {1, 1, 'x'}, R"({"id": 122, "len": 3, "data": [1, 1, "none"]})"},
      {122, {1, 2, 'h', 'd', 'm', 'i'}, R"({"id": 122, "len": 3, "data": [1, 2, "hdmi"]})"},
      {204, {0, 'A', 'P', 'P'}, R"({"id": 204, "len": 2, "data": [0, "APP"]})"},
      {177, {1, 0, 0, 0, 't', 't', 'y'}, R"({"id": 177, "len": 2, "data": [1, "tty"]})"},
      {144, {1, 3, 'a', 'b', 'c', 0x80, 0x25, 1, 2, 3, 4}, R"({"id": 144, "len": 7, "data": [1, "abc", 9600, 1, 3, 2, 4]})"},
      {3, {0x08, 0x01, 5, 0x10, 0x27}, R"({"id": 3, "len": 3, "data": [264, 5, 16]})"},
      {3, {0x0F, 0x01, 1, 0xDC, 0x05}, R"({"id": 3, "len": 3, "data": [271, 1, 1500]})"},
      {3, {0x01, 0x01, 1, 2, 3, 'u', 'r', 'l'}, R"({"id": 3, "len": 4, "data": [257, 1, 2, "url"]})"},
  };
  for (const enc_row& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(encode(r.id, r.payload), r.json);
  }
}

TEST(JsonEncode, SystemInfoAndReals) {
  std::vector<uint8_t> p(149, 0);
  std::memcpy(&p[0], "B2", 2);
  std::memcpy(&p[119], "name", 4);
  p[30] = 4;
  p[31] = 0x08, p[32] = 0x07;
  EXPECT_EQ(encode(113, p), R"({"id": 113, "len": 20, "data": ["B2", "", 4, 1800, "", "", 0, 0, "", "", 0, "name", 0, 0, 0, 0, 0, 0, 0, 0]})");
  std::vector<uint8_t> nv(66, 0);
  nv[0] = 1;
  const double d = 1.5;
  std::memcpy(&nv[2], &d, 8);
  EXPECT_EQ(encode(220, nv), R"({"id": 220, "len": 10, "data": [1, 0, 1.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]})");
}

TEST(JsonEncode, RepliesWithoutFormLeaveTheBufferAlone) {
  EXPECT_EQ(encode(4, {1, 2}, "previous"), "previous");
  EXPECT_EQ(encode(2, {1, 2}, "previous"), "previous");
  EXPECT_EQ(encode(3, {0x0C, 0x01}, "previous"), "previous");  // a set command: no reply form
  EXPECT_EQ(encode(204, {0, 0xFF, 0xFE}, "previous"), "previous");  // not UTF-8
}

TEST(JsonEncode, PanoramaFromTheRecord) {
  Unit unit;
  auto* ps = unit.cfg->at<panorama_setup>(SLOT_panorama_setup);
  ASSERT_NE(ps, nullptr);
  ps->bg_width = 1920, ps->bg_hight = 1080, ps->bg_color = -1;
  ps->cameras_position[0] = -5;  // the other values keep their defaults
  ps->muxes[2] = 3, ps->active = 1;
  EXPECT_EQ(encode(175, {}), R"({"id": 175, "len": 11, "data": [1920, 1080, -1, -5, 100, 1240, 100, 1, 2, 3, 1]})");
}

}  // namespace
