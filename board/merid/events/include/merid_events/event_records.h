// Records of the Merid event engines: the Pyrrin event record as stored in
// "event_data.bin", the Kolvet event with its ordered actions, the status of a
// running Kolvet event, queue entries and time-event occurrences, the wake-up
// and action numbers with their names, and the codecs of the three event files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

// Wake-up event numbers (bit n of an event mask stands for number n).
enum merid_wakeup_event : int {
  WAKEUP_EVENT_ACCELEROMETER = 0,
  WAKEUP_EVENT_GPIO1 = 1,
  WAKEUP_EVENT_GPIO2 = 2,
  WAKEUP_EVENT_SMS = 3,
  WAKEUP_EVENT_SPECIFIC_TIME = 4,
  WAKEUP_EVENT_VMD = 5,  // Kolvet: AI detection
  WAKEUP_EVENT_COUNT = 6,
};

// Kolvet action type numbers: the index of the action's alternative.
enum merid_action_type : int {
  ACTION_TYPE_DELAY = 0,
  ACTION_TYPE_VIDEO = 1,
  ACTION_TYPE_MODEM = 2,
  ACTION_TYPE_FTP = 3,
  ACTION_TYPE_AI = 4,
  ACTION_TYPE_EXT_DEV_POWER = 5,
  ACTION_TYPE_POWER_OFF = 6,
  ACTION_TYPE_GPIO = 7,
  ACTION_TYPE_COUNT = 8,
};

// Mux action bits of an event.
enum : int { MUX_ACTION_RECORD = 1, MUX_ACTION_STREAM = 2, MUX_ACTION_STILLS = 4 };
constexpr int MERID_EVENT_MUXES = 8;
constexpr int MERID_EVENT_NAME = 30;  // 29 characters and a NUL
constexpr int MERID_FIRST_TIME_EVENT_ID = 100;
constexpr int MERID_LAST_TIME_EVENT_ID = 254;
constexpr int MERID_FIRST_KOLVET_ID = 6;
constexpr uint32_t MERID_RESUME_MAX_ID = 1000;

// The Pyrrin event, byte for byte as stored (little-endian, no padding).
#pragma pack(push, 1)
struct event_params_t {
  int32_t id;
  char name[MERID_EVENT_NAME];
  int32_t trigger_type;
  uint8_t reserved[4];
  int32_t trigger_mux;
  int32_t start_time;
  int32_t mux0, mux1, mux2, mux3, mux4, mux5, mux6, mux7;
  int32_t gps;
  int32_t ftp_unload;
  int32_t cellular_mode;
  int32_t gpio_bits;
  int32_t duration_min;
  int32_t power_off_at_end;
  int32_t interval_units;
  int32_t interval_count;
  int32_t end_time;
  uint32_t start_ms;
  int32_t start_sec;
  int32_t remaining_sec;
  int32_t is_resume;
};
#pragma pack(pop)
static_assert(sizeof(event_params_t) == 134);
static_assert(offsetof(event_params_t, id) == 0);
static_assert(offsetof(event_params_t, name) == 4);
static_assert(offsetof(event_params_t, trigger_type) == 34);
static_assert(offsetof(event_params_t, reserved) == 38);
static_assert(offsetof(event_params_t, trigger_mux) == 42);
static_assert(offsetof(event_params_t, start_time) == 46);
static_assert(offsetof(event_params_t, mux0) == 50);
static_assert(offsetof(event_params_t, mux7) == 78);
static_assert(offsetof(event_params_t, gps) == 82);
static_assert(offsetof(event_params_t, ftp_unload) == 86);
static_assert(offsetof(event_params_t, cellular_mode) == 90);
static_assert(offsetof(event_params_t, gpio_bits) == 94);
static_assert(offsetof(event_params_t, duration_min) == 98);
static_assert(offsetof(event_params_t, power_off_at_end) == 102);
static_assert(offsetof(event_params_t, interval_units) == 106);
static_assert(offsetof(event_params_t, interval_count) == 110);
static_assert(offsetof(event_params_t, end_time) == 114);
static_assert(offsetof(event_params_t, start_ms) == 118);
static_assert(offsetof(event_params_t, start_sec) == 122);
static_assert(offsetof(event_params_t, remaining_sec) == 126);
static_assert(offsetof(event_params_t, is_resume) == 130);

// Mux action bits of mux 0..7 of a Pyrrin event (the fields are packed).
int32_t event_mux(const event_params_t& e, int mux);
void set_event_mux(event_params_t& e, int mux, int32_t bits);

