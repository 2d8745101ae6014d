// Every record of the main file: non-default values stored through Write()
// are in the file under the record's group with the declared types, and a
// fresh holder reads every one of them back into the same slot.
#include "records_fixture.h"

#include <map>

namespace {

using rec_test::Unit;

struct Assigned {
  cfg_type type;
  long long num;
  std::string text;
};

// Every record of the holder that the generic engine describes.
std::vector<std::pair<int, cfg_record*>> described(const qbxr_cfg& c) {
  std::vector<std::pair<int, cfg_record*>> out;
  for (int s = 0; s < QBXR_SLOT_COUNT; ++s)
    if (auto* r = dynamic_cast<cfg_record*>(c.slots[s]); r && !r->desc().read_only) out.emplace_back(s, r);
  if (auto* r = dynamic_cast<cfg_record*>(c.discovery_mode)) out.emplace_back(-1, r);
  return out;
}

cfg_record* record_at(const qbxr_cfg& c, int slot) {
  return dynamic_cast<cfg_record*>(slot < 0 ? c.discovery_mode : c.slots[slot]);
}

bool is_instance_field(cfg_record* r, const cfg_key& k) {
  const cfg_class_desc& d = r->desc();
  return (d.instance && d.instance(r) == k.field(r)) || (d.item && d.item(r) == k.field(r));
}

// Instances whose group has no name (fifth interface, players 4..7).
bool has_no_group(cfg_record* r) {
  const std::string p = r->path_text();
  return p.find("..") != std::string::npos || p.back() == '.';
}

}  // namespace

TEST(cfg_records_roundtrip, EveryKeyOfEveryRecordSurvivesWriteAndANewStart) {
  Unit u;
  const auto recs = described(*u.cfg);
  ASSERT_GT(recs.size(), 300u);  // the holder created the record families

  // Distinct values far from every default: negative numbers, tagged texts.
  std::map<std::pair<int, std::string>, Assigned> want;
  long long n = 1000;
  for (auto [slot, r] : recs) {
    for (const cfg_key& k : r->desc().keys) {
      if (k.flags & (CFG_KEY_NO_READ | CFG_KEY_NO_WRITE) || is_instance_field(r, k)) continue;
      void* f = k.field(r);
      Assigned a{k.type, -(++n), std::string("v").append(std::to_string(n))};
      switch (k.type) {
        case cfg_type::Int: *static_cast<int32_t*>(f) = static_cast<int32_t>(a.num); break;
        case cfg_type::Int64: *static_cast<long long*>(f) = a.num * 100000; a.num *= 100000; break;
        case cfg_type::String: *static_cast<std::string*>(f) = a.text; break;
        case cfg_type::Double: continue;
      }
      want[{slot, k.key}] = a;
    }
  }

  for (auto [slot, r] : recs) {
    std::string err;
    int rc = 0;
    err = rec_test::stderr_of([&] { rc = r->Write(); });
    if (has_no_group(r)) {
      EXPECT_EQ(rc, -1) << r->class_name() << " slot " << slot;
      EXPECT_NE(err.find("Error write to config file."), std::string::npos) << r->class_name();
    } else {
      EXPECT_EQ(rc, 0) << r->class_name() << " slot " << slot << " " << err;
    }
  }

  // libconfig sees every key under the record's group with the declared type.
  auto doc = u.read_back();
  for (auto [slot, r] : recs) {
    if (has_no_group(r)) continue;
    const std::string path = r->path_text();
    ASSERT_TRUE(doc->exists(path)) << path;
    const libconfig::Setting& g = doc->lookup(path);
    for (const cfg_key& k : r->desc().keys) {
      auto it = want.find({slot, k.key});
      if (it == want.end()) continue;
      ASSERT_TRUE(g.exists(k.key)) << path << "." << k.key;
      const libconfig::Setting& s = g[k.key];
      switch (k.type) {
        case cfg_type::Int:
          EXPECT_EQ(s.getType(), libconfig::Setting::TypeInt) << path << "." << k.key;
          EXPECT_EQ(static_cast<int>(s), it->second.num) << path << "." << k.key;
          break;
        case cfg_type::Int64:
          EXPECT_EQ(s.getType(), libconfig::Setting::TypeInt64) << path << "." << k.key;
          EXPECT_EQ(static_cast<long long>(s), it->second.num) << path << "." << k.key;
          break;
        case cfg_type::String:
          EXPECT_EQ(s.getType(), libconfig::Setting::TypeString) << path << "." << k.key;
          EXPECT_EQ(std::string(s.c_str()), it->second.text) << path << "." << k.key;
          break;
        case cfg_type::Double:
          break;
      }
    }
  }

  // The next start reads them all back into the same slots.
  std::vector<std::pair<int, std::string>> classes;
  for (auto [slot, r0] : recs) classes.emplace_back(slot, r0->class_name());
  u.start();
  for (const auto& [slot, name] : classes) {
    cfg_record* r = record_at(*u.cfg, slot);
    ASSERT_NE(r, nullptr) << slot;
    ASSERT_EQ(r->class_name(), name);
    const bool lost = has_no_group(r);
    for (const cfg_key& k : r->desc().keys) {
      auto it = want.find({slot, k.key});
      if (it == want.end()) continue;
      const void* f = k.field(r);
      const std::string where = std::string(r->class_name()) + " slot " + std::to_string(slot) + " " + k.key;
      switch (k.type) {
        case cfg_type::Int:
          if (lost) EXPECT_NE(*static_cast<const int32_t*>(f), it->second.num) << where;
          else EXPECT_EQ(*static_cast<const int32_t*>(f), it->second.num) << where;
          break;
        case cfg_type::Int64:
          EXPECT_EQ(*static_cast<const long long*>(f), it->second.num) << where;
          break;
        case cfg_type::String:
          if (lost) EXPECT_NE(*static_cast<const std::string*>(f), it->second.text) << where;
          else EXPECT_EQ(*static_cast<const std::string*>(f), it->second.text) << where;
          break;
        case cfg_type::Double:
          break;
      }
    }
  }
}
