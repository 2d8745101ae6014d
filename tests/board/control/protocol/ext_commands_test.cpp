// The extended commands of id 3, run in process on a unit root with a board
// core that only records; their JSON forms where the reply has one.
#include <gtest/gtest.h>

#include <jansson.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ai_encode_cfg.h"
#include "cfg_records.h"
#include "control_test_util.h"
#include "json_codec.h"
#include "media_test_board.h"

using namespace ctl_test;

namespace {

bytes sub(uint16_t id, bytes rest = {}) {
  bytes p(2 + rest.size());
  p[0] = static_cast<uint8_t>(id);
  p[1] = static_cast<uint8_t>(id >> 8);
  std::copy(rest.begin(), rest.end(), p.begin() + 2);
  return p;
}

class Ext : public ::testing::Test {
 protected:
  Ext() { install_recording_media(); }
  ~Ext() override { control_set_media_ops(nullptr); }
  Unit unit;
  media_log& log = media_recorded();

  bytes data(const bytes& payload) {
    const bytes r = call(3, payload);
    if (r[1] == CTL_STATUS_ID) return {};
    return bytes(r.begin() + CTL_HEADER_SIZE, r.end());
  }
  bytes quiet(const bytes& payload) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bytes r = call(3, payload);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return r;
  }
};

TEST_F(Ext, PingAndSubIdsOutsideTheRange) {
  EXPECT_EQ(hex(call(3, {0x18, 0x01})), hex(frame(3, {0x18, 0x01})));
  for (uint16_t s : {0, 255, 305, 0xFFFF}) EXPECT_EQ(call(3, sub(s, {0})), fail(3)) << s;
}

struct pair_row {
  uint16_t set;
  bytes request;  // after the sub-id
  uint16_t get;
  bytes query;
  bytes answer;  // after the sub-id (or the whole reply for 293)
};

TEST_F(Ext, SetGetPairsSurviveAReread) {
  const pair_row rows[] = {
      {256, {2, 1, 13, 'r', 't', 's', 'p', ':', '/', '/', 'h', '/', 'm', 'u', 'x', '1'}, 257, {2},
       {2, 1, 13, 'r', 't', 's', 'p', ':', '/', '/', 'h', '/', 'm', 'u', 'x', '1'}},
      {258, {3}, 259, {}, {3}},
      {260, {1}, 261, {}, {1}},
      {263, {4, 2}, 264, {4}, {4, 2}},
      {265, {5, 1, 0xDC, 0x05}, 266, {5}, {5, 1, 0xDC, 0x05}},
      {298, {6, 1, 0x80, 0x02, 0xE0, 0x01, 3, 1, 0x64, 0}, 299, {6}, {6, 1, 0x80, 0x02, 0xE0, 0x01, 3, 1, 0x64, 0}},
      {270, {1, 0xDC, 0x05}, 271, {}, {1, 0xDC, 0x05}},
      {272, {1, 10, 0, 0, 9}, 273, {}, {1, 10, 0, 0, 9}},
      {275, {2}, 276, {}, {2}},
      {277, {1}, 278, {}, {1}},
      {286, {1}, 287, {}, {1}},
      {294, {7, 1}, 295, {7}, {7, 1}},
      {288, {1, 239, 1, 2, 3}, 289, {1}, {1, 239, 1, 2, 3}},
      {291, {2, 1, 1, 0, 1, 0x90, 0x1F, 10, 0, 0, 7, 15, 255, 128, 0, 3}, 290, {2},
       {2, 1, 1, 0, 1, 0x90, 0x1F, 10, 0, 0, 7, 15, 255, 128, 0, 3}},
      {268, {50, 1, 60, 15, 5, 0x40, 0x1F, 0, 0, 0xE8, 0x03, 0, 0, 9, 1, 10, 30, 0x2C, 0x01, 1, 1, 0x10, 0x27, 0, 0,
             0xC8, 0, 0, 0},
       267, {},
       {50, 1, 60, 15, 5, 0x40, 0x1F, 0, 0, 0xE8, 0x03, 0, 0, 0, 1, 10, 30, 0x2C, 0x01, 1, 1, 0x10, 0x27, 0, 0, 0xC8, 0,
        0, 0}},  // byte 15, the AI channel, is not stored
  };
  for (const pair_row& r : rows) {
    SCOPED_TRACE(testing::Message() << "set " << r.set);
    EXPECT_EQ(call(3, sub(r.set, r.request)), ok(3));
    EXPECT_EQ(hex(data(sub(r.get, r.query))), hex(sub(r.get, r.answer)));
  }
  unit.reread();
  for (const pair_row& r : rows) {
    SCOPED_TRACE(testing::Message() << "after re-read, get " << r.get);
    EXPECT_EQ(hex(data(sub(r.get, r.query))), hex(sub(r.get, r.answer)));
  }
  // 292/293: the detection flag alone; 293 answers without the sub-id.
  EXPECT_EQ(call(3, sub(292, {2, 0})), ok(3));
  EXPECT_EQ(hex(data(sub(293, {2}))), "02 00");
  EXPECT_EQ(log.only(""),
            "setup_web_rtc; update_varnok_enable_detect_params 2 1; update_varnok_fps_params 2 15; "
            "set_ai_enc_params 0; update_varnok_enable_detect_params 2 0");
}

