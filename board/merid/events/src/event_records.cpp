/*
 * Converts events between memory and their stored forms: Pyrrin's raw records with a checksum,
 * Kolvet's JSON array, the resume list, and incoming AI datagrams. It also supplies the event and
 * action names and the routine that replaces a file durably. The JSON writer and reader share one
 * table of members per action type, so a member added there is both saved and loaded. An action's
 * variant index, its type number and its place in the word table have to agree.
 */
#include "merid_events/event_records.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "aux_utils.h"

namespace {

constexpr size_t kMuxOffset = offsetof(event_params_t, mux0);

// Indexed by trigger number, so the order must match the WAKEUP_EVENT_ constants.
const char* const kPyrrinNames[] = {"WAKEUP_EVENT_ACCELEROMETER", "WAKEUP_EVENT_GPIO1", "WAKEUP_EVENT_GPIO2",
                                    "WAKEUP_EVENT_SMS",           "WAKEUP_EVENT_SPECIFIC_TIME",
                                    "WAKEUP_EVENT_VMD",           "WAKEUP_EVENT_COUNT"};
const char* const kKolvetNames[] = {"KOLVET_WAKEUP_EVENT_ACCELEROMETER", "KOLVET_WAKEUP_EVENT_GPIO1",
                                    "KOLVET_WAKEUP_EVENT_GPIO2",         "KOLVET_WAKEUP_EVENT_SMS",
                                    "KOLVET_WAKEUP_EVENT_SPECIFIC_TIME", "KOLVET_WAKEUP_EVENT_AI",
                                    "KOLVET_WAKEUP_EVENT_COUNT"};
const char* const kActionNames[] = {"ACTION_TYPE_DELAY", "ACTION_TYPE_VIDEO",         "ACTION_TYPE_MODEM",
                                    "ACTION_TYPE_FTP",   "ACTION_TYPE_AI",            "ACTION_TYPE_EXT_DEV_POWER",
                                    "ACTION_TYPE_POWER_OFF", "ACTION_TYPE_GPIO", "ACTION_TYPE_COUNT"};
constexpr const char* kWakePrefix = "WAKEUP_EVENT_";
// Length of the prefix getActionText cuts off: "ACTION_TYPE_FTP" becomes "FTP".
constexpr size_t kActionPrefix = 12;  // "ACTION_TYPE_"

// The "action_type" words, by action type number.
const char* const kActionWords[ACTION_TYPE_COUNT] = {"delay", "record_and_stream", "modem", "ftp_unload",
                                                     "ai",    "ext_dev_power",     "power_off", "gpio"};

// Writing byte by byte fixes the file's byte order whatever the processor: 0x12345678 is stored as
// 78 56 34 12.
void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

using Json = rapidjson::Value;

// A missing member, a string, a fraction or a number beyond 32 bits all read as 0, so an
// incomplete file still loads.
int32_t int_member(const Json& o, const char* key) {
  auto it = o.FindMember(key);
  if (it == o.MemberEnd() || !it->value.IsInt()) return 0;
  return it->value.GetInt();
}

// Member names and pointers of the integer members of each alternative after id and type.
template <class A>
struct Fields;
template <>
struct Fields<action_delay_t> {
  // The keys are part of the file format: after a rename, files already saved would load this
  // member as 0.
  static constexpr std::pair<const char*, int32_t action_delay_t::*> list[] = {
      {"duration_num", &action_delay_t::duration_num}, {"duration_units", &action_delay_t::duration_units}};
};
template <>
struct Fields<action_record_stream_t> {
  using R = action_record_stream_t;
  static constexpr std::pair<const char*, int32_t R::*> list[] = {
      {"duration_num", &R::duration_num}, {"duration_units", &R::duration_units}, {"mux0", &R::mux0},
      {"mux1", &R::mux1}, {"mux2", &R::mux2}, {"mux3", &R::mux3}, {"mux4", &R::mux4}, {"mux5", &R::mux5},
      {"mux6", &R::mux6}, {"mux7", &R::mux7}, {"gps", &R::gps}};
};
template <>
struct Fields<action_modem_t> {
  static constexpr std::pair<const char*, int32_t action_modem_t::*> list[] = {{"mode", &action_modem_t::mode}};
};
template <>
struct Fields<action_ftp_unload_t> {
  static constexpr std::pair<const char*, int32_t action_ftp_unload_t::*> list[] = {
      {"ftp_unload", &action_ftp_unload_t::ftp_unload}};
};
template <>
struct Fields<action_ai_t> {
  static constexpr std::pair<const char*, int32_t action_ai_t::*> list[] = {{"mode", &action_ai_t::mode}};
};
template <>
struct Fields<action_ext_dev_power_t> {
  using R = action_ext_dev_power_t;
  // These keys are spelled without underscores, unlike those of the other actions; the reader
  // compares them exactly.
  static constexpr std::pair<const char*, int32_t R::*> list[] = {
      {"vcam1", &R::vcam1},     {"vpass", &R::vpass},       {"vmezz", &R::vmezz},
      {"vopass2", &R::vopass2}, {"hailopon", &R::hailopon}, {"usb1", &R::usb1}};
};
template <>
struct Fields<action_power_off_t> {
  static constexpr std::pair<const char*, int32_t action_power_off_t::*> list[] = {
      {"power_type", &action_power_off_t::power_type}};
};
template <>
struct Fields<action_gpio_t> {
  static constexpr std::pair<const char*, int32_t action_gpio_t::*> list[] = {
      {"gpio_bits", &action_gpio_t::gpio_bits}};
};

// Turns the run-time index into a compile-time type by trying the alternatives in turn: index 2
// passes I = 0 and 1 and builds the third one. An index past the end returns false and leaves out
// unchanged.
template <size_t I = 0>
bool read_action(size_t index, const Json& o, event_action_t& out) {
  // if constexpr ends the recursion; without it the compiler would ask for a variant alternative
  // that does not exist.
  if constexpr (I < ACTION_TYPE_COUNT) {
    if (index != I) return read_action<I + 1>(index, o, out);
    using A = std::variant_alternative_t<I, event_action_t>;
    A a{};
    a.id = int_member(o, "id");
    a.type = int_member(o, "type");
    // id and type are read separately above because the table does not list them.
    for (const auto& [key, ptr] : Fields<A>::list) a.*ptr = int_member(o, key);
    if constexpr (std::is_same_v<A, action_gpio_t>) std::printf("%s.%d gpio_bits(%d)\n\t", __FUNCTION__, __LINE__, a.gpio_bits);
    out = a;
    return true;
  } else {
    return false;
  }
}

}  // namespace

