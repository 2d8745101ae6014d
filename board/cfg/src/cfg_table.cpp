// Generic record: Read()/Write() driven by the class description.
#include "cfg_table.h"

#include "systemlog.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// Indexed by the mux number, so the valid range is 0 to 7; table_name() turns other numbers into
// an empty name.
const char* const cfg_mux_names[8] = {"mux_0", "mux_1", "mux_2", "mux_3", "mux_4", "mux_5", "mux_6", "mux_7"};

namespace {

// A description without this accessor counts as number 0. The accessor returns an untyped pointer,
// so the field behind it must be an int32_t.
int read_int_field(cfg_field_fn f, cfg_record* r) { return f ? *static_cast<int32_t*>(f(r)) : 0; }

// Name from a table: "" when the index is outside it.
std::string table_name(std::span<const char* const> names, int idx) {
  // Covers a negative index, one past the end and a null entry. The empty result makes
  // find_group() give up and make_group() throw, so a bad index never reaches a wrong group.
  if (idx < 0 || static_cast<size_t>(idx) >= names.size() || names[idx] == nullptr) return {};
  return names[idx];
}

// The format must take exactly one int. Names longer than 63 characters are cut to fit the buffer.
std::string format_name(const char* fmt, int n) {
  if (fmt == nullptr) return {};
  char buf[64];
  snprintf(buf, sizeof buf, fmt, n);
  return buf;
}

const cfg_key* key_by_name(const cfg_class_desc& d, const char* name) {
  for (const cfg_key& k : d.keys)
    if (std::strcmp(k.key, name) == 0) return &k;
  return nullptr;
}

}  // namespace

// The cast is needed because accessors take a mutable record; the value is only read here.
int cfg_record::instance_no() const { return read_int_field(desc_->instance, const_cast<cfg_record*>(this)); }
int cfg_record::item_no() const { return read_int_field(desc_->item, const_cast<cfg_record*>(this)); }

// The names of the levels below the root, in order; an empty element marks a
// level whose name is missing.
static std::vector<std::string> levels_of(const cfg_class_desc& d, int n, int i) {
  // A missing group becomes an empty element, which the callers treat as a level without a name.
  const std::string grp = d.group ? d.group : "";
  switch (d.path) {
    case cfg_path::board:
      return {grp};
    case cfg_path::mux:
      // The numbered level comes before the group: with n = 2 and a group called video, the path
      // below the root is mux_2, then video.
      return {table_name(cfg_mux_names, n), grp};
    case cfg_path::first_names:
      return {table_name(d.names, n), grp};
    case cfg_path::mux_item:
      // Two numbers are in play: n selects the mux and i selects the name from the class's own
      // table.
      return {table_name(cfg_mux_names, n), grp, table_name(d.names, i)};
    case cfg_path::group_names:
      // Here the fixed group comes first and the numbered name second, the reverse of first_names.
      return {grp, table_name(d.names, n)};
    case cfg_path::group_format:
      return {grp, format_name(d.format, n)};
    case cfg_path::top_format:
      return {format_name(d.format, n)};
    case cfg_path::top_names:
      return {table_name(d.names, n)};
  }
  // A path kind outside the switch yields one empty level, so it is handled as a missing name and
  // not as the root itself.
  return {std::string()};
}

// Builds text only and checks nothing in the document. A missing level stays visible as an empty
// part: root uart with index 12 gives "uart." with nothing after the dot.
std::string cfg_record::path_text() const {
  std::string out = desc_->root ? desc_->root : "";
  for (const std::string& l : levels_of(*desc_, instance_no(), item_no())) out += "." + l;
  return out;
}