TEST_F(Ext, ChannelAndLengthLimitsChangeNothing) {
  const std::string before = unit.root.read(unit.cfg->file_path);
  for (uint16_t s : {256, 257, 263, 264, 265, 266, 298, 299, 262, 294, 295, 288, 289, 290, 291, 292, 293, 303, 304,
                     284, 285})
    EXPECT_EQ(quiet(sub(s, {8, 1, 1, 1})), fail(3)) << s;
  EXPECT_EQ(quiet(sub(256, {0, 1, 200})), fail(3));  // URL length above 199
  EXPECT_EQ(quiet(sub(303, {0, 30})), fail(3));      // name length above 29
  for (const std::string url : {"file:/etc/passwd", "concat:a|b", "/sd1/x.ts"})
    EXPECT_EQ(quiet(sub(256, [&] {
                bytes b = {0, 1, static_cast<uint8_t>(url.size())};
                b.insert(b.end(), url.begin(), url.end());
                return b;
              }())),
              fail(3))
        << url;
  EXPECT_EQ(unit.root.read(unit.cfg->file_path), before);
  EXPECT_TRUE(log.calls.empty()) << log.only("");
}

TEST_F(Ext, MonitorCountersAndTheirJsonForm) {
  const bytes r = data(sub(262, {3}));
  ASSERT_EQ(r.size(), 135u);
  EXPECT_EQ(r[2], 3);
  EXPECT_EQ(hex(bytes(r.begin() + 3, r.begin() + 11)), "2C 01 00 00 2D 01 00 00");  // 300, 301
  EXPECT_EQ(hex(bytes(r.end() - 4, r.end())), "4C 01 00 00");                      // 332
  cmdmsg_t* rec = static_cast<cmdmsg_t*>(calloc(1, CTL_JSON_REPLY_RECORD));
  rec->id = 3;
  std::memcpy(rec->payload, r.data(), r.size());
  std::string out(CTL_JSON_OUT_SIZE, '\0');
  encode_msg(rec, out.data());
  free(rec);
  json_error_t err;
  json_t* root = json_loads(out.c_str(), 0, &err);
  ASSERT_NE(root, nullptr) << out;
  EXPECT_EQ(json_integer_value(json_object_get(root, "len")), 3);
  json_t* d = json_object_get(root, "data");
  EXPECT_EQ(json_integer_value(json_array_get(d, 0)), 262);
  EXPECT_EQ(json_integer_value(json_array_get(d, 1)), 3);
  json_t* m = json_array_get(d, 2);
  const char* keys[] = {"v_capture_cnt", "v_encoder_cnt", "a_capture_cnt",  "a_encoder_cnt",
                        "d_capture_cnt", "d_encoder_cnt", "record_cnt",     "raw_record_cnt",
                        "stream_cnt",    "display_cnt",   "muxer_cnt"};
  std::string order;
  const char* k;
  json_t* v;
  json_object_foreach(m, k, v) order += std::string(k) + " ";
  std::string want;
  for (const char* key : keys) want += std::string(key) + " ";
  EXPECT_EQ(order, want);
  json_t* muxer = json_object_get(m, "muxer_cnt");
  EXPECT_EQ(json_integer_value(json_object_get(muxer, "in_counter")), 330);
  EXPECT_EQ(json_integer_value(json_object_get(muxer, "use_count")), 332);
  json_decref(root);
}

TEST_F(Ext, RegionAndPolygonListsFollowTheLengthByte) {
  region_list.clear();
  polygon_list.clear();
  auto region = [](int classes, int extra) {
    bytes b = sub(282, {9, 0, 0, 0, 0, 0});
    for (int i = 0; i < classes; ++i) b.insert(b.end(), {static_cast<uint8_t>(i + 1), 0, 0, 0, 80, 0, 0, 0, 5, 0, 0, 0});
    b.resize(b.size() + static_cast<size_t>(extra), 0);
    return b;
  };
  EXPECT_EQ(call(3, region(0, 0)), ok(3));  // length byte 8: no classes
  ASSERT_EQ(region_list.size(), 1u);
  EXPECT_TRUE(region_list[0].classes.empty());
  EXPECT_EQ(call(3, region(1, 0)), ok(3));  // 20: one class
  ASSERT_EQ(region_list.size(), 2u);
  ASSERT_EQ(region_list[1].classes.size(), 1u);
  EXPECT_EQ(region_list[1].classes[0].quality, 80);
  EXPECT_EQ(quiet(region(1, 1)), fail(3));  // 21
  EXPECT_EQ(quiet(sub(282, {9, 0, 0})), fail(3));
  EXPECT_EQ(region_list.size(), 2u);

  auto polygon = [](int points) {
    bytes b = sub(283, {4, 0, 0, 0, 9, 0, 0, 0, 0});
    for (int i = 0; i < points; ++i) b.insert(b.end(), {static_cast<uint8_t>(10 * i), 0, 0, 0, 20, 0, 0, 0});
    return b;
  };
  EXPECT_EQ(quiet(polygon(0)), ok(3));  // 11
  EXPECT_EQ(quiet(polygon(2)), ok(3));  // 27
  ASSERT_FALSE(polygon_list.empty());
  EXPECT_EQ(polygon_list.back().points.size(), 2u);
  EXPECT_EQ(polygon_list.back().points[1].x, 10);
  bytes bad = polygon(1);
  bad.pop_back();
  EXPECT_EQ(quiet(bad), fail(3));
}