// Reads the mux fields as an array, which relies on mux0 to mux7 lying next to each other as
// 32-bit values: mux 3 is 12 bytes after mux0. The index is not checked and must be from 0 to
// MERID_EVENT_MUXES - 1.
int32_t event_mux(const event_params_t& e, int mux) {
  int32_t v = 0;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&e) + kMuxOffset + 4 * mux, 4);
  return v;
}

void set_event_mux(event_params_t& e, int mux, int32_t bits) {
  std::memcpy(reinterpret_cast<uint8_t*>(&e) + kMuxOffset + 4 * mux, &bits, 4);
}

namespace {
// Member pointers give indexed access to the separately named fields without relying on their
// layout. The two mux functions below do not check the index either.
int32_t action_record_stream_t::*const kRecMux[MERID_EVENT_MUXES] = {
    &action_record_stream_t::mux0, &action_record_stream_t::mux1, &action_record_stream_t::mux2,
    &action_record_stream_t::mux3, &action_record_stream_t::mux4, &action_record_stream_t::mux5,
    &action_record_stream_t::mux6, &action_record_stream_t::mux7};
}
int32_t& action_record_stream_t::mux(int i) { return this->*kRecMux[i]; }
int32_t action_record_stream_t::mux(int i) const { return this->*kRecMux[i]; }

