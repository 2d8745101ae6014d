// Recording writer (see ts_writer.h).
//
// Every file is opened for direct, synchronous I/O. Data go through one
// 512-byte-aligned buffer of U bytes and reach the medium in whole U-byte
// units; only the last write of a part is shorter, padded with zeros to a
// multiple of 512. The encrypted format keeps U - 16 plaintext bytes pending
// and writes each unit as its own AES-256-CBC message of exactly U bytes.
#include "record/ts_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "crypto/crypto_funcs.h"
#include "oslite.h"
#include "record/sdx_file.h"
#include "systemlog.h"

namespace {

// Used for buffer addresses, for the padded length of a tail and as the divisor the unit size must
// have, since O_DIRECT needs aligned memory, lengths and file offsets.
constexpr int kAlign = 512;
// The first 52 bytes carry the AES key (32), the IV (16) and U (4); the other 68 stay zero.
constexpr int kHeaderPlain = 120;
// Capacity offered to rsaEncryptHeader(); it must not exceed the smallest unit, 512, because the
// result is copied into one unit.
constexpr int kRsaArea = 256;
// Both the length a valid stamp must have and the number of characters it replaces in the base
// name. A year of five digits would give 21 and be refused.
constexpr int kStampLen = 20;  // "D%04d_%02d_%02dT%02d_%02d_%02d"

// Logs the next successful unit write once after every open.
std::atomic<int> g_first_write{0};

// One of two pre-event files that receive the same stream and are emptied in turn, so that one of
// them holds a long enough history when an event comes. bytes counts all data accepted since the
// last restart, including the off bytes still in buf.
struct cyclic_file {
  char name[ACCESS_DIR_LEN] = {};
  int fd = 0;
  int64_t bytes = 0;
  int64_t index_start = 0;
  std::vector<struct index> idx;
  uint8_t* buf = nullptr;  // own aligned buffer: each file keeps its own pending bytes
  int off = 0;
};

}  // namespace

// State behind access_t::p_sys, created by file_io_open() and freed by free_state(). A descriptor
// of 0 means not open. bytes_written counts accepted payload, so bytes_written minus buffer_offset
// is what has gone to disk; the encryption header is not counted.
struct file_io_t {
  int fd = 0;
  // 0 numbers the parts and 1 names them by UTC time; other values give no name, and recording
  // then stays in its current part.
  int fn_mode = 0;
  // Decides the meaning of split_size: seconds in mode 1, bytes in mode 2.
  int split_mode = 0;
  int64_t split_size = 0;
  int64_t bytes_written = 0;
  int64_t start_sec = 0;
  int split_count = 0;
  std::string base_fn;
  std::string ext;
  uint8_t* buffer = nullptr;  // U bytes, 512-aligned
  int buffer_offset = 0;      // pending bytes (plaintext bytes in an encrypted recording)
  int unit = 0;               // U
  // Encrypted recordings: plaintext pending for the next unit.
  uint8_t* plain = nullptr;
  bool encrypt = false;
  bool header_done = false;
  aes_params_t aes{};
  char key_path[88] = {};
  // Cyclic pre-event files.
  bool cyclic = false;
  cyclic_file cyc[2];
  // Limit for the index records of each pre-event file, four per second of cyclic_sec.
  int cyc_capacity = 0;
  bool cyc_started = false;
  uint32_t cyc_restart_ms = 0;
  // Stream time that counts as second 0 of the part's index.
  int64_t index_base_us = 0;
  // 1 until the part's first key frame has set index_base_us.
  int first_index = 1;
  // Set by a close without release: the state remains, but file_io_write() refuses further data.
  bool file_closed = false;
  // Index records whose data unit is not on disk yet: a record reaches the
  // index only after the bytes it points to reached the part.
  std::vector<struct index> idx_pending;
};

namespace {

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

uint8_t* aligned_alloc_zero(int size) {
  void* p = nullptr;
  // posix_memalign() reports failure by its return value. The memory is released with std::free().
  if (size <= 0 || posix_memalign(&p, kAlign, (size_t)size) != 0) return nullptr;
  std::memset(p, 0, (size_t)size);
  return static_cast<uint8_t*>(p);
}

int open_part(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_SYNC | O_CLOEXEC, 0640);
  return fd;
}

