#include "merid_cfg_table.h"

#include <cstdint>
#include <cstdio>

void cfg_defaults(CfgItem& g, std::span<const cfg_key> keys) {
  for (const cfg_key& k : keys) {
    void* f = k.field(g);
    switch (k.kind) {
      case cfg_kind::i32: *static_cast<int*>(f) = static_cast<int>(k.idef); break;
      case cfg_kind::u32: *static_cast<uint32_t*>(f) = static_cast<uint32_t>(k.idef); break;
      case cfg_kind::f64: *static_cast<double*>(f) = k.ddef; break;
      case cfg_kind::text: *static_cast<std::string*>(f) = k.sdef; break;
    }
  }
}

void cfg_read(CfgItem& g, std::span<const cfg_key> keys) {
  std::lock_guard<std::recursive_mutex> lk(g.document->lock);
  if (!g.document->HasMember(g.name.c_str())) return;
  const rapidjson::Value& obj = (*g.document)[g.name.c_str()];
  if (!obj.IsObject()) {
    fprintf(stderr, "%s.%d group[%s] is not an object, defaults kept\n", __FUNCTION__, __LINE__, g.name.c_str());
    return;
  }
  for (const cfg_key& k : keys) {
    if (!obj.HasMember(k.key)) continue;
    const rapidjson::Value& v = obj[k.key];
    void* f = k.field(g);
    bool ok = true;
    switch (k.kind) {
      case cfg_kind::i32:
        if ((ok = v.IsInt())) *static_cast<int*>(f) = v.GetInt();
        break;
      case cfg_kind::u32:
        if ((ok = v.IsUint())) *static_cast<uint32_t*>(f) = v.GetUint();
        break;
      case cfg_kind::f64:
        if ((ok = v.IsNumber())) *static_cast<double*>(f) = v.GetDouble();
        break;
      case cfg_kind::text:
        if ((ok = v.IsString())) *static_cast<std::string*>(f) = v.GetString();  // up to the first NUL
        break;
    }
    if (!ok)
      fprintf(stderr, "%s.%d group[%s] key[%s] wrong type or range, value ignored\n", __FUNCTION__, __LINE__,
              g.name.c_str(), k.key);
  }
}

void cfg_write(CfgItem& g, std::span<const cfg_key> keys) {
  std::lock_guard<std::recursive_mutex> lk(g.document->lock);
  auto& a = g.document->GetAllocator();
  rapidjson::Value obj(rapidjson::kObjectType);
  for (const cfg_key& k : keys) {
    void* f = k.field(g);
    rapidjson::Value v;
    switch (k.kind) {
      case cfg_kind::i32: v.SetInt(*static_cast<int*>(f)); break;
      case cfg_kind::u32: v.SetUint(*static_cast<uint32_t*>(f)); break;
      case cfg_kind::f64: v.SetDouble(*static_cast<double*>(f)); break;
      case cfg_kind::text: {
        const std::string& s = *static_cast<std::string*>(f);
        v.SetString(s.c_str(), static_cast<rapidjson::SizeType>(s.size()), a);
        break;
      }
    }
    obj.AddMember(rapidjson::StringRef(k.key), v, a);
  }
  g.setValue(obj);
}
