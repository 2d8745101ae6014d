// Recording writer: turns the byte stream of a recording task (MPEG-TS chunks,
// datagrams of a track, a still image) into files on a storage medium through
// synchronous direct I/O in whole buffer units, with parts split by time or
// size at key frames, a ".sdx" index and ".tag" file per part, an optional
// encrypted format and an optional pair of cyclic pre-event files.
//
// Lifetime: the caller owns a zero-filled access_t, sets its caller fields,
// calls file_io_open once, the write entry per chunk (block_flags and time_us
// set for that chunk), file_io_set_tag when the operator tags, and the close
// entry once; close always runs, also after a failed open.
#pragma once

#include <cstddef>
#include <cstdint>

class sdx_file;
struct access_t;
struct file_io_t;

typedef void (*record_event_cb)(void* ctx, int event, int mux, const char* file, int seconds, int64_t bytes);

// Events reported to record_event_cb.
enum { RECORD_EVENT_WRITE_ERROR = 3, RECORD_EVENT_SPLIT = 4, RECORD_EVENT_CLOSE = 5 };

// Kinds of an encrypted output (file_type).
enum { RECORD_FILE_GPS = 1, RECORD_FILE_JPEG = 2 };

constexpr int ACCESS_NAME_LEN = 100;
constexpr int ACCESS_DIR_LEN = 80;
constexpr int ACCESS_KEY_LEN = 80;

struct access_t {
  // Operation entries; the empty ones are not used by this writer.
  void (*pf_close)(access_t* p, int release);
  void* pf_reserved0;
  int (*pf_read)(access_t* p, uint8_t* buf, uint32_t size);
  void* pf_reserved1;
  int (*pf_write)(access_t* p, const uint8_t* data, uint32_t size);
  int64_t (*pf_seek)(access_t* p, int64_t offset);
  void* pf_reserved2;
  int (*pf_flush)(access_t* p);

  file_io_t* p_sys;    // writer state; null while not open
  int32_t block_flags;  // caller, per chunk: 1 marks the start of a key frame
  int32_t index_enable;
  int32_t encrypt_enable;
  sdx_file* p_sdx;  // index object of the current part
  int32_t status;   // 1 after a split opened a new part, 2 after a failed write
  int64_t error_bytes;
  char file_name[ACCESS_NAME_LEN];  // path of the part being written
  char cyclic_dir[ACCESS_DIR_LEN];
  char key_path[ACCESS_KEY_LEN];  // PEM public key of encrypted recordings
  int32_t buffer_size;            // unit size U, a multiple of 512
  int32_t file_type;              // encrypted output: 1 GPS track, 2 JPEG, else MPEG-TS
  int64_t time_us;                // caller, per chunk: time on a clock that does not jump
  int32_t cyclic_enable;
  int32_t cyclic_sec;
  int32_t cyclic_keep;  // set to 1: keep the cyclic history at the next key frame
  record_event_cb event_cb;
  void* event_ctx;
  int32_t mux_id;
};

// 0 on success, -1 when the file cannot be opened (p_sys stays null).
int file_io_open(access_t* p_access, const char* fn, uint64_t split_size, int split_mode, int fn_mode);
// 0 on success, -1 on failure (the recording task stops).
int file_io_write(access_t* p_access, const uint8_t* data, uint32_t size);
void file_io_close(access_t* p_access, int release);
int file_io_read(access_t* p_access, uint8_t* buf, uint32_t size);
int64_t file_io_seek(access_t* p_access, int64_t offset);
int file_io_flush(access_t* p_access);
int file_io_set_tag(access_t* p_access);

// Most splits a recording may make.
constexpr int FILE_IO_MAX_SPLIT = 9999;