// Writes exactly n bytes from aligned memory in one call.
int write_unit(int fd, const uint8_t* p, int n) {
  ssize_t r = ::write(fd, p, (size_t)n);
  // A short write is a failure too: its remainder could start at an offset that is not a multiple
  // of 512, which O_DIRECT does not accept.
  if (r != n) return -1;
  if (g_first_write.exchange(1) == 0)
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d write data...\n\r", __FUNCTION__, __LINE__);
  return 0;
}

// Plain buffered write through buf/off: whole units go out, the rest stays pending.
int buff_disk(int fd, uint8_t* buf, int* off, int unit, const uint8_t* data, uint32_t size) {
  uint32_t done = 0;
  while (done < size) {
    // After a failed write *off still equals unit, so room and take are 0 and the test below
    // writes the old unit again before new data are copied. Normally, with a unit of 4096, 4000
    // pending and 200 new bytes, 96 complete the unit and 104 stay pending.
    uint32_t room = (uint32_t)(unit - *off);
    uint32_t take = size - done < room ? size - done : room;
    std::memcpy(buf + *off, data + done, take);
    *off += (int)take;
    done += take;
    if (*off == unit) {
      if (write_unit(fd, buf, unit) != 0) {
        // Keep the unit pending so a later attempt can retry it; drop what
        // this call had not yet taken.
        systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ERROR: failed to write data\n\r", __FUNCTION__, __LINE__);
        return -1;
      }
      *off = 0;
    }
  }
  return 0;
}

// Pads the pending bytes with zeros to a multiple of 512 and writes them.
int flush_padded(int fd, uint8_t* buf, int* off) {
  if (*off <= 0 || fd <= 0) return 0;
  // 700 pending bytes become 1024, with 324 zeros added. The result always fits the buffer because
  // the unit is itself a multiple of 512.
  int padded = (*off + kAlign - 1) / kAlign * kAlign;
  std::memset(buf + *off, 0, (size_t)(padded - *off));
  int r = write_unit(fd, buf, padded);
  *off = 0;
  return r;
}

