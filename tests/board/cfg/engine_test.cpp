// The table-driven record engine: group path kinds, the Read() rules for
// missing groups, keys and types, Write() order and failure reporting.
#include "cfg_table.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"

#include <gtest/gtest.h>
#include <libconfig.h++>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Test records, one per path kind.
struct t_rec : cfg_record {
  t_rec(libconfig::Config* c, const cfg_class_desc& d, int inst, int item = 0) : cfg_record(c, d) { init(inst, item); }
  int32_t n = 0;
  int32_t i = 0;
  int32_t a = 0;
  int32_t b = 0;
  long long big = 0;
  std::string s;
  double d = 0;
  int32_t found = 0;
};

constexpr cfg_key keys[] = {
    k_int<&t_rec::a>("a", 10, 5),
    k_int<&t_rec::b>("b", -1),
    k_i64<&t_rec::big>("big", 1LL << 40),
    k_str<&t_rec::s>("s", "text"),
    k_dbl<&t_rec::d>("d", 1.5),
};
constexpr const char* names4[] = {"x_0", "x_1", "", "x_3"};

cfg_class_desc make(cfg_path p, const char* group, std::span<const char* const> names = {}, const char* fmt = nullptr) {
  cfg_class_desc d{.class_name = "t_rec", .path = p, .group = group, .names = names, .format = fmt, .keys = keys};
  d.instance = f_int<&t_rec::n>();
  d.item = f_int<&t_rec::i>();
  d.found = f_int<&t_rec::found>();
  return d;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(cfg_engine, PathKindsNameTheGroupTheFileUses) {
  const cfg_class_desc board = make(cfg_path::board, "rtsp_setup");
  const cfg_class_desc mux = make(cfg_path::mux, "record_mode");
  const cfg_class_desc first = make(cfg_path::first_names, "playbak_setup", names4);
  const cfg_class_desc item = make(cfg_path::mux_item, "user_overlay", names4);
  const cfg_class_desc gnames = make(cfg_path::group_names, "net_interface", names4);
  const cfg_class_desc gfmt = make(cfg_path::group_format, "cam_mode", {}, "camdev%d");
  const cfg_class_desc tfmt = make(cfg_path::top_format, nullptr, {}, "uart_%d");
  cfg_class_desc side = make(cfg_path::top_names, nullptr, names4);
  side.root = "uart";
  const struct {
    const cfg_class_desc* d;
    int inst, item;
    const char* path;
  } cases[] = {
      {&board, 0, 0, "qbrx.rtsp_setup"},
      {&mux, 3, 0, "qbrx.mux_3.record_mode"},
      {&mux, 8, 0, "qbrx..record_mode"},  // outside the mux table: no name
      {&first, 1, 0, "qbrx.x_1.playbak_setup"},
      {&first, 2, 0, "qbrx..playbak_setup"},
      {&item, 7, 3, "qbrx.mux_7.user_overlay.x_3"},
      {&gnames, 0, 0, "qbrx.net_interface.x_0"},
      {&gnames, 4, 0, "qbrx.net_interface."},
      {&gfmt, 4, 0, "qbrx.cam_mode.camdev4"},
      {&tfmt, 5, 0, "qbrx.uart_5"},
      {&side, 3, 0, "uart.x_3"},
  };
  for (const auto& c : cases) {
    libconfig::Config doc;
    t_rec r(&doc, *c.d, c.inst, c.item);
    EXPECT_EQ(r.path_text(), c.path);
  }
}

TEST(cfg_engine, DefaultsFollowTheInstance) {
  const cfg_class_desc d = make(cfg_path::mux, "g");
  libconfig::Config doc;
  for (int ch : {0, 3, 7}) {
    t_rec r(&doc, d, ch);
    EXPECT_EQ(r.n, ch);
    EXPECT_EQ(r.a, 10 + 5 * ch);
    EXPECT_EQ(r.b, -1);
    EXPECT_EQ(r.big, 1LL << 40);
    EXPECT_EQ(r.s, "text");
    EXPECT_DOUBLE_EQ(r.d, 1.5);
    EXPECT_EQ(r.found, 0);
  }
}

// Read(): only keys present with the field's own type change a field; a
// missing level anywhere on the path changes nothing.
TEST(cfg_engine, ReadTakesOnlyPresentKeysOfTheRightType) {
  const cfg_class_desc d = make(cfg_path::mux, "g");
  const struct {
    const char* text;
    int a, b;
    long long big;
    const char* s;
    double dbl;
    int found;
  } cases[] = {
      {"", 20, -1, 1LL << 40, "text", 1.5, 0},
      {"qbrx = { mux_2 = { h = { a = 1; }; }; };", 20, -1, 1LL << 40, "text", 1.5, 0},
      {"qbrx = { mux_3 = { g = { a = 1; }; }; };", 20, -1, 1LL << 40, "text", 1.5, 0},
      {"qbrx = { mux_2 = { g = { }; }; };", 20, -1, 1LL << 40, "text", 1.5, 1},
      {"qbrx = { mux_2 = { g = { a = 1; b = 2; big = 5L; s = \"x\"; d = 2.5; }; }; };", 1, 2, 5, "x", 2.5, 1},
      // wrong types: string for an int, int for a string, int for a double
      {"qbrx = { mux_2 = { g = { a = \"1\"; s = 4; d = 2; }; }; };", 20, -1, 1LL << 40, "text", 1.5, 1},
      // qbrx present but not a group
      {"qbrx = 5;", 20, -1, 1LL << 40, "text", 1.5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    libconfig::Config doc;
    doc.readString(c.text);
    t_rec r(&doc, d, 2);
    r.Read();
    EXPECT_EQ(r.a, c.a);
    EXPECT_EQ(r.b, c.b);
    EXPECT_EQ(r.big, c.big);
    EXPECT_EQ(r.s, c.s);
    EXPECT_DOUBLE_EQ(r.d, c.dbl);
    EXPECT_EQ(r.found, c.found);
  }
}

// A key read into the instance field moves the group a later Write() uses.
TEST(cfg_engine, InstanceKeyMovesTheGroup) {
  struct u_rec : cfg_record {
    u_rec(libconfig::Config* c, const cfg_class_desc& d, int inst) : cfg_record(c, d) { init(inst); }
    int32_t uart = 0;
    int32_t speed = 0;
  };
  static constexpr cfg_key ukeys[] = {k_int<&u_rec::uart>("uart", 0, 1), k_int<&u_rec::speed>("speed", 9600)};
  static const cfg_class_desc ud{.class_name = "u_rec",
                                 .path = cfg_path::top_format,
                                 .format = "uart_%d",
                                 .keys = ukeys,
                                 .instance = f_int<&u_rec::uart>()};
  libconfig::Config doc;
  doc.readString("qbrx = { uart_2 = { uart = 6; speed = 1; }; };");
  u_rec r(&doc, ud, 2);
  EXPECT_EQ(r.uart, 2);
  r.Read();
  EXPECT_EQ(r.uart, 6);
  EXPECT_EQ(r.speed, 1);
  EXPECT_EQ(r.path_text(), "qbrx.uart_6");
}

class cfg_engine_write : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("/management/.keep", "");
    holder = new qbxr_cfg();
  }
  void TearDown() override { delete holder; }
  std::string main_file() const { return root.at("/management/qbrx_1.cfg"); }
  unit_test::TempRoot root;
  qbxr_cfg* holder = nullptr;
};

