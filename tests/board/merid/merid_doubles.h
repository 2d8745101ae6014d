// Doubles of the components other modules build, recording what the manager
// and the facade do with them in one journal.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "merid/merid_components.h"

namespace merid_test {

// An ordered list of event texts shared by the whole process. The lock lets doubles called from
// different threads add to it, and a test must clear it to get rid of earlier entries.
class Journal {
 public:
  static Journal& get() {
    static Journal j;
    return j;
  }
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(e);
  }
  // Returns a copy made under the lock, so the caller can search it while other threads go on
  // adding.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  int count(const std::string& e) {
    auto ev = events();
    return static_cast<int>(std::count(ev.begin(), ev.end(), e));
  }
  // Position of the first e, or -1.
  int at(const std::string& e) {
    // Comparing two positions checks the order of events. A missing event gives -1, which is
    // smaller than any real position, so presence has to be checked as well.
    auto ev = events();
    auto it = std::find(ev.begin(), ev.end(), e);
    return it == ev.end() ? -1 : static_cast<int>(it - ev.begin());
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

inline void note(const std::string& e) { Journal::get().add(e); }

struct Noted {
  // The text is built from the member, not the parameter, because the parameter has already been
  // moved from.
  explicit Noted(std::string n) : name(std::move(n)) { note(name + " new"); }
  ~Noted() { note(name + " delete"); }
  std::string name;
};

struct VideoDouble : MeridVideo, Noted {
  VideoDouble() : Noted("video") {}
  int start() override { return note("video start"), 0; }
  int stopAll() override { return note("video stopAll"), 0; }
};
// The names of `count` file-name slots, joined by commas.
inline std::string slot_names(int count, const char* slots) {
  std::string out;
  for (int k = 0; k < count; ++k) {
    // Each slot is 56 bytes wide and strnlen stops at that width, so a name that fills its slot
    // needs no terminator. Two slots holding "a" and "b" give "a,b", and a count of 0 gives an
    // empty string.
    const char* s = slots + k * 56;
    out += (k ? "," : "") + std::string(s, strnlen(s, 56));
  }
  return out;
}

struct FilesDouble : MeridFilesManager, Noted {
  FilesDouble() : Noted("files") {}
  int loadFiles() override { return note("files load"), 0; }
  int clearFiles() override { return note("files clear"), 0; }
  int getFilesList(int mux, int first, int n, int& total, std::vector<file_data_t>& out) override {
    note("files list " + std::to_string(mux) + " " + std::to_string(first) + " " + std::to_string(n));
    // The total is the size of the whole list and not of the page. With 5 entries, first 3 and n
    // 4, entries 3 and 4 are returned and total is 5. A negative first returns no entries.
    total = static_cast<int>(list.size());
    for (int k = first; k >= 0 && k < first + n && k < total; ++k) out.push_back(list[static_cast<size_t>(k)]);
    return 0;
  }
  int removeFile(int mux, const std::string& n) override {
    note("files remove " + std::to_string(mux) + " " + n);
    // The call is journaled whatever its result, and the list itself is not changed. A test makes
    // one name fail by putting a code in remove_results.
    auto it = remove_results.find(n);
    return it == remove_results.end() ? 0 : it->second;
  }
  int lockFiles(int mux, int count, const char* slots) override {
    return note("files lock " + std::to_string(mux) + " " + slot_names(count, slots)), 0;
  }
  int sendFiles(int mux, int count, const char* slots) override {
    return note("files send " + std::to_string(mux) + " " + slot_names(count, slots)), 0;
  }
  int deleteAllFilesMux(int mux) override { return note("files deleteAll " + std::to_string(mux)), 0; }
  int sendUnsentFiles() override {
    note("files sendUnsent");
    // The hook runs after the entry is noted and on the caller's thread, so a hook that blocks
    // holds up the caller.
    if (on_send) on_send();
    return 0;
  }
  std::vector<file_data_t> list;
  std::map<std::string, int> remove_results;  // name -> result (0 when absent)
  std::function<void()> on_send;
};
template <class Base>
struct EngineDouble : Base, Noted {
  // The name starts every entry, which keeps two engines built from the same template apart, as in
  // "events start" and "events_new start".
  explicit EngineDouble(const char* n) : Noted(n) {}
  int init() override { return note(name + " init"), 0; }
  int start() override { return note(name + " start"), 0; }
  int stop() override { return note(name + " stop"), 0; }
  void shutdown() override { note(name + " shutdown"); }
};
struct ModemDouble : MeridModem, Noted {
  ModemDouble() : Noted("modem") {}
  int setEnable(int on) override { return note("modem enable " + std::to_string(on)), 0; }
  int getInfo(cell_status_t& c) override {
    // Only the quality is filled in; the other fields keep what the caller put there. The call
    // leaves no journal entry.
    c.quality = quality;
    return 0;
  }
  int powerOff() override {
    // Unlike the hook in sendUnsentFiles, this one runs before the entry is noted, so whatever it
    // journals comes ahead of "modem powerOff".
    if (on_power_off) on_power_off();
    return note("modem powerOff"), 0;
  }
  int quality = 256;
  std::function<void()> on_power_off;
};
struct WiFiDouble : MeridWiFi, Noted {
  WiFiDouble() : Noted("wifi") {}
  int enable(int on) override { return note("wifi enable " + std::to_string(on)), 0; }
  int start() override { return note("wifi start"), 0; }
};
// Overrides nothing, so only its creation and deletion show in the journal.
struct LoginDouble : MeridLogin, Noted {
  LoginDouble() : Noted("login") {}
};
struct MsgDouble : MeridMsgManager, Noted {
  MsgDouble() : Noted("msg") {}
  int start() override { return note("msg start"), 0; }
  void stop() override { note("msg stop"); }
};

// Every factory filled with a double.
inline merid_components_t doubles() {
  // Each factory ignores the manager it is given and returns a new object that the caller must
  // delete. The "new" entries therefore appear when the factories are called, not when this table
  // is built, and their order is the order of creation.
  merid_components_t c;
  c.video = [](MeridManager*) { return new VideoDouble; };
  c.files = [](MeridManager*) { return new FilesDouble; };
  c.events = [](MeridManager*) { return new EngineDouble<MeridEvents>("events"); };
  c.events_new = [](MeridManager*) { return new EngineDouble<MeridEventsNew>("events_new"); };
  c.modem = [](MeridManager*) { return new ModemDouble; };
  c.wifi = [](MeridManager*) { return new WiFiDouble; };
  c.login = [](MeridManager*) { return new LoginDouble; };
  c.msg_manager = [](MeridManager*) { return new MsgDouble; };
  return c;
}

}  // namespace merid_test