// Encrypts one full plaintext buffer and writes it. The plaintext is 16 bytes short of U to leave
// room for the cipher's padding block: with U of 4096, 4080 bytes become 4096.
int encrypt_unit(file_io_t* s) {
  int plain_cap = s->unit - 16;
  int n = aesEncrypt(s->plain, plain_cap, s->aes.key, s->aes.iv, s->buffer);
  // Any other length would break the fixed grid of U-byte units on which a reader finds each
  // message.
  if (n != s->unit) {
    systemlog_event(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ERROR: failed to write data\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (write_unit(s->fd, s->buffer, s->unit) != 0) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ERROR: failed to write data\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  // Reset only after a successful write, so a failed unit stays pending and buff_disk_encrypt()
  // tries it again on its next call.
  s->buffer_offset = 0;
  return 0;
}

// Same scheme as buff_disk(), but data gather in plain up to U - 16 bytes, and buffer serves only
// as the output of the cipher.
int buff_disk_encrypt(file_io_t* s, const uint8_t* data, uint32_t size) {
  int plain_cap = s->unit - 16;
  uint32_t done = 0;
  while (done < size) {
    uint32_t room = (uint32_t)(plain_cap - s->buffer_offset);
    uint32_t take = size - done < room ? size - done : room;
    std::memcpy(s->plain + s->buffer_offset, data + done, take);
    s->buffer_offset += (int)take;
    done += take;
    if (s->buffer_offset == plain_cap && encrypt_unit(s) != 0) return -1;
  }
  return 0;
}

// Writes the held index records whose data is on disk (all of them once the
// part's tail is written).
void flush_index(access_t* a, file_io_t* s, bool all) {
  if (s->idx_pending.empty()) return;
  // With 5000 bytes accepted and 904 pending, 4096 are on disk: a record at offset 0 may go, one
  // at 4096 has to wait. Offsets rise through the list, so counting can stop at the first record
  // that must wait.
  const int64_t on_disk = s->bytes_written - s->buffer_offset;
  size_t n = 0;
  while (n < s->idx_pending.size() && (all || (int64_t)s->idx_pending[n].offset < on_disk)) n++;
  if (n == 0) return;
  if (a->p_sdx && a->index_enable) a->p_sdx->write_index(s->idx_pending.data(), (int)n);
  // Removed also when there is no index object or indexing is off; otherwise the list would grow
  // for the whole recording.
  s->idx_pending.erase(s->idx_pending.begin(), s->idx_pending.begin() + (long)n);
}

// A part's index and tag files start empty when the part starts, also when
// an older recording left files of the same name.
sdx_file* open_part_index(const std::string& stem) {
  ::unlink((stem + ".sdx").c_str());
  ::unlink((stem + ".tag").c_str());
  // May return null. Recording then goes on without an index, as the users of p_sdx here test it
  // first.
  return sdx_get(stem.c_str(), SDX_WRITER);
}

// Writes what is pending in the current part, as at close.
int flush_pending(file_io_t* s) {
  if (s->fd <= 0 || s->buffer_offset <= 0) return 0;
  if (s->encrypt) {
    // An encrypted tail is filled with zeros to the full plaintext unit, so its last write has U
    // bytes as well, while a plain tail is padded only to the next 512.
    std::memset(s->plain + s->buffer_offset, 0, (size_t)(s->unit - 16 - s->buffer_offset));
    return encrypt_unit(s);
  }
  return flush_padded(s->fd, s->buffer, &s->buffer_offset);
}

// Makes a fresh AES key and IV, packs them with the unit size, encrypts that block with the RSA
// public key and writes it as one unit before any data. Only the holder of the private key can
// recover the AES key from the file.
int write_header(access_t* a, file_io_t* s) {
  if (s->key_path[0] == 0 || !exists(s->key_path)) {
    systemlog_event(21, "%s.%d ERROR: Public key does not exist!\n", __FUNCTION__, __LINE__);
    return -1;
  }
  if (generateAESKeyAndIV(&s->aes) != 0) {
    systemlog_print(21, "%s.%d Failed to generate AES key and IV.\n", __FUNCTION__, __LINE__);
    return -1;
  }
  rsa_key_t* rsa = rsa_open(s->key_path);
  if (!rsa) {
    systemlog_event(21, "%s.%d Failed to load RSA public key\n", __FUNCTION__, __LINE__);
    return -1;
  }
  unsigned char hdr[kHeaderPlain] = {};
  std::memcpy(hdr, s->aes.key, 32);
  std::memcpy(hdr + 32, s->aes.iv, 16);
  uint32_t u = (uint32_t)s->unit;
  // Low byte first whatever the host's byte order: 4096 is stored as 00 10 00 00.
  for (int i = 0; i < 4; i++) hdr[48 + i] = (unsigned char)(u >> (8 * i));
  unsigned char out[kRsaArea];
  size_t out_len = sizeof out;
  int rc = rsaEncryptHeader(hdr, kHeaderPlain, rsa->pkey, out, &out_len);
  rsa_close(rsa);
  // Wiped before the result is checked, so the key does not stay on the stack when encryption
  // fails either.
  OPENSSL_cleanse(hdr, sizeof hdr);
  if (rc != 0 || out_len == 0) {
    systemlog_event(21, "%s.%d Failed to encrypt header with RSA.\n", __FUNCTION__, __LINE__);
    return -1;
  }
  // The header takes a whole unit, with zeros after the RSA bytes, so the data units that follow
  // start at multiples of U.
  uint8_t* block = aligned_alloc_zero(s->unit);
  if (!block) {
    systemlog_print(21, "%s.%d Memory allocation failed.\n", __FUNCTION__, __LINE__);
    return -1;
  }
  std::memcpy(block, out, out_len);
  int ret = 0;
  if (s->fd <= 0) {
    systemlog_event(21, "%s.%d File is invalid or is not open.\n", __FUNCTION__, __LINE__);
    ret = -1;
  } else if (write_unit(s->fd, block, s->unit) != 0) {
    systemlog_print(21, "%s.%d Failed to write encrypted header to file.\n", __FUNCTION__, __LINE__);
    ret = -1;
  }
  std::free(block);
  (void)a;
  return ret;
}

// Name of the next part without extension, or "" when none can be made.
std::string next_part_stem(file_io_t* s, int count) {
  // Base "rec" and count 1 give "rec_0001", the form sdx_file::next_play_file() looks for.
  if (s->fn_mode == 0) {
    char num[16];
    std::snprintf(num, sizeof num, "_%04d", count);
    return s->base_fn + num;
  }
  if (s->fn_mode != 1) return "";
  // The stamp replaces the file name's own "D..." stretch: look for the 'D'
  // in the last path component only.
  size_t slash = s->base_fn.find_last_of('/');
  size_t from = slash == std::string::npos ? 0 : slash + 1;
  size_t d = s->base_fn.find_last_of('D');
  // Without a 'D' in the last component, as in "/D/ch1", there is nothing to replace, and the
  // caller stays in its current part.
  if (d == std::string::npos || d < from) return "";
  time_t t = std::time(nullptr);
  // When a name is taken, the next second is tried, up to an hour ahead, so that an existing
  // recording is not overwritten. A stamp can therefore run ahead of the clock.
  for (int tries = 0; tries < 3600; tries++, t++) {
    struct tm tmv;
    char stamp[64];
    if (!gmtime_r(&t, &tmv) ||
        std::snprintf(stamp, sizeof stamp, "D%04d_%02d_%02dT%02d_%02d_%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                      tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec) != kStampLen) {
      std::fprintf(stderr, "%s.%d error can't create record name\n\r", __FUNCTION__, __LINE__);
      return "";
    }
    std::string stem = s->base_fn;
    stem.replace(d, std::min<size_t>(kStampLen, stem.size() - d), stamp);
    if (!exists(stem + ".ts") && !exists(stem + s->ext)) return stem;
  }
  return "";
}

// Moves the recording to a new part. It returns -1 only when the part limit is reached, which
// makes the write fail. When no name can be made or the file cannot be opened it returns 0, and
// data go on into the old part until a later block tries again.
int do_split(access_t* a, file_io_t* s) {
  if (s->split_count > FILE_IO_MAX_SPLIT - 1) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Notice: max split(%d)>=(%d) - stop recording \\n\r", __FUNCTION__,
                    __LINE__, s->split_count, FILE_IO_MAX_SPLIT);
    return -1;
  }
  std::string stem = next_part_stem(s, s->split_count + 1);
  if (stem.empty()) return 0;
  std::string path = stem + ".ts";
  if (path.size() >= (size_t)ACCESS_NAME_LEN) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d part name too long (%zu)\n\r", __FUNCTION__, __LINE__, path.size());
    return 0;
  }
  // The new part is opened before the old one is touched, so a failure here leaves the current
  // recording intact.
  int fd = open_part(path);
  if (fd < 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Error: open file failed filename=(%s)\n\r", __FUNCTION__, __LINE__,
                    path.c_str());
    return 0;
  }
  // Raised only once the file is open, so a failed attempt does not leave a gap in the numbers.
  s->split_count++;
  // Must come before s->fd is replaced, or the old part's tail would land in the new file.
  int flush_rc = flush_pending(s);
  if (flush_rc != 0)
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR: tail of %s not written\n\r", __FUNCTION__, __LINE__, a->file_name);
  flush_index(a, s, flush_rc == 0);
  s->idx_pending.clear();  // records into a tail that was not written are dropped
  char old_name[ACCESS_NAME_LEN];
  // file_name is about to change, but the event has to report the finished part. For the same
  // reason the callback runs before bytes_written and start_sec are reset.
  std::memcpy(old_name, a->file_name, sizeof old_name);
  std::snprintf(a->file_name, sizeof a->file_name, "%s", path.c_str());
  ::close(s->fd);
  s->fd = fd;
  int64_t now = OS_GetSystemSeconds();
  if (a->event_cb) a->event_cb(a->event_ctx, RECORD_EVENT_SPLIT, a->mux_id, old_name, (int)(now - s->start_sec),
                               s->bytes_written);
  // Released only after flush_index() has written through it. The pointer is cleared because the
  // new part may have no index.
  if (a->p_sdx) sdx_remove(a->p_sdx, SDX_WRITER);
  a->p_sdx = nullptr;
  if (a->index_enable) a->p_sdx = open_part_index(stem);
  a->status = 1;
  s->bytes_written = 0;
  s->start_sec = now;
  s->buffer_offset = 0;
  // The next key frame sets a new time base, so each part's index starts again at second 0.
  s->first_index = 1;
  return 0;
}

