// The catalogue record of one recording, still image or GPS track, and the
// numbers the catalogue shares with its callers (the facade's file commands,
// the video control, the event engines).
#pragma once

#include <cstddef>
#include <cstdint>

// Catalogue indices: 0..7 the folders "mux1".."mux8", 8 the folder "gps".
constexpr int MERID_CHANNEL_FOLDERS = 8;
constexpr int MERID_GPS_INDEX = 8;
constexpr int MERID_CATALOGUE_LISTS = MERID_CHANNEL_FOLDERS + 1;

// A name slot of the file commands and upload requests: a NUL-terminated
// name of at most 55 characters.
constexpr int MERID_NAME_SLOT = 56;
// The longest name a record holds (the field is 84 bytes with its NUL).
constexpr int MERID_RECORD_NAME_MAX = 83;

// Upload state of one record.
enum merid_upload_state_t : int32_t {
  MERID_UPLOAD_NONE = 0,     // not uploaded
  MERID_UPLOAD_DONE = 1,     // uploaded and confirmed
  MERID_UPLOAD_STARTED = 2,  // started, not confirmed
};

// State of the last upload batch (command 81, the Pyrrin engine).
enum merid_batch_state_t : int32_t {
  MERID_BATCH_RUNNING = 0,
  MERID_BATCH_OK = 1,
  MERID_BATCH_FILE_FAILED = 2,    // a file not catalogued, refused, or not uploaded
  MERID_BATCH_NOTICE_FAILED = 3,  // a notice not published
  MERID_BATCH_NONE = 4,           // no batch since start-up
};

// Result of a removal refused because the file is locked.
constexpr int MERID_FILE_LOCKED = 14;

// One record, stored as is (little-endian) in "rec_data1.bin"/"rec_data2.bin".
struct file_data_t {
  int32_t mux = 0;           // catalogue index of the folder (0..8)
  int32_t locked = 0;        // 0 unlocked, 1 locked
  int32_t upload_state = 0;  // merid_upload_state_t
  int32_t reserved = 0;      // 0
  uint64_t size = 0;         // bytes
  uint32_t duration = 0;     // seconds; 0 for stills and files found on disk
  char name[84] = {};        // NUL-terminated
};
static_assert(sizeof(file_data_t) == 112, "catalogue record is 112 bytes");
static_assert(offsetof(file_data_t, mux) == 0);
static_assert(offsetof(file_data_t, locked) == 4);
static_assert(offsetof(file_data_t, upload_state) == 8);
static_assert(offsetof(file_data_t, reserved) == 12);
static_assert(offsetof(file_data_t, size) == 16);
static_assert(offsetof(file_data_t, duration) == 24);
static_assert(offsetof(file_data_t, name) == 28);
static_assert(sizeof(file_data_t::name) == MERID_RECORD_NAME_MAX + 1);
