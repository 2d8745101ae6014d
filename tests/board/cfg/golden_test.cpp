// Every record's defaults written into an empty main document equal the
// reviewed fixture defaults.cfg; non-default values survive Write() and a
// fresh holder's read pass.
//
// Regenerate the fixture after a reviewed change of defaults:
//   CFG_REGENERATE_FIXTURES=1 <build>/tests/board/cfg/cfg_golden_test
#include "cfg_table.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::unique_ptr<qbxr_cfg> start() {
  testing::internal::CaptureStderr();
  auto c = std::make_unique<qbxr_cfg>();
  c->read_cfg();
  testing::internal::GetCapturedStderr();
  return c;
}

// Every main-file record of a holder, in slot order, discovery mode last.
std::vector<cfg_list*> main_records(qbxr_cfg& c) {
  std::vector<cfg_list*> out;
  for (cfg_list* r : c.slots)
    if (r != nullptr && r->GetCfg() == &c.docs[DOC_MAIN]) out.push_back(r);
  if (c.discovery_mode) out.push_back(c.discovery_mode);
  return out;
}

std::string name_of(cfg_list* r) {
  if (auto* t = dynamic_cast<cfg_record*>(r)) return std::string(t->class_name()) + "#" + std::to_string(t->instance_no());
  return "?";
}

// Records whose Write() must fail: their group has no name.
bool write_must_fail(cfg_list* r) {
  auto* t = dynamic_cast<cfg_record*>(r);
  if (t == nullptr) return false;
  const std::string cls = t->class_name();
  return (cls == "networking_interface" && t->instance_no() == 4) ||
         (cls == "playback_demux" && t->instance_no() >= 4);
}

}  // namespace

TEST(cfg_golden, DefaultsOfEveryRecordMatchTheFixture) {
  unit_test::TempRoot root;
  root.write("/management/.keep", "");
  auto c = start();
  // Creation order (the main read list) gives the group order in the file.
  std::vector<cfg_list*> recs(c->lists[LIST_MAIN].begin(), c->lists[LIST_MAIN].end());
  int written = 0;
  for (cfg_list* r : recs) {
    if (r->GetCfg() != &c->docs[DOC_MAIN]) continue;
    testing::internal::CaptureStderr();
    const int rc = r->Write();
    const std::string err = testing::internal::GetCapturedStderr();
    if (write_must_fail(r)) {
      EXPECT_EQ(rc, -1) << name_of(r);
      EXPECT_NE(err.find("Error write to config file."), std::string::npos) << name_of(r);
    } else {
      EXPECT_EQ(rc, 0) << name_of(r) << " " << err;
      ++written;
    }
  }
  ASSERT_GT(written, 0);
  const std::string got = slurp(root.at("/management/qbrx_1.cfg"));
  const std::string fixture = std::string(CFG_FIXTURES_DIR) + "/defaults.cfg";
  if (const char* regen = std::getenv("CFG_REGENERATE_FIXTURES"); regen && *regen == '1') {
    std::ofstream(fixture) << got;
    GTEST_SKIP() << "fixture regenerated: " << fixture;
  }
  EXPECT_EQ(got, slurp(fixture)) << "defaults changed; review and regenerate " << fixture;

  // A fresh holder reads the file and writes back the same text.
  auto again = start();
  for (cfg_list* r : main_records(*again))
    if (!write_must_fail(r)) {
      testing::internal::CaptureStderr();
      r->Write();
      testing::internal::GetCapturedStderr();
    }
  EXPECT_EQ(slurp(root.at("/management/qbrx_1.cfg")), got);
}

// Non-default values in every described key survive Write() and a fresh
// holder's read pass.
TEST(cfg_golden, NonDefaultValuesRoundTrip) {
  unit_test::TempRoot root;
  root.write("/management/.keep", "");
  auto c = start();
  std::vector<cfg_list*> recs = main_records(*c);
  int slot_seq = 0;
  for (cfg_list* r : recs) {
    auto* t = dynamic_cast<cfg_record*>(r);
    ++slot_seq;
    if (t == nullptr || write_must_fail(r)) continue;
    const cfg_class_desc& d = t->desc();
    int k = 0;
    for (const cfg_key& key : d.keys) {
      ++k;
      void* f = key.field(t);
      if ((d.instance && f == d.instance(t)) || (d.item && f == d.item(t))) continue;
      switch (key.type) {
        case cfg_type::Int:
          *static_cast<int32_t*>(f) = 1000 + slot_seq * 50 + k;
          break;
        case cfg_type::Int64:
          *static_cast<long long*>(f) = (1LL << 33) + slot_seq * 50 + k;
          break;
        case cfg_type::String:
          *static_cast<std::string*>(f) = std::string("v").append(std::to_string(slot_seq)).append("_").append(key.key);
          break;
        case cfg_type::Double:
          break;
      }
    }
    testing::internal::CaptureStderr();
    const int rc = t->Write();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << name_of(r) << " " << err;
  }

  auto fresh = start();
  std::vector<cfg_list*> back = main_records(*fresh);
  ASSERT_EQ(back.size(), recs.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    auto* want = dynamic_cast<cfg_record*>(recs[i]);
    auto* got = dynamic_cast<cfg_record*>(back[i]);
    if (want == nullptr || got == nullptr || write_must_fail(recs[i])) continue;
    SCOPED_TRACE(name_of(recs[i]));
    const cfg_class_desc& d = want->desc();
    for (const cfg_key& key : d.keys) {
      if (key.flags & (CFG_KEY_NO_READ | CFG_KEY_NO_WRITE)) continue;
      SCOPED_TRACE(key.key);
      switch (key.type) {
        case cfg_type::Int:
          EXPECT_EQ(*static_cast<int32_t*>(key.field(got)), *static_cast<int32_t*>(key.field(want)));
          break;
        case cfg_type::Int64:
          EXPECT_EQ(*static_cast<long long*>(key.field(got)), *static_cast<long long*>(key.field(want)));
          break;
        case cfg_type::String:
          EXPECT_EQ(*static_cast<std::string*>(key.field(got)), *static_cast<std::string*>(key.field(want)));
          break;
        case cfg_type::Double:
          break;
      }
    }
  }
}