bool split_due(access_t* a, file_io_t* s, uint32_t size) {
  if (s->split_size <= 0) return false;
  bool due = false;
  if (s->split_mode == 1) {
    due = (int32_t)(OS_GetSystemSeconds() - s->start_sec) >= (int32_t)s->split_size;
  } else if (s->split_mode == 2) {
    // A block larger than the whole limit would ask for a split every time, leaving a string of
    // one-block parts.
    if ((int64_t)size > s->split_size) {
      std::fprintf(stderr, "%s.%d Error: buffer size(%d) bigger than split size(%d)\n\r", __FUNCTION__, __LINE__,
                   (int)size, (int)s->split_size);
      return false;
    }
    // Tested before the block is written: with a limit of 1000, 900 written and 150 to come, only
    // 100 are left, so the block opens the next part.
    due = s->split_size - s->bytes_written < (int64_t)size;
  }
  // A block with flags 0 does not start a part, so a part can run past its limit until a flagged
  // block arrives.
  return due && a->block_flags != 0;
}

// Writes the block to both pre-event files. On key frames it also adds index records, may empty
// the longer file, and, once cyclic_keep is 1, turns the longer file into the real recording.
int cyclic_write(access_t* a, file_io_t* s, const uint8_t* data, uint32_t size) {
  uint32_t now = OS_GetKHClock();
  if (!s->cyc_started) {
    s->cyc_started = true;
    s->cyc_restart_ms = now;
  }
  // Unsigned subtraction stays right when the millisecond clock wraps: from 4294966796 to 500 is
  // 1000 ms.
  uint32_t elapsed = (now - s->cyc_restart_ms) / 1000;
  bool key = a->block_flags == 1;
  if (key) {
    for (auto& c : s->cyc) {
      if (c.idx.empty()) c.index_start = a->time_us;
      // At the limit only the index record is left out; the data are still written. The offset is
      // taken before the write, so it points to the start of this key block.
      if ((int)c.idx.size() < s->cyc_capacity - 1) {
        struct index r{};
        r.offset = c.bytes;
        r.sec = (int32_t)((a->time_us - c.index_start) / 1000000);
        c.idx.push_back(r);
      } else {
        std::fprintf(stderr, "%s.%d error [%d] [%d]\n\r", __FUNCTION__, __LINE__, (int)c.idx.size(), s->cyc_capacity);
      }
    }
    // With cyclic_sec 10 and frequent key frames, the first file is emptied after about 11 s and
    // the second about 11 s later, when it holds 22 s. The longer file thus keeps at least about
    // 11 s after the first round.
    if (elapsed > (uint32_t)a->cyclic_sec) {
      // Restart the file with the longer history; its pending bytes belong to
      // the history it drops, so they go with it, and the other file's
      // pending bytes stay in its own buffer (no unaligned write is needed).
      cyclic_file& c = s->cyc[0].bytes >= s->cyc[1].bytes ? s->cyc[0] : s->cyc[1];
      // Truncation does not move the file position. Without the seek the next unit would land
      // behind a hole and the offsets counted from 0 would be wrong.
      if (::lseek(c.fd, 0, SEEK_SET) < 0 || ::ftruncate(c.fd, 0) != 0)
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d restart of %s failed\n\r", __FUNCTION__, __LINE__, c.name);
      c.bytes = 0;
      c.off = 0;
      // Replaces the record added just above: this key block is now the first data of the file.
      c.idx.assign(1, {0, 0, 0});
      c.index_start = a->time_us;
      s->cyc_restart_ms = now;
    }
  }
  for (auto& c : s->cyc) {
    if (buff_disk(c.fd, c.buf, &c.off, s->unit, data, size) != 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR: write file to disk ofs(%d) size(%d)\n\r", __FUNCTION__, __LINE__,
                      (int)c.bytes, (int)size);
      a->status = 2;
      a->error_bytes = c.bytes;
      return -1;
    }
    c.bytes += size;
  }
  // Done after the write, so the kept file already contains this key block. If this call also
  // emptied a file, the other one is longer and is kept.
  if (key && a->cyclic_keep == 1) {
    int k = s->cyc[0].bytes >= s->cyc[1].bytes ? 0 : 1;
    cyclic_file& kept = s->cyc[k];
    cyclic_file& other = s->cyc[1 - k];
    ::close(other.fd);
    // The zero descriptor and null buffer mark what has been released or handed over, so
    // free_state() does not release it twice.
    other.fd = 0;
    ::unlink(other.name);
    std::free(other.buf);
    other.buf = nullptr;
    // The descriptor stays valid across the rename, so writing continues in the same file. If the
    // rename fails, recording goes on under the old name.
    if (::rename(kept.name, a->file_name) != 0)
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d rename %s -> %s failed (%d)\n\r", __FUNCTION__, __LINE__, kept.name,
                      a->file_name, errno);
    s->fd = kept.fd;
    kept.fd = 0;
    std::free(s->buffer);
    s->buffer = kept.buf;  // its pending bytes continue as the part's pending bytes
    s->buffer_offset = kept.off;
    kept.buf = nullptr;
    s->bytes_written = kept.bytes;
    // Later seconds continue from the kept history; clearing first_index below stops the next key
    // frame from setting a new base.
    s->index_base_us = kept.index_start;
    s->idx_pending.insert(s->idx_pending.end(), kept.idx.begin(), kept.idx.end());
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    for (auto& c : s->cyc) std::vector<struct index>().swap(c.idx);
    s->first_index = 0;
    s->cyclic = false;
    a->cyclic_enable = 0;
    a->cyclic_keep = 0;
    // Split time and the duration reported at close count from here, not from the start of the
    // kept history.
    s->start_sec = OS_GetSystemSeconds();
    flush_index(a, s, false);
  }
  return 0;
}