int32_t action_id(const event_action_t& a) {
  // Works for any action because all alternatives have id and type members; a new one needs them
  // too.
  return std::visit([](const auto& x) { return x.id; }, a);
}
int32_t action_type(const event_action_t& a) {
  return std::visit([](const auto& x) { return x.type; }, a);
}
void set_action_id(event_action_t& a, int32_t id) {
  std::visit([id](auto& x) { x.id = id; }, a);
}

// Gives the event a new pair of flags. Copies made afterwards share them through the pointers, so
// a stop request set on one copy is seen by the thread running another; flags from an earlier run
// are no longer attached.
void event_params_new_t::fresh_flags() {
  stop_request = std::make_shared<std::atomic<bool>>(false);
  done = std::make_shared<std::atomic<bool>>(false);
}

std::string getEventText(merid_edition edition, int number) {
  // EventCore::init compares with this exact word to reject a wake-up reason, so it must not be
  // changed on its own.
  if (number == 255 || number < 0) return "unknown";
  // Numbers past the known triggers are named as time events: 40 gives "SPECIFIC_TIME".
  if (number >= WAKEUP_EVENT_COUNT) number = WAKEUP_EVENT_SPECIFIC_TIME;
  const std::string full = (edition == merid_edition::KOLVET ? kKolvetNames : kPyrrinNames)[number];
  // Searching for the prefix serves both tables: "KOLVET_WAKEUP_EVENT_GPIO1" matches at 7 and
  // "WAKEUP_EVENT_GPIO1" at 0, and both give "GPIO1".
  const size_t at = full.find(kWakePrefix);
  return at == std::string::npos ? full : full.substr(at + std::strlen(kWakePrefix));
}

std::string getActionText(int type) {
  if (type < 0 || type >= ACTION_TYPE_COUNT) return "unknown";
  return std::string(kActionNames[type]).substr(kActionPrefix);
}

// The records are copied as they lie in memory, so the layout of event_params_t is the file format
// and changing it makes stored files unreadable. The checksum over all records follows in the last
// 4 bytes; an empty list gives just those 4.
std::vector<uint8_t> encode_events_bin(const std::vector<event_params_t>& list) {
  const size_t n = list.size() * sizeof(event_params_t);
  std::vector<uint8_t> out(n + 4);
  // An empty vector may return a null pointer, which memcpy must not be given.
  if (n) std::memcpy(out.data(), list.data(), n);
  put_le32(out.data() + n, crc32(0, out.data(), n));
  return out;
}

// The list stays empty on failure, while check holds the sizes and both checksums for the caller
// to report. Data shorter than a checksum leaves check at its defaults.
int decode_events_bin(const uint8_t* data, size_t size, std::vector<event_params_t>& list, bin_check_t& check) {
  list.clear();
  check = {};
  if (size < 4) return -1;
  const size_t data_size = size - 4;
  check.data_size = static_cast<int>(data_size);
  // Whole records only: bytes left over after the last full record are covered by the checksum but
  // not loaded.
  check.rec_count = static_cast<int>(data_size / sizeof(event_params_t));
  check.stored_crc = get_le32(data + data_size);
  check.computed_crc = crc32(0, data, data_size);
  if (check.stored_crc != check.computed_crc) return -1;
  list.resize(static_cast<size_t>(check.rec_count));
  if (check.rec_count) std::memcpy(list.data(), data, list.size() * sizeof(event_params_t));
  return 0;
}

