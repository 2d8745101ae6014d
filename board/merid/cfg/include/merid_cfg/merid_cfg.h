// The Merid settings store: one JSON file of settings groups, each group
// mirrored by one object derived from CfgItem (groups in merid_cfg_groups.h).
//
// Calling protocol: fetch a group with getCFGGroupPTR, convert it to its class,
// read or assign its fields, call write(), then MeridCFG::save(). Code that runs
// beside other threads holds guard() around the whole sequence (and around
// reads of fields that another thread may change).
#pragma once

#include <rapidjson/document.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The store's JSON document with the one lock that serialises every operation
// on it (load, readData, write, save, factory reset, replaceCfg). Recursive, so
// a caller holding guard() may call write() and save().
class MeridDocument : public rapidjson::Document {
 public:
  MeridDocument() { SetObject(); }
  std::recursive_mutex lock;
};

// Application id provider: the board program installs get_app_id at its start;
// without a provider the store reads "/management/APP_RUN" itself
// (merid_cfg_read_app_id). Asked anew at every createCFGName.
using merid_app_id_fn = int (*)();
void merid_cfg_set_app_id_provider(merid_app_id_fn fn);
// The application id from "/management/APP_RUN" under the root prefix: the
// first up to 50 bytes (up to a NUL, nothing trimmed) prefixed with "APP_NAME_"
// and looked up in the application-name table; 0 when missing or unknown.
int merid_cfg_read_app_id();

enum : int {
  MERID_APP_ID_PYRRIN = 6,
  MERID_APP_ID_KOLVET = 8,
  MERID_CFG_MIN_NUMBER = 1,
  MERID_CFG_MAX_NUMBER = 5,
  MERID_CFG_GROUP_COUNT = 61,
  MERID_CFG_MAX_DEPTH = 64,  // deeper files are treated as damaged
};

class CfgItem {
 public:
  std::string name;
  std::shared_ptr<MeridDocument> document;

  virtual void read() {}
  virtual void write() {}
  // 1 when the document holds a member named `name`, else 0.
  int hasData();
  // Makes `value` (moved, allocated from document's allocator) the member `name`.
  void setValue(rapidjson::Value& value);

 protected:
  CfgItem(std::string n, std::shared_ptr<MeridDocument> doc) : name(std::move(n)), document(std::move(doc)) {}
  CfgItem(const CfgItem&) = default;
  CfgItem& operator=(const CfgItem&) = default;
  // Group objects are owned by shared pointers made for their concrete class.
  ~CfgItem() = default;
};

class MeridCFG {
 public:
  MeridCFG();
  ~MeridCFG();
  MeridCFG(const MeridCFG&) = delete;
  MeridCFG& operator=(const MeridCFG&) = delete;

  int load();
  int loadFile();
  void readData();
  int save();
  // 0 with item set, or -1 with item untouched.
  int getCFGGroupPTR(std::string name, CfgItem*& item);
  int setFactoryDefault();
  int replaceCfg(int number);
  void createCFGName();
  void saveDamagedConfig();

  // Holds the store's lock for a sequence of field reads or changes.
  std::unique_lock<std::recursive_mutex> guard() { return std::unique_lock<std::recursive_mutex>(document->lock); }

  int cfgNumber = 1;
  std::shared_ptr<MeridDocument> document;
  std::vector<std::shared_ptr<CfgItem>> items;  // made once, reset in place at every readData
  std::string fileName;                         // "/management/pyrrin1.cfg" (before the root prefix)

 private:
  std::string nameFor(int number) const;
  std::vector<std::function<void()>> resets_;  // one per item: back to its defaults
};
