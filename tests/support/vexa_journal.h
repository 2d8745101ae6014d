// A journaling wrapper of the media library's entry table: install() puts a
// copy of the bound table into g_board_media whose StreamOpen, StreamClose,
// Set and Control record what they were given (a Set's record bytes, a
// Control's code and argument) and then call the real library. Set and
// Control forward one argument; a Control code can be made to fail.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "media_binding.h"
#include "vexa_control.h"
#include "vexaapi.h"

namespace unit_test {

struct vexa_call_t {
  enum kind_t { OPEN, CLOSE, SET, CONTROL } kind;
  int id = 0;    // stream id (OPEN: the id the library gave, 0 on failure)
  int code = 0;  // record or control code (OPEN: the mux)
  uintptr_t arg = 0;           // CONTROL: the argument as passed
  std::vector<uint8_t> bytes;  // SET: the record as passed; CONTROL: the record argument (control_arg_size)
  template <class T>
  T as() const {
    T v{};
    std::memcpy(&v, bytes.data(), std::min(sizeof v, bytes.size()));
    return v;
  }
};

// The size of the record a Control argument points to, for the codes whose
// caller fills a record (0: the argument is a value or an answer buffer).
inline size_t control_arg_size(int code) {
  switch (code) {
    case LIVE_CTRL_SET_FAST_ENC: return sizeof(enc_fast_params_t);
    case LIVE_CTRL_AI_ENC_UPDATE: return sizeof(ai_encode_stream_params_t);
    case LIVE_CTRL_AI_CLASS_UPDATE: return sizeof(update_class_t);
    case LIVE_CTRL_AI_STILLS: return sizeof(ai_encode_stills_params_t);
    case LIVE_CTRL_AI_PARAMS: return sizeof(updateHailoParams_t);
    case LIVE_CTRL_SET_VIRTUAL_FRAME: return sizeof(virtual_frame_setup_t);
    default: return 0;
  }
}

class VexaJournal {
 public:
  static VexaJournal& get() {
    static VexaJournal j;
    return j;
  }
  // Wraps the table bound in g_board_media (which must be set).
  void install() {
    std::lock_guard<std::mutex> lk(mu_);
    real_ = g_board_media.api;
    table_ = *real_;
    table_.StreamOpen = &open;
    table_.StreamClose = &close;
    table_.Set = &set;
    table_.Control = &control;
    g_board_media.api = &table_;
  }
  // Puts the real table back.
  void uninstall() {
    std::lock_guard<std::mutex> lk(mu_);
    if (g_board_media.api == &table_) g_board_media.api = real_;
    calls_.clear();
    fail_control_code_ = -1;
    fail_control_id_ = 0;
  }
  // Control `code` answers -1 without reaching the library (-1: none), on
  // stream `id` only when it is not 0.
  void fail_control(int code, int id = 0) {
    fail_control_id_ = id;
    fail_control_code_ = code;
  }
  std::vector<vexa_call_t> calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.clear();
  }
  // The calls of one kind (and code, when code >= 0) on stream id (any when 0).
  std::vector<vexa_call_t> find(vexa_call_t::kind_t kind, int code = -1, int id = 0) {
    std::vector<vexa_call_t> out;
    for (const auto& c : calls()) {
      if (c.kind == kind && (code < 0 || c.code == code) && (id == 0 || c.id == id)) out.push_back(c);
    }
    return out;
  }

 private:
  void add(vexa_call_t c) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(std::move(c));
  }
  static int open(const stream_open_params_t* p, int* id) {
    const int r = get().real_->StreamOpen(p, id);
    vexa_call_t c{vexa_call_t::OPEN};
    c.id = (r == 0 && id) ? *id : 0;
    c.code = p ? p->param : -1;
    get().add(c);
    return r;
  }
  static void close(int id) {
    vexa_call_t c{vexa_call_t::CLOSE};
    c.id = id;
    get().add(c);
    get().real_->StreamClose(id);
  }
  static int set(int id, int code, ...) {
    va_list ap;
    va_start(ap, code);
    void* rec = va_arg(ap, void*);
    va_end(ap);
    vexa_call_t c{vexa_call_t::SET};
    c.id = id;
    c.code = code;
    const int size = (code >= 0 && code < VEXA_RECORD_CODES) ? vexa_record_size(code) : 0;
    if (rec && size > 0) {
      const auto* b = static_cast<const uint8_t*>(rec);
      c.bytes.assign(b, b + size);
    }
    get().add(c);
    return get().real_->Set(id, code, rec);
  }
  static int control(int id, int code, ...) {
    va_list ap;
    va_start(ap, code);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    vexa_call_t c{vexa_call_t::CONTROL};
    c.id = id;
    c.code = code;
    c.arg = reinterpret_cast<uintptr_t>(arg);
    if (const size_t size = control_arg_size(code); arg && size > 0) {
      const auto* b = static_cast<const uint8_t*>(arg);
      c.bytes.assign(b, b + size);
    }
    get().add(c);
    const int fail_id = get().fail_control_id_.load();
    if (code == get().fail_control_code_.load() && (fail_id == 0 || id == fail_id)) return -1;
    return get().real_->Control(id, code, arg);
  }

  std::mutex mu_;
  const vexaapi_t* real_ = nullptr;
  vexaapi_t table_{};
  std::vector<vexa_call_t> calls_;
  std::atomic<int> fail_control_code_{-1};
  std::atomic<int> fail_control_id_{0};
};

}  // namespace unit_test
