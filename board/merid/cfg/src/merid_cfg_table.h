// Groups described as data: one row per key (name, kind, field, default).
// One generic reader and writer serve every group class.
#pragma once

#include "merid_cfg/merid_cfg.h"

#include <span>

enum class cfg_kind { i32, u32, f64, text };

struct cfg_key {
  const char* key;
  cfg_kind kind;
  void* (*field)(CfgItem&);
  long long idef;
  double ddef;
  const char* sdef;
};

#define MERID_FIELD(C, k) [](CfgItem& g) -> void* { return &static_cast<C&>(g).k; }
#define KI(C, k, d) cfg_key{#k, cfg_kind::i32, MERID_FIELD(C, k), (d), 0.0, nullptr}
#define KU(C, k, d) cfg_key{#k, cfg_kind::u32, MERID_FIELD(C, k), (d), 0.0, nullptr}
#define KD(C, k, d) cfg_key{#k, cfg_kind::f64, MERID_FIELD(C, k), 0, (d), nullptr}
#define KS(C, k, d) cfg_key{#k, cfg_kind::text, MERID_FIELD(C, k), 0, 0.0, (d)}

// Sets every field of the table to its default.
void cfg_defaults(CfgItem& g, std::span<const cfg_key> keys);
// Copies each key present in the group's member of the document into its
// field; a value of the wrong type or range is reported and ignored.
void cfg_read(CfgItem& g, std::span<const cfg_key> keys);
// Builds the group's object from the fields, in table order, and stores it.
void cfg_write(CfgItem& g, std::span<const cfg_key> keys);