// Also works on a half-built state, since unopened descriptors are 0 and missing buffers null;
// file_io_open() relies on this at every failure. Key and plaintext are wiped before their memory
// is freed.
void free_state(file_io_t* s) {
  for (auto& c : s->cyc) {
    if (c.fd > 0) ::close(c.fd);
    std::free(c.buf);
  }
  if (s->fd > 0) ::close(s->fd);
  std::free(s->buffer);
  if (s->plain) OPENSSL_cleanse(s->plain, (size_t)(s->unit - 16));
  std::free(s->plain);
  OPENSSL_cleanse(&s->aes, sizeof s->aes);
  delete s;
}

}  // namespace

int file_io_open(access_t* p_access, const char* fn, uint64_t split_size, int split_mode, int fn_mode) {
  assert(p_access && fn);
  if (!p_access || !fn) return -1;
  access_t* a = p_access;
  g_first_write = 0;
  auto* s = new file_io_t();
  s->split_mode = split_mode;
  s->split_size = (int64_t)split_size;
  s->fn_mode = fn_mode;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  fn(%s) splitsize(%d) split_mode(%d) fn_mode(%d) \n\r",
                  __FUNCTION__, __LINE__, fn, (int)split_size, split_mode, fn_mode);
  a->pf_close = file_io_close;
  a->pf_read = file_io_read;
  a->pf_write = file_io_write;
  a->pf_seek = file_io_seek;
  a->pf_flush = file_io_flush;

  std::string path = fn;
  size_t slash = path.find_last_of('/');
  size_t comp = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find_last_of('.');
  // A dot counts only in the last component: "/a.b/rec" has no extension and stays whole.
  if (dot != std::string::npos && dot >= comp) {
    s->base_fn = path.substr(0, dot);
    s->ext = path.substr(dot);
  } else {
    s->base_fn = path;
  }
  s->unit = a->buffer_size;
  s->encrypt = a->encrypt_enable != 0;
  // Common exit for each failure after the state exists: it releases the index object and the
  // state, and leaves p_sys null so that later calls are refused.
  auto fail = [&](const char* why) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Error: cannot open file[%s] (%s)\n\r", __FUNCTION__, __LINE__, fn, why);
    if (a->p_sdx) sdx_remove(a->p_sdx, SDX_WRITER);
    a->p_sdx = nullptr;
    free_state(s);
    a->p_sys = nullptr;
    return -1;
  };
  // Later steps rest on this: a padded tail fits the buffer, and U - 16 is a positive multiple of
  // the 16-byte AES block.
  if (s->unit < kAlign || s->unit % kAlign != 0) return fail("buffer size is not a multiple of 512");

  // Whatever extension was asked for, the file is named .ts, except for encrypted GPS and JPEG
  // recordings: "rec.mp4" is written as "rec.ts".
  std::string first = s->base_fn + ".ts";
  if (s->encrypt) {
    // A result equal to the array size means there is no terminator, and copying with %s would
    // read past the end.
    if (::strnlen(a->key_path, sizeof a->key_path) >= sizeof a->key_path) return fail("key path too long");
    std::snprintf(s->key_path, sizeof s->key_path, "%s", a->key_path);
    if (a->file_type == RECORD_FILE_GPS) {
      first = s->base_fn + "_enc" + ".gpx";
    } else if (a->file_type == RECORD_FILE_JPEG) {
      first = s->base_fn + ".jpeg";
      std::printf("%s.%d: file open base_fn[%s]\n\r", __FUNCTION__, __LINE__, s->base_fn.c_str());
    }
  }
  if (first.size() >= sizeof a->file_name) return fail("name too long");
  std::snprintf(a->file_name, sizeof a->file_name, "%s", first.c_str());

  s->cyclic = a->cyclic_enable != 0;
  // In cyclic mode file_name is not created here; it appears when cyclic_write() renames the kept
  // file to it. Until then s->fd stays 0.
  if (s->cyclic) {
    s->cyc_capacity = a->cyclic_sec * 4;
    if (::strnlen(a->cyclic_dir, sizeof a->cyclic_dir) >= sizeof a->cyclic_dir) return fail("cyclic dir too long");
    for (int i = 0; i < 2; i++) {
      cyclic_file& c = s->cyc[i];
      int n = std::snprintf(c.name, sizeof c.name, "%s/cyclic_%d.ts", a->cyclic_dir, i + 1);
      if (n < 0 || n >= (int)sizeof c.name) return fail("cyclic name too long");
      c.fd = open_part(c.name);
      if (c.fd < 0) {
        c.fd = 0;
        return fail("cyclic file");
      }
      c.buf = aligned_alloc_zero(s->unit);
      if (!c.buf) return fail("no memory");
      c.idx.reserve((size_t)(s->cyc_capacity + 32 > 0 ? s->cyc_capacity + 32 : 32));
    }
  } else {
    int fd = open_part(first);
    if (fd < 0) return fail(std::strerror(errno));
    s->fd = fd;
  }
  // A part written over an older file of the same name starts a fresh index.
  if (a->index_enable && !s->base_fn.empty())
    a->p_sdx = s->cyclic ? sdx_get(s->base_fn.c_str(), SDX_WRITER) : open_part_index(s->base_fn);
  s->start_sec = OS_GetSystemSeconds();
  s->buffer = aligned_alloc_zero(s->unit);
  if (!s->buffer) return fail("no memory");
  if (s->encrypt) {
    s->plain = static_cast<uint8_t*>(std::calloc(1, (size_t)s->unit));
    if (!s->plain) return fail("no memory");
  }
  s->buffer_offset = 0;
  s->first_index = 1;
  a->p_sys = s;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d\tfn(%s) Open success \n\r", __FUNCTION__, __LINE__, fn);
  return 0;
}

