// Records described as data: one generic Read()/Write() serves every record
// class whose keys are plain scalars. A class is a cfg_record subclass with
// public fields plus one cfg_class_desc that names its group path and lists
// its keys (field, type, default). Special rules go into the hooks or into an
// override of Read()/Write() that reuses the helpers below.
#pragma once

#include "cfg_list.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

class cfg_record;

// ---------------------------------------------------------------------------
// Keys

enum class cfg_type : uint8_t {
  Int,     // int32_t field, libconfig int
  Int64,   // long long field, libconfig 64-bit int
  String,  // std::string field, libconfig string
  Double,  // double field, libconfig float (read only: Write() never stores floats)
};

enum : uint8_t {
  CFG_KEY_NO_WRITE = 1u << 0,  // read, never stored by the generic Write()
  CFG_KEY_NO_READ = 1u << 1,   // stored, never read by the generic Read()
};

using cfg_field_fn = void* (*)(cfg_record*);

struct cfg_key {
  const char* key;     // key name exactly as stored in the file
  cfg_type type;
  cfg_field_fn field;  // address of the field in a record
  long long def_int;   // Int/Int64 default: def_int + def_step * instance
  long long def_step;
  const char* def_str;  // String default (nullptr: empty)
  double def_dbl;       // Double default
  uint8_t flags;
};

namespace cfg_detail {
template <class C, class T>
C member_class(T C::*);
template <class C, class T>
T member_type(T C::*);

template <auto M>
void* field_addr(cfg_record* r) {
  using C = decltype(member_class(M));
  return &(static_cast<C*>(r)->*M);
}
}  // namespace cfg_detail

// Key builders. M is a pointer to the field, e.g. &streaming_channel::port.
// def_step gives per-instance defaults: default = def + def_step * instance
// (port 1235 + N is k_int<&streaming_channel::port>("port", 1235, 1)).
template <auto M>
constexpr cfg_key k_int(const char* key, long long def = 0, long long def_step = 0, uint8_t flags = 0) {
  static_assert(std::is_same_v<decltype(cfg_detail::member_type(M)), int32_t>, "int key needs an int32_t field");
  return cfg_key{key, cfg_type::Int, &cfg_detail::field_addr<M>, def, def_step, nullptr, 0.0, flags};
}
template <auto M>
constexpr cfg_key k_i64(const char* key, long long def = 0, long long def_step = 0, uint8_t flags = 0) {
  static_assert(std::is_same_v<decltype(cfg_detail::member_type(M)), long long>, "int64 key needs a long long field");
  return cfg_key{key, cfg_type::Int64, &cfg_detail::field_addr<M>, def, def_step, nullptr, 0.0, flags};
}
template <auto M>
constexpr cfg_key k_str(const char* key, const char* def = "", uint8_t flags = 0) {
  static_assert(std::is_same_v<decltype(cfg_detail::member_type(M)), std::string>, "string key needs a std::string field");
  return cfg_key{key, cfg_type::String, &cfg_detail::field_addr<M>, 0, 0, def, 0.0, flags};
}
template <auto M>
constexpr cfg_key k_dbl(const char* key, double def = 0.0, uint8_t flags = 0) {
  static_assert(std::is_same_v<decltype(cfg_detail::member_type(M)), double>, "double key needs a double field");
  return cfg_key{key, cfg_type::Double, &cfg_detail::field_addr<M>, 0, 0, nullptr, def, flags};
}
// Address of an int field (instance number, found flag).
template <auto M>
constexpr cfg_field_fn f_int() {
  static_assert(std::is_same_v<decltype(cfg_detail::member_type(M)), int32_t>, "needs an int32_t field");
  return &cfg_detail::field_addr<M>;
}

// ---------------------------------------------------------------------------
// Group paths. `root` is the first group ("qbrx" in the main file, the side
// file's own root group otherwise); N is the instance number (read from the
// record's instance field at every Read()/Write(), so a key that is read into
// the instance field moves the group), I is the item number.

enum class cfg_path : uint8_t {
  board,        // root.<group>                          qbrx.rtsp_setup
  mux,          // root.<mux_N>.<group>                  qbrx.mux_3.record_mode
  first_names,  // root.<names[N]>.<group>               qbrx.demux_2.playbak_setup, qbrx.ch_1.audio_source
  mux_item,     // root.<mux_N>.<group>.<names[I]>       qbrx.mux_0.user_overlay.text_3
  group_names,  // root.<group>.<names[N]>               qbrx.net_interface.net_2, uart.uart_4
  group_format, // root.<group>.<format % N>             qbrx.cam_mode.camdev4, qbrx.uart_to_eth.uart_1
  top_format,   // root.<format % N>                     qbrx.uart_5
  top_names,    // root.<names[N]>                       uart.uart_4, dyn_enc_tbl.id_2 (side files)
};

