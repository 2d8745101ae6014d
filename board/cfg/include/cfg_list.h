// Base of every configuration record: one small object with plain fields that
// mirrors one group of a libconfig document.
#pragma once

#include <libconfig.h++>

#include <mutex>
#include <string>

class cfg_list {
 public:
  explicit cfg_list(libconfig::Config* cfg) : cfg_(cfg) {}
  virtual ~cfg_list() = default;
  cfg_list(const cfg_list&) = delete;
  cfg_list& operator=(const cfg_list&) = delete;

  // Copies the record's keys from its group into its fields. A missing group
  // or key (or a key of another type) leaves the field as it was.
  virtual void Read() {}
  // Stores every field into the record's group and rewrites the main file.
  // Returns 0 when the file was written, -1 otherwise (read-only records: -1).
  virtual int Write() { return -1; }

  void SetCfg(libconfig::Config* cfg) { cfg_ = cfg; }
  libconfig::Config* GetCfg() const { return cfg_; }

  // The child `name` of `parent`, added as a group when missing.
  static libconfig::Setting& group(libconfig::Setting& parent, const char* name);
  static libconfig::Setting& group(libconfig::Setting& parent, const std::string& name);
  // Assigns `value` to `key` of `grp`, adding the key with the value's type
  // when missing. A key stored under another type throws.
  static void field(libconfig::Setting& grp, const char* key, int value);
  static void field(libconfig::Setting& grp, const char* key, long long value);
  static void field(libconfig::Setting& grp, const char* key, const std::string& value);

  // Writes the whole document to the unit path `path` (UNIT_ROOT prefixed here): temporary file, fsync, rename, under
  // the process-wide writer lock. Nothing is written before the first set-up
  // of the holder has finished. 0 when written, -1 otherwise. Throws what the
  // library throws while writing.
  int WriteCfg(const char* path);

  // Path of the holder's active main file ("" before the first set-up).
  static std::string main_path();
  // The process-wide writer lock over the documents and the main file; the
  // holder takes it around its set-up and read pass as well.
  static std::recursive_mutex& writer_mutex();

 protected:
  // Runs `store` (which fills the document) and WriteCfg(main_path()) under
  // the writer lock, inside one handler: any exception prints
  // "<file>.<line> Error write to config file." and gives -1.
  template <class F>
  int write_guarded(const char* file, int line, F&& store);
  static void report_write_error(const char* file, int line);
  static void lock_writer();
  static void unlock_writer();

  libconfig::Config* cfg_;
};

template <class F>
int cfg_list::write_guarded(const char* file, int line, F&& store) {
  lock_writer();
  int rc = -1;
  try {
    store();
    rc = WriteCfg(main_path().c_str());
  } catch (...) {
    report_write_error(file, line);
    rc = -1;
  }
  unlock_writer();
  return rc;
}