// Returns 0 on success, not a byte count. Success means the block was accepted; its last bytes may
// still be pending in memory.
int file_io_write(access_t* p_access, const uint8_t* data, uint32_t size) {
  if (!p_access || !p_access->p_sys) return -1;
  access_t* a = p_access;
  file_io_t* s = a->p_sys;
  if (size == 0) return 0;
  if (!data || s->file_closed) return -1;
  if (s->encrypt && !s->header_done) {
    if (write_header(a, s) != 0) {
      systemlog_print(21, "%s.%d Failed to write encryption header.\n\r", __FUNCTION__, __LINE__);
      return -1;
    }
    // Set only on success, so after a failure the next write tries the header again with a new
    // key.
    s->header_done = true;
  }
  if (s->cyclic) return cyclic_write(a, s, data, size);
  // The split comes before buffering, so the block that triggers it becomes the first of the new
  // part.
  if (split_due(a, s, size) && do_split(a, s) != 0) return -1;
  int rc = s->encrypt ? buff_disk_encrypt(s, data, size) : buff_disk(s->fd, s->buffer, &s->buffer_offset, s->unit, data, size);
  if (rc != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR: write file to disk ofs(%d) size(%d)\n\r", __FUNCTION__, __LINE__,
                    (int)s->bytes_written, (int)size);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR: write file to disk size(%d) != 0\n\r", __FUNCTION__, __LINE__,
                    (int)size);
    a->status = 2;
    a->error_bytes = s->bytes_written;
    return -1;
  }
  if (a->p_sdx && a->block_flags == 1 && a->index_enable) {
    // Seconds count from the part's first key frame: with that one at 5000000 us, a key frame at
    // 7400000 us gets second 2.
    if (s->first_index == 1) {
      s->index_base_us = a->time_us;
      s->first_index = 0;
    }
    struct index r{};
    // bytes_written is raised only below, so this is the offset where the block starts.
    // flush_index() has to run after the raise, because it subtracts the pending bytes from the
    // total.
    r.offset = (decltype(r.offset))s->bytes_written;
    r.sec = (int32_t)((a->time_us - s->index_base_us) / 1000000);
    s->idx_pending.push_back(r);
  }
  s->bytes_written += size;
  flush_index(a, s, false);
  return 0;
}