TEST_F(cfg_engine_write, WriteStoresKeysInWriteOrderAndLibconfigReadsThemBack) {
  static constexpr const char* order[] = {"b", "s", "a", "b", "big", "d"};
  cfg_class_desc d = make(cfg_path::mux_item, "user_overlay", names4);
  d.write_order = order;
  t_rec r(&holder->docs[DOC_MAIN], d, 5, 1);
  r.a = 77;
  r.s = "hello";
  ASSERT_EQ(r.Write(), 0);

  const std::string text = slurp(main_file());
  // b first, then s, a (b once only), big; doubles are not stored.
  const size_t pb = text.find("b = -1"), ps = text.find("s = \"hello\""), pa = text.find("a = 77"),
               pbig = text.find("big = 1099511627776L");
  ASSERT_NE(pb, std::string::npos) << text;
  ASSERT_NE(ps, std::string::npos) << text;
  ASSERT_NE(pa, std::string::npos) << text;
  ASSERT_NE(pbig, std::string::npos) << text;
  EXPECT_LT(pb, ps);
  EXPECT_LT(ps, pa);
  EXPECT_LT(pa, pbig);
  EXPECT_EQ(text.find("d = "), std::string::npos);

  libconfig::Config back;
  back.readFile(main_file().c_str());
  int a = 0;
  std::string s;
  long long big = 0;
  EXPECT_TRUE(back.lookupValue("qbrx.mux_5.user_overlay.x_1.a", a));
  EXPECT_TRUE(back.lookupValue("qbrx.mux_5.user_overlay.x_1.s", s));
  EXPECT_TRUE(back.lookupValue("qbrx.mux_5.user_overlay.x_1.big", big));
  EXPECT_EQ(a, 77);
  EXPECT_EQ(s, "hello");
  EXPECT_EQ(big, 1LL << 40);
}

