// Recordings fed by UDP datagrams: the encrypted recording of a local UDP
// port (the unit's own GPS track sender) and the MPEG-TS recording of a UDP
// or multicast input. Both write through the TS recording writer and run on
// their own threads until stopped; stop joins every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "record/ts_writer.h"

struct enc_udp_record_t;
struct ts_udp_record_t;

struct enc_udp_params_t {
  int port = 0;
  std::string file_name;  // recording path handed to the writer
  std::string key_path;   // PEM public key; must fit the writer's key_path
  int buffer_size = 0;    // writer unit U and receive buffer size
  int file_type = 0;      // 1 GPS track
  int mux_id = 0;
};

// Opens the port on the loopback address (its only sender is on this unit)
// and starts the task. Null when the port is busy or the parameters do not
// fit the writer (key path too long, bad buffer size).
enc_udp_record_t* enc_udp_record_start(const enc_udp_params_t& p);
// True once the task has ended by itself (writer could not be opened or a
// write failed).
bool enc_udp_record_ended(enc_udp_record_t* r);
// Stops the task, closes the writer and frees everything. Null is ignored.
void enc_udp_record_stop(enc_udp_record_t* r);

struct ts_udp_params_t {
  uint32_t addr = 0;  // host order; 224.0.0.0/4 joins that group
  int port = 0;
  std::string path;
  int64_t split_size = 0;
  int split_mode = 0;
  int fn_mode = 0;
  int index_enable = 0;
  int mux_id = 0;
  std::atomic<int32_t>* tag_request = nullptr;  // a set word asks for a tag; cleared when done
};

ts_udp_record_t* ts_udp_record_start(const ts_udp_params_t& p);
void ts_udp_record_stop(ts_udp_record_t* r);
// Datagrams received and written so far (for status and tests).
int64_t ts_udp_record_datagrams(ts_udp_record_t* r);

// Whether a datagram holds the start of an H.265 random-access picture (NAL
// types 19 or 20 after a 3- or 4-byte start code).
bool ts_udp_is_random_access(const uint8_t* data, int len);

// Recording-time step for a block arriving `delta_us` after the previous one:
// a step above 300 ms or a negative one repeats the previous step.
int64_t ts_udp_time_step(int64_t delta_us, int64_t previous_step_us);