void cfg_record::init(int instance, int item) {
  init_instance_ = instance;
  init_item_ = item;
  // The numbers are stored in the record itself, because levels_of() later gets them from there to
  // find the group.
  if (desc_->instance) *static_cast<int32_t*>(desc_->instance(this)) = instance;
  if (desc_->item) *static_cast<int32_t*>(desc_->item(this)) = item;
  // Integer defaults may depend on the instance: def_int 5000 with def_step 2 gives 5006 for
  // instance 3. Strings without a default become empty.
  for (const cfg_key& k : desc_->keys) {
    void* p = k.field(this);
    switch (k.type) {
      case cfg_type::Int:
        *static_cast<int32_t*>(p) = static_cast<int32_t>(k.def_int + k.def_step * instance);
        break;
      case cfg_type::Int64:
        *static_cast<long long*>(p) = k.def_int + k.def_step * instance;
        break;
      case cfg_type::String:
        *static_cast<std::string*>(p) = k.def_str ? k.def_str : "";
        break;
      case cfg_type::Double:
        *static_cast<double*>(p) = k.def_dbl;
        break;
    }
  }
  if (desc_->found) *static_cast<int32_t*>(desc_->found(this)) = 0;
  // Runs last, so a class hook can replace the defaults set above.
  if (desc_->init) desc_->init(this, instance, item);
}

// Walks down from the root without creating anything. A missing document, an unnamed or absent
// level, or a level that is not a group gives null, which Read() takes as nothing to read.
const libconfig::Setting* cfg_record::find_group() const {
  if (cfg_ == nullptr) return nullptr;
  const libconfig::Setting* s = &cfg_->getRoot();
  const char* root = desc_->root ? desc_->root : "qbrx";
  if (!s->exists(root)) return nullptr;
  s = &(*s)[root];
  if (!s->isGroup()) return nullptr;
  for (const std::string& l : levels_of(*desc_, instance_no(), item_no())) {
    if (l.empty() || !s->exists(l)) return nullptr;
    s = &(*s)[l.c_str()];
    if (!s->isGroup()) return nullptr;
  }
  return s;
}

// Writing counterpart of find_group(): it follows the same levels but creates those that are
// absent. It returns a reference, so it reports failure by throwing.
libconfig::Setting& cfg_record::make_group() {
  if (cfg_ == nullptr) throw std::runtime_error("record without document");
  libconfig::Setting* s = &group(cfg_->getRoot(), desc_->root ? desc_->root : "qbrx");
  for (const std::string& l : levels_of(*desc_, instance_no(), item_no())) {
    if (l.empty()) throw std::runtime_error("group without a name");
    s = &group(*s, l);
  }
  return *s;
}

// A setting present with a value of the wrong type keeps its default; its
// path is logged once per process (never the value, which may be a secret).
static void report_wrong_type(const libconfig::Setting& grp, const char* key) {
  // Shared by all records in the process, hence the mutex around the set.
  static std::mutex mu;
  static std::set<std::string> logged;
  std::string path;
  // Getting the path can throw; a failed report must not break off the read that asked for it.
  try {
    path = grp[key].getPath();
  } catch (...) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    // The set stops growing at 4097 paths, which bounds its memory; after that nothing more is
    // logged, not even a new path.
    if (logged.size() > 4096 || !logged.insert(path).second) return;
  }
  // Called after the lock is released, so a slow logger does not hold up other readers.
  systemlog_event(SYSTEMLOG_ERROR, "%s.%d setting %s has the wrong type: default kept \n\r", __FUNCTION__, __LINE__,
                  path.c_str());
}

void cfg_record::read_keys(const libconfig::Setting& grp) {
  // A failed look-up leaves the field alone, so it keeps its default or the value of an earlier
  // read.
  for (const cfg_key& k : desc_->keys) {
    if (k.flags & CFG_KEY_NO_READ) continue;
    void* p = k.field(this);
    bool ok = true;
    switch (k.type) {
      case cfg_type::Int:
        ok = grp.lookupValue(k.key, *static_cast<int32_t*>(p));
        break;
      case cfg_type::Int64:
        ok = grp.lookupValue(k.key, *static_cast<long long*>(p));
        break;
      case cfg_type::String:
        ok = grp.lookupValue(k.key, *static_cast<std::string*>(p));
        break;
      case cfg_type::Double:
        ok = grp.lookupValue(k.key, *static_cast<double*>(p));
        break;
    }
    // lookupValue() fails both for a missing key and for a wrong type. Only the second is worth a
    // report, so exists() tells them apart.
    if (!ok && grp.exists(k.key)) report_wrong_type(grp, k.key);
  }
}