// Failures: a group without a name, a key stored under another type, an
// unknown name in the write order. The file stays as it was; -1 and the
// message are the report.
TEST_F(cfg_engine_write, FailedWriteLeavesTheFileAndReports) {
  static constexpr const char* bad_order[] = {"a", "nope"};
  const cfg_class_desc named = make(cfg_path::group_names, "net_interface", names4);
  cfg_class_desc bad = make(cfg_path::board, "g");
  bad.write_order = bad_order;
  const cfg_class_desc plain = make(cfg_path::board, "typed");

  t_rec good(&holder->docs[DOC_MAIN], plain, 0);
  ASSERT_EQ(good.Write(), 0);
  const std::string before = slurp(main_file());

  struct {
    const char* what;
    const cfg_class_desc* d;
    int inst;
    const char* preload;
  } cases[] = {
      {"empty name in table", &named, 2, nullptr},
      {"index beyond table", &named, 9, nullptr},
      {"unknown write-order key", &bad, 0, nullptr},
      {"key of another type", &plain, 0, "typed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.preload) holder->docs[DOC_MAIN].getRoot()["qbrx"][c.preload]["a"] = 5;  // a is int
    t_rec r(&holder->docs[DOC_MAIN], *c.d, c.inst);
    if (c.preload) {
      holder->docs[DOC_MAIN].getRoot()["qbrx"][c.preload].remove("s");
      holder->docs[DOC_MAIN].getRoot()["qbrx"][c.preload].add("s", libconfig::Setting::TypeInt) = 3;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.Write(), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error write to config file."), std::string::npos) << err;
    EXPECT_EQ(slurp(main_file()), before);
  }
}

TEST_F(cfg_engine_write, ReadOnlyRecordsNeverWrite) {
  cfg_class_desc d = make(cfg_path::board, "ro");
  d.read_only = true;
  t_rec r(&holder->docs[DOC_MAIN], d, 0);
  const std::string before = slurp(main_file());
  EXPECT_EQ(r.Write(), -1);
  EXPECT_EQ(slurp(main_file()), before);
  EXPECT_FALSE(holder->docs[DOC_MAIN].exists("qbrx.ro"));
}

// The main file's directory is gone: nothing can be created, Write() reports
// -1 without the error message and leaves no temporary file behind.
TEST_F(cfg_engine_write, MissingDirectoryFailsQuietly) {
  const cfg_class_desc d = make(cfg_path::board, "g");
  t_rec r(&holder->docs[DOC_MAIN], d, 0);
  ASSERT_EQ(std::system(("rm -rf '" + root.at("/management") + "'").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.Write(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(root.exists("/management"));
}