std::string encode_events_cfg(const std::vector<event_params_new_t>& list) {
  rapidjson::StringBuffer sb;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
  w.SetIndent(' ', 4);
  w.StartArray();
  for (const event_params_new_t& e : list) {
    w.StartObject();
    const auto num = [&w](const char* k, int32_t v) {
      w.Key(k);
      w.Int(v);
    };
    num("id", e.id);
    num("state", e.state);
    w.Key("name");
    // The length is bounded, so a name that fills its array without a terminator is not read past
    // its end.
    w.String(e.name, static_cast<rapidjson::SizeType>(strnlen(e.name, MERID_EVENT_NAME - 1)));
    num("color", e.color);
    num("trigger_method", e.trigger_method);
    num("ai_trigger_mux", e.ai_trigger_mux);
    num("start_time", e.start_time);
    num("trigger_range", e.trigger_range);
    num("min_start_date", e.min_start_date);
    num("max_start_date", e.max_start_date);
    num("repeat", e.repeat);
    num("interval", e.interval);
    num("end_action", e.end_action);
    num("end_date", e.end_date);
    w.Key("actions");
    w.StartArray();
    for (const event_action_t& a : e.actions) {
      w.StartObject();
      w.Key("action_type");
      // The word follows the variant index, not the type member. The reader skips an action where
      // the two disagree, so both must match when an action is built.
      w.String(kActionWords[a.index()]);
      std::visit(
          [&](const auto& x) {
            using A = std::decay_t<decltype(x)>;
            num("id", x.id);
            num("type", x.type);
            for (const auto& [key, ptr] : Fields<A>::list) num(key, x.*ptr);
          },
          a);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  return std::string(sb.GetString(), sb.GetSize());
}

// Returns -1 with an empty list if the text is not a JSON array. Smaller defects do not fail the
// load: bad members become 0 and unusable actions are left out.
int decode_events_cfg(const std::string& text, std::vector<event_params_new_t>& list) {
  list.clear();
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  if (d.HasParseError() || !d.IsArray()) return -1;
  for (const Json& o : d.GetArray()) {
    event_params_new_t e;
    if (!o.IsObject()) {
      // An entry that is no object still takes a place as a default event, so the later ones keep
      // their positions.
      list.push_back(e);
      continue;
    }
    e.id = int_member(o, "id");
    e.state = int_member(o, "state");
    auto n = o.FindMember("name");
    if (n != o.MemberEnd() && n->value.IsString()) {
      // Cuts a long name so that the terminator still fits.
      const size_t len = std::min<size_t>(n->value.GetStringLength(), MERID_EVENT_NAME - 1);
      std::memcpy(e.name, n->value.GetString(), len);
      e.name[len] = 0;
      e.name[strnlen(e.name, MERID_EVENT_NAME - 1)] = 0;
    }
    e.color = int_member(o, "color");
    e.trigger_method = int_member(o, "trigger_method");
    const int32_t mux = int_member(o, "ai_trigger_mux");
    // Only 1 to 4 are accepted and anything else becomes 1: a missing member, read as 0, gives 1,
    // 7 gives 1, and 3 stays 3.
    e.ai_trigger_mux = (mux >= 1 && mux <= 4) ? mux : 1;
    e.start_time = int_member(o, "start_time");
    e.trigger_range = int_member(o, "trigger_range");
    e.min_start_date = int_member(o, "min_start_date");
    e.max_start_date = int_member(o, "max_start_date");
    e.repeat = int_member(o, "repeat");
    e.interval = int_member(o, "interval");
    e.end_action = int_member(o, "end_action");
    e.end_date = int_member(o, "end_date");
    auto acts = o.FindMember("actions");
    if (acts != o.MemberEnd() && acts->value.IsArray()) {
      for (const Json& a : acts->value.GetArray()) {
        if (!a.IsObject()) continue;
        auto word = a.FindMember("action_type");
        if (word == a.MemberEnd() || !word->value.IsString()) continue;
        // Starts one past the last valid index, so an unknown word makes read_action return false
        // and the action is skipped.
        size_t index = ACTION_TYPE_COUNT;
        for (size_t i = 0; i < ACTION_TYPE_COUNT; ++i)
          if (std::strcmp(word->value.GetString(), kActionWords[i]) == 0) index = i;
        event_action_t act;
        if (!read_action(index, a, act)) continue;
        // A type that disagrees with its word comes only from a hand-edited file: skipped.
        if (action_type(act) != static_cast<int32_t>(act.index())) continue;
        e.actions.push_back(act);
      }
    }
    list.push_back(e);
  }
  return 0;
}

// Four bytes per entry with no count or checksum: the file size alone tells how many there are,
// and an empty list gives an empty file.
std::vector<uint8_t> encode_resume(const std::vector<int32_t>& selectors) {
  std::vector<uint8_t> out(selectors.size() * 4);
  for (size_t i = 0; i < selectors.size(); ++i) put_le32(out.data() + 4 * i, static_cast<uint32_t>(selectors[i]));
  return out;
}

void decode_resume(const uint8_t* data, size_t size, std::vector<int32_t>& good, std::vector<int32_t>& bad) {
  // Stops at the last complete entry: of 10 bytes, two entries are read and 2 bytes ignored.
  for (size_t at = 0; at + 4 <= size; at += 4) {
    // Compared as unsigned, so a stored -1 counts as 4294967295 against the limit.
    const uint32_t v = get_le32(data + at);
    (v > MERID_RESUME_MAX_ID ? bad : good).push_back(static_cast<int32_t>(v));
  }
}

// Writes a temporary file, flushes it and renames it over the target, so a reader or a power cut
// finds either the old content or the new, not a half-written file. On failure it returns -1 and
// the old file remains.
int write_file_durably(const std::string& path, const void* data, size_t size, unsigned mode) {
  const size_t slash = path.rfind('/');
  // The directory is needed for the final flush: "/a/b" gives "/a", "/b" gives "/" and "b" gives
  // ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // Created beside the target because rename works only within one file system.
  std::string tmpl = path + ".XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return -1;
  // mkstemp creates the file readable and writable by its owner alone; fchmod sets the requested
  // mode regardless of the umask.
  bool ok = ::fchmod(fd, mode) == 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (ok && done < size) {
    const ssize_t w = ::write(fd, p + done, size - done);
    if (w <= 0) {
      ok = false;
      break;
    }
    // write may take fewer bytes than asked, so the next round continues from done.
    done += static_cast<size_t>(w);
  }
  // The data must reach the disk before the rename, or after a power cut the name could point to a
  // file with no content.
  ok = ok && ::fdatasync(fd) == 0;
  // close stands on the left so that it runs even after an earlier failure.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) {
    ::unlink(tmpl.c_str());
    return -1;
  }
  // Flushing the directory makes the rename itself durable. A failure here does not change the
  // result, since the new file is already in place.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

// Accepts a datagram only if all four members are present with the right type; one without
// "confidence" gives -1. The checks come before the first assignment, so out is unchanged on
// failure. The ranges of mux, class and confidence are left to the caller.
int decode_ai_datagram(const char* text, size_t size, ai_datagram_t& out) {
  rapidjson::Document d;
  // The size is passed because a datagram does not end with a zero byte.
  d.Parse(text, size);
  if (d.HasParseError() || !d.IsObject()) return -1;
  const Json& o = d;
  auto ev = o.FindMember("event");
  auto mux = o.FindMember("mux");
  auto cls = o.FindMember("class");
  auto conf = o.FindMember("confidence");
  if (ev == o.MemberEnd() || !ev->value.IsString()) return -1;
  if (mux == o.MemberEnd() || !mux->value.IsInt()) return -1;
  if (cls == o.MemberEnd() || !cls->value.IsInt()) return -1;
  if (conf == o.MemberEnd() || !conf->value.IsInt()) return -1;
  out.event.assign(ev->value.GetString(), ev->value.GetStringLength());
  out.mux = mux->value.GetInt();
  out.cls = cls->value.GetInt();
  out.confidence = conf->value.GetInt();
  return 0;
}