static void write_one(cfg_record* r, libconfig::Setting& grp, const cfg_key& k) {
  void* p = k.field(r);
  switch (k.type) {
    case cfg_type::Int:
      cfg_list::field(grp, k.key, static_cast<int>(*static_cast<int32_t*>(p)));
      break;
    case cfg_type::Int64:
      cfg_list::field(grp, k.key, *static_cast<long long*>(p));
      break;
    case cfg_type::String:
      cfg_list::field(grp, k.key, *static_cast<std::string*>(p));
      break;
    case cfg_type::Double:
      break;  // floats are never stored
  }
}

void cfg_record::write_keys(libconfig::Setting& grp) {
  // Without a write order the keys go out in table order. With one, only the listed keys are
  // written, in that sequence, and new settings are added to the group in the same sequence.
  // NO_WRITE applies either way.
  if (desc_->write_order.empty()) {
    for (const cfg_key& k : desc_->keys)
      if (!(k.flags & CFG_KEY_NO_WRITE)) write_one(this, grp, k);
    return;
  }
  for (const char* name : desc_->write_order) {
    const cfg_key* k = key_by_name(*desc_, name);
    // A name in the order list that has no key is a mistake in the description, so it throws
    // instead of being skipped.
    if (k == nullptr) throw std::runtime_error("unknown key in write order");
    if (!(k->flags & CFG_KEY_NO_WRITE)) write_one(this, grp, *k);
  }
}

void cfg_record::Read() {
  const libconfig::Setting* g = find_group();
  // Without a group the fields and the found flag stay as they are: this method only raises the
  // flag, and init() lowers it.
  if (g == nullptr) return;
  read_keys(*g);
  if (desc_->found) *static_cast<int32_t*>(desc_->found(this)) = 1;
  // Comes after the generic keys, so the hook sees their values and may replace them, as
  // read_res_div does.
  if (desc_->after_read) desc_->after_read(this, *g);
}

int cfg_record::Write() {
  // Refused before the document is touched, so side-file records cannot end up in it through this
  // path.
  if (desc_->read_only) return -1;
  // The keys are stored before the hook, so after_write can add to or change what the table wrote.
  return write_with([&](libconfig::Setting& g) {
    write_keys(g);
    if (desc_->after_write) desc_->after_write(this, g);
  });
}

// --- registry -------------------------------------------------------------

void cfg_register_all_records(cfg_registry& r);   // generated from records/*.cpp
void cfg_register_builtin_records(cfg_registry& r);  // catalogues and side files

void cfg_registry::add(const char* class_name, cfg_factory make, const cfg_class_desc* desc) {
  // An equal name replaces the entry in place and leaves the count alone. Built-in records are
  // added first, so a later record of the same name takes over.
  for (int i = 0; i < count_; ++i)
    if (std::strcmp(entries_[i].class_name, class_name) == 0) {
      entries_[i] = entry{class_name, make, desc};
      return;
    }
  if (count_ >= static_cast<int>(sizeof entries_ / sizeof entries_[0])) return;
  entries_[count_++] = entry{class_name, make, desc};
}

// Gives null for an unknown class name, so the caller has to check before using the entry.
const cfg_registry::entry* cfg_registry::find(const char* class_name) const {
  for (int i = 0; i < count_; ++i)
    if (std::strcmp(entries_[i].class_name, class_name) == 0) return &entries_[i];
  return nullptr;
}

const cfg_registry& cfg_registry::get() {
  // Built once, on the first call; C++ makes that initialisation thread-safe. The registry is
  // const afterwards, so look-ups need no lock.
  static const cfg_registry reg = [] {
    cfg_registry r;
    cfg_register_builtin_records(r);
    cfg_register_all_records(r);
    return r;
  }();
  return reg;
}