TEST_F(Ext, StillsReadOnlyTheReceivedBytes) {
  auto* enc = unit.cfg->at<ai_encode_config>(SLOT_ai_encode_config);
  enc->mux = 5;
  // Bytes after the frame's payload are not part of the text.
  std::vector<uint8_t> req(CTL_HEADER_SIZE + CTL_PAYLOAD_MAX + 1, 'X');
  const bytes f = frame(3, sub(281, {1, 2, 0, 0, 0, 'a', 'b', 'c'}));
  std::memcpy(req.data(), f.data(), f.size());
  std::vector<uint8_t> reply(CTL_REPLY_ROOM);
  int len = 0, rid = 0;
  callFunc(req.data(), reply.data(), &len, &rid);
  EXPECT_EQ(reply[0], CTL_STATUS_OK);
  EXPECT_EQ(log.only(""), "save_stills_ai_enc_cmd 5 1 2 [abc]");
  log.result = -1;
  EXPECT_EQ(call(3, sub(281, {1})), fail(3));  // the call was its whole effect
}

TEST_F(Ext, AiClassAndPendingOperations) {
  EXPECT_EQ(call(3, sub(269, {0, 0})), fail(3));  // no class list
  EXPECT_EQ(call(3, sub(274, {0, 0, 1, 90, 4, 0})), fail(3));
  EXPECT_EQ(log.only("update_ai_enc_class"), "");
  model_data_t model;
  model.model_index = 0;
  model.class_data_vect.push_back(class_data_t{0, "person", 0, 80, 3});
  class_cfg_vect = {model};
  EXPECT_EQ(hex(data(sub(269, {0, 0}))), hex(sub(269, {0, 0, 80, 3, 'p', 'e', 'r', 's', 'o', 'n', 0})));
  EXPECT_EQ(call(3, sub(274, {0, 0, 1, 90, 4, 2})), ok(3));
  EXPECT_EQ(log.only(""), "update_ai_enc_class 2 {0,0,1,90,4}");
  EXPECT_EQ(hex(data(sub(269, {0, 0}))), hex(sub(269, {0, 1, 90, 4, 'p', 'e', 'r', 's', 'o', 'n', 0})));
  class_cfg_vect.clear();
  EXPECT_EQ(call(3, sub(284, {1, 1})), ok(3));
  EXPECT_EQ(call(3, sub(285, {1, 0})), ok(3));
  log.result = -1;
  EXPECT_EQ(call(3, sub(284, {1, 1})), fail(3));
  EXPECT_EQ(call(3, sub(285, {1, 1})), fail(3));
}

TEST_F(Ext, StanListAndThermal) {
  EXPECT_EQ(hex(data(sub(300))), hex(sub(300, {2})));
  EXPECT_EQ(hex(data(sub(301, {1}))), hex(sub(301, {1, 'c', 'a', 'm', '-', 'b', 0})));
  EXPECT_EQ(call(3, sub(301, {2})), fail(3));
  EXPECT_EQ(quiet(sub(302)), ok(3));
  EXPECT_EQ(quiet(sub(303, {3, 5, 'c', 'a', 'm', '-', 'a'})), ok(3));
  EXPECT_EQ(hex(quiet(sub(304, {3}))), hex(frame(3, sub(304, {3, 'c', 'a', 'm', '-', 'b', 0}))));
  EXPECT_EQ(call(3, sub(279, {7, 1, 0})), ok(3));  // no such operation: nothing done
  EXPECT_EQ(call(3, sub(279, {0, 0xBC, 0x0A})), ok(3));
  EXPECT_EQ(log.only("set_stan"), "set_stan0082_mux_cam 3 [cam-a]");
  EXPECT_EQ(log.only("thermal"), "thermal 0 2748");
  log.result = -1;
  EXPECT_EQ(call(3, sub(279, {1})), fail(3));
  EXPECT_EQ(quiet(sub(302)), fail(3));
  log.stan_list.clear();
  EXPECT_EQ(hex(data(sub(300))), hex(sub(300, {0})));
}

}  // namespace