// Finishes the recording on the first call and frees the state when release is set. A call without
// release can be followed by one with it, which then only frees.
void file_io_close(access_t* p_access, int release) {
  if (!p_access || !p_access->p_sys) return;
  access_t* a = p_access;
  file_io_t* s = a->p_sys;
  if (!s->file_closed) {
    // No event came, so both pre-event files are deleted.
    if (s->cyclic) {
      for (auto& c : s->cyc) {
        if (c.fd > 0) ::close(c.fd);
        c.fd = 0;
        if (std::strstr(c.name, "cyclic_")) ::unlink(c.name);
      }
    }
    std::string whole = s->base_fn + s->ext;
    // Saved for the log, as flush_pending() resets the count.
    int pending = s->buffer_offset;
    int flush_rc = flush_pending(s);
    if (flush_rc != 0)
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR: tail of %s not written\n\r", __FUNCTION__, __LINE__, a->file_name);
    flush_index(a, s, flush_rc == 0);
    s->idx_pending.clear();
    if (s->encrypt) {
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d stop encript record, file: %s, offset(%d)\n\r", __FUNCTION__,
                      __LINE__, whole.c_str(), pending);
    }
    struct stat st;
    if (a->p_sdx && ::stat(whole.c_str(), &st) == 0) {
      int total = 0;
      a->p_sdx->get_total_sec(&total);
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d stop record, file: %s, file_size(%d kb), idx_total_sec(%d) \n\r",
                      __FUNCTION__, __LINE__, whole.c_str(), (int)(st.st_size / 1024), total);
    }
    if (s->fd > 0) {
      ::fdatasync(s->fd);
      ::close(s->fd);
    }
    s->fd = 0;
    // Set before the callback, so a write made from inside it is refused.
    s->file_closed = true;
    if (a->event_cb)
      a->event_cb(a->event_ctx, RECORD_EVENT_CLOSE, a->mux_id, a->file_name,
                  (int)(OS_GetSystemSeconds() - s->start_sec), s->bytes_written);
    if (a->p_sdx) sdx_remove(a->p_sdx, SDX_WRITER);
    a->p_sdx = nullptr;
  }
  if (release) {
    free_state(s);
    a->p_sys = nullptr;
  }
}