// Name tables shared by several classes.
extern const char* const cfg_mux_names[8];  // "mux_0" .. "mux_7"

// ---------------------------------------------------------------------------
// Class description

using cfg_read_hook = void (*)(cfg_record* rec, const libconfig::Setting& grp);
using cfg_write_hook = void (*)(cfg_record* rec, libconfig::Setting& grp);
using cfg_init_hook = void (*)(cfg_record* rec, int instance, int item);

struct cfg_class_desc {
  const char* class_name;  // class name exactly as spelled in the settings model
  const char* root = "qbrx";
  cfg_path path = cfg_path::board;
  const char* group = nullptr;             // record group (unused for first_names' first level and top_format)
  std::span<const char* const> names = {};  // name table for first_names, mux_item, group_names;
                                            // an index outside it or an empty name: no group
  const char* format = nullptr;            // printf format with one %d for *_format kinds
  std::span<const cfg_key> keys = {};       // in Read() order
  std::span<const char* const> write_order = {};  // key names in Write() order (empty: keys order;
                                                  // a name may appear twice)
  cfg_field_fn instance = nullptr;  // int field holding N (channel, index); nullptr: 0
  cfg_field_fn item = nullptr;      // int field holding I (mux_item only)
  cfg_field_fn found = nullptr;     // int field set to 1 when Read() reached the group
  bool read_only = false;           // side-file record: Write() does nothing and returns -1
  cfg_init_hook init = nullptr;         // after the key defaults (per-instance tables)
  cfg_read_hook after_read = nullptr;   // after the generic keys, with the record's group
  cfg_write_hook after_write = nullptr; // after the generic keys, before the file is written
};

// ---------------------------------------------------------------------------
// Generic record

class cfg_record : public cfg_list {
 public:
  cfg_record(libconfig::Config* cfg, const cfg_class_desc& desc) : cfg_list(cfg), desc_(&desc) {}

  void Read() override;
  int Write() override;

  const cfg_class_desc& desc() const { return *desc_; }
  const char* class_name() const { return desc_->class_name; }

  // Sets the instance (and item) fields, every key's default, then runs the
  // init hook. Every subclass constructor calls this last.
  void init(int instance = 0, int item = 0);
  // Puts every key back to its default (as init() did at creation).
  void reset_defaults() { init(init_instance_, init_item_); }

  // Helpers for hand-written Read()/Write().
  // The record's group, or nullptr when a group on the path (or its name) is missing.
  const libconfig::Setting* find_group() const;
  // The record's group, adding every missing group on the path; throws when
  // a name is missing (empty or outside the table) or the library refuses it.
  libconfig::Setting& make_group();
  // Reads / stores the described keys (write_order honoured by write_keys).
  void read_keys(const libconfig::Setting& grp);
  void write_keys(libconfig::Setting& grp);
  // Store + rewrite of the main file, serialised and guarded like Write():
  // `store` receives the record's group (created on the way).
  template <class F>
  int write_with(F&& store) {
    return write_guarded(desc_->class_name, __LINE__, [&] {
      libconfig::Setting& grp = make_group();
      store(grp);
    });
  }
  // Name of the group of one path level ("" when missing), for tests and messages.
  std::string path_text() const;

  int instance_no() const;
  int item_no() const;

 private:
  const cfg_class_desc* desc_;
  int init_instance_ = 0, init_item_ = 0;  // as given to init() at creation
};

// Factory: how the holder creates a record of a registered class.
using cfg_factory = cfg_list* (*)(libconfig::Config* cfg, int instance, int item);

template <class T>
cfg_list* cfg_make(libconfig::Config* cfg, int instance, int item) {
  if constexpr (std::is_constructible_v<T, libconfig::Config*, int, int>)
    return new T(cfg, instance, item);
  else if constexpr (std::is_constructible_v<T, libconfig::Config*, int>)
    return new T(cfg, instance);
  else
    return new T(cfg);
}

// ---------------------------------------------------------------------------
// Registry: every record file board/cfg/records/<stem>.cpp defines
//   void cfg_register_<stem>(cfg_registry& r);
// which calls r.add(...) for each of its classes. The build generates the
// call list from the files present, so nothing else has to be edited.

class cfg_registry {
 public:
  struct entry {
    const char* class_name;
    cfg_factory make;
    const cfg_class_desc* desc;  // nullptr for fully hand-written classes
  };
  void add(const char* class_name, cfg_factory make, const cfg_class_desc* desc = nullptr);
  template <class T>
  void add(const cfg_class_desc& desc) {
    add(desc.class_name, &cfg_make<T>, &desc);
  }
  const entry* find(const char* class_name) const;
  std::span<const entry> all() const { return {entries_, static_cast<size_t>(count_)}; }

  // The process-wide registry, filled once on first use.
  static const cfg_registry& get();

 private:
  entry entries_[160] = {};
  int count_ = 0;
};