// Kolvet actions; every alternative begins with id and type.
struct action_delay_t {
  int32_t id = 0, type = ACTION_TYPE_DELAY, duration_num = 0, duration_units = 0;
};
struct action_record_stream_t {
  int32_t id = 0, type = ACTION_TYPE_VIDEO, duration_num = 0, duration_units = 0, reserved = 0;
  int32_t mux0 = 0, mux1 = 0, mux2 = 0, mux3 = 0, mux4 = 0, mux5 = 0, mux6 = 0, mux7 = 0;
  int32_t gps = 0;
  int32_t& mux(int i);
  int32_t mux(int i) const;
};
struct action_modem_t {
  int32_t id = 0, type = ACTION_TYPE_MODEM, mode = 0;
};
struct action_ftp_unload_t {
  int32_t id = 0, type = ACTION_TYPE_FTP, ftp_unload = 0;
};
struct action_ai_t {
  int32_t id = 0, type = ACTION_TYPE_AI, mode = 0;
};
struct action_ext_dev_power_t {
  int32_t id = 0, type = ACTION_TYPE_EXT_DEV_POWER, vcam1 = 0, vpass = 0, vmezz = 0, vopass2 = 0, hailopon = 0, usb1 = 0;
};
struct action_power_off_t {
  int32_t id = 0, type = ACTION_TYPE_POWER_OFF, power_type = 0;
};
struct action_gpio_t {
  int32_t id = 0, type = ACTION_TYPE_GPIO, gpio_bits = 0;
};
// The alternative's index is the action type number.
using event_action_t = std::variant<action_delay_t, action_record_stream_t, action_modem_t, action_ftp_unload_t,
                                    action_ai_t, action_ext_dev_power_t, action_power_off_t, action_gpio_t>;
static_assert(std::variant_size_v<event_action_t> == ACTION_TYPE_COUNT);
int32_t action_id(const event_action_t& a);
int32_t action_type(const event_action_t& a);
void set_action_id(event_action_t& a, int32_t id);

// A Kolvet event. A copy shares the stop-request and done flags of its source;
// the engine gives a record fresh flags when it starts the event.
struct event_params_new_t {
  int32_t id = 0;
  int32_t state = 0;
  char name[MERID_EVENT_NAME] = {};
  int32_t color = 0;
  int32_t trigger_method = 0;
  int32_t start_time = 0;
  int32_t trigger_range = 0;
  int32_t min_start_date = 0;
  int32_t max_start_date = 0;
  int32_t repeat = 0;
  int32_t interval = 0;
  int32_t end_action = 0;
  int32_t end_date = 0;
  int32_t is_resume = 0;
  int32_t reserved = 0;
  int32_t ai_trigger_mux = 1;
  std::shared_ptr<std::atomic<bool>> stop_request = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::vector<event_action_t> actions;
  void fresh_flags();
};

struct action_status_t {
  int32_t id = 0;
  int32_t type = 0;
  int32_t status = 0;  // 0 waiting, 1 running, 2 done, 3 failed
  int32_t duration_sec = 0;
  int32_t elapsed_time_sec = 0;
  uint32_t start_ms = 0;  // not reported
};
enum : int32_t { ACTION_WAITING = 0, ACTION_RUNNING = 1, ACTION_DONE = 2, ACTION_FAILED = 3 };

struct events_status_t {
  int32_t id = 0;
  char name[MERID_EVENT_NAME] = {};
  int32_t type = 0;
  int32_t start_time = 0;
  int32_t is_resume = 0;
  std::vector<action_status_t> actions;
};

struct waiting_event_t {
  int32_t selector = 0;
  int32_t is_resume = 0;
};

// One occurrence of a time event: the full id (the schedule carries its low
// 8 bits) and the time in seconds since the epoch.
struct next_event_time_t {
  int32_t id = 0;
  int64_t time_sec = 0;
};

// ---- names (log lines only) ----
enum class merid_edition { PYRRIN, KOLVET };
// "unknown" for 255 and negative numbers, the bare name otherwise; 6 and
// above (time-event ids) read "SPECIFIC_TIME".
std::string getEventText(merid_edition edition, int number);
// "unknown" outside 0..7.
std::string getActionText(int type);

// ---- file codecs ----
// "event_data.bin": the records, then the CRC-32 of them (little-endian).
std::vector<uint8_t> encode_events_bin(const std::vector<event_params_t>& list);
struct bin_check_t {
  int data_size = 0, rec_count = 0;
  uint32_t stored_crc = 0, computed_crc = 0;
};
// 0 with the whole records (bytes beyond the last whole record are covered by
// the CRC but not loaded), -1 when the file is shorter than 4 bytes or the CRC
// differs (list empty).
int decode_events_bin(const uint8_t* data, size_t size, std::vector<event_params_t>& list, bin_check_t& check);

// "event_data.cfg": a JSON array indented by 4.
std::string encode_events_cfg(const std::vector<event_params_new_t>& list);
// 0, or -1 when the text is no JSON or its top level no array (list empty).
int decode_events_cfg(const std::string& text, std::vector<event_params_new_t>& list);

// "resume_events.bin": 32-bit little-endian selectors.
std::vector<uint8_t> encode_resume(const std::vector<int32_t>& selectors);
// Values above 1000 (unsigned) go to bad, the rest to good, in file order;
// a torn tail of fewer than 4 bytes is ignored.
void decode_resume(const uint8_t* data, size_t size, std::vector<int32_t>& good, std::vector<int32_t>& bad);

// Writes a file under a temporary name in the same folder, fdatasyncs it and
// renames it over path; 0 or -1.
int write_file_durably(const std::string& path, const void* data, size_t size, unsigned mode);

// The AI datagram {"event":"ai","mux":N,"class":N,"confidence":N}: 0 with its
// members, -1 when it is no such object (members missing or of another type).
struct ai_datagram_t {
  std::string event;
  int mux = 0, cls = 0, confidence = 0;
};
int decode_ai_datagram(const char* text, size_t size, ai_datagram_t& out);