int file_io_read(access_t* p_access, uint8_t* buf, uint32_t size) {
  if (!p_access || !p_access->p_sys || p_access->p_sys->fd <= 0) return -1;
  return (int)::read(p_access->p_sys->fd, buf, size);
}

// Moves only the descriptor; pending bytes and counters stay as they are. Before a pre-event file
// has been kept fd is 0, so read, seek and flush return -1.
int64_t file_io_seek(access_t* p_access, int64_t offset) {
  if (!p_access || !p_access->p_sys || p_access->p_sys->fd <= 0) return -1;
  return (int64_t)::lseek(p_access->p_sys->fd, (off_t)offset, SEEK_SET);
}

// Syncs what has already been written. Pending bytes stay in the buffer, since padding them here
// would put zeros in the middle of the stream.
int file_io_flush(access_t* p_access) {
  if (!p_access || !p_access->p_sys || p_access->p_sys->fd <= 0) return -1;
  return ::fdatasync(p_access->p_sys->fd);
}

int file_io_set_tag(access_t* p_access) {
  if (!p_access) return -1;
  if (!p_access->p_sdx) {
    std::printf("\n!!!%s.%d \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (p_access->index_enable) {
    // The newest key frame's second, also while its index record waits for
    // its data to reach the disk.
    file_io_t* s = p_access->p_sys;
    // When no record is waiting, the newest second is already in the index object, and write_tag()
    // without an argument takes it from there.
    if (s && !s->idx_pending.empty())
      p_access->p_sdx->write_tag((unsigned)s->idx_pending.back().sec);
    else
      p_access->p_sdx->write_tag();
  }
  return 0;
}
