/*
 * Decides whether an archive may be unpacked, without unpacking it. One part checks a detached
 * signature over the whole file; the other walks tar, bzip2-compressed tar or newc cpio data from
 * start to end through a byte_reader. Each member name goes to a member_checker, which remembers
 * earlier members and so must see them in archive order. The two parts do not call each other, so
 * a caller that needs both must run both. Failures return -1 with a reason, and top-level names
 * are handed out only on success.
 */
#include "dizez/update_archive.h"

#include "unit_paths.h"

#include <bzlib.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace dz {

namespace {

constexpr size_t TAR_BLOCK = 512;
constexpr size_t LONG_NAME_MAX = 65536;     // a GNU long name or link entry
constexpr size_t PAX_HEADER_MAX = 1 << 20;  // a pax extended header
// Six magic characters and 13 fields of 8 hex digits: 6 + 13 * 8 = 110.
constexpr size_t CPIO_HEADER = 110;
constexpr size_t CPIO_NAME_MAX = 65536;
constexpr long SIG_MAX = 4096;

void set_why(std::string* why, const std::string& text) {
  if (why) *why = text;
}

// Reads exactly n bytes; false at a short read.
bool read_exact(const byte_reader& read, uint8_t* buf, size_t n) {
  // A reader may deliver fewer bytes than asked, so this loops until n is reached. Zero means the
  // end and a negative value an error; both count as a short read here.
  size_t got = 0;
  while (got < n) {
    const long r = read(buf + got, n - got);
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}

// Reads and discards instead of seeking, because the source may be a decompressor. It also makes
// missing data show up as a failure.
bool skip(const byte_reader& read, uint64_t n) {
  uint8_t buf[4096];
  while (n > 0) {
    const size_t step = (size_t)std::min<uint64_t>(n, sizeof buf);
    if (!read_exact(read, buf, step)) return false;
    n -= step;
  }
  return true;
}

// A NUL-terminated text field of at most n bytes.
std::string field(const uint8_t* p, size_t n) {
  // A field filled to its full width has no NUL, so the length is bounded by n. A 100-character
  // tar name is such a case.
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// A tar number: octal text, or base-256 when the first byte has bit 7 set.
bool tar_number(const uint8_t* p, size_t n, uint64_t* out) {
  uint64_t v = 0;
  if (p[0] & 0x80) {
    if (p[0] != 0x80) return false;  // negative or beyond 64 bits
    for (size_t i = 1; i < n; ++i) {
      // Tested before the shift, which would push a non-zero top byte out and turn a huge size
      // into a small one.
      if (v >> 56) return false;
      v = v << 8 | p[i];
    }
    *out = v;
    return true;
  }
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
  // A field holding only blanks or NULs is accepted as 0. For octal text, "644" gives 6 * 64 + 4 *
  // 8 + 4 = 420.
  bool digits = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    // Refuses before the multiplication by 8 could leave 64 bits.
    if (v >> 60) return false;
    v = v * 8 + (uint64_t)(p[i] - '0');
    digits = true;
  }
  // Only blanks and NULs may follow the digits, so "12x" is refused instead of being read as "12".
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != 0) return false;
  if (!digits) v = 0;
  *out = v;
  return true;
}

bool tar_checksum_ok(const uint8_t* h) {
  uint64_t want = 0;
  if (!tar_number(h + 148, 8, &want)) return false;
  uint64_t sum = 0;
  // The checksum field itself counts as eight spaces, since its value was not known when the sum
  // was formed. All other bytes are added as unsigned values.
  for (size_t i = 0; i < TAR_BLOCK; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum == want;
}

// The records of a pax extended header ("<len> key=value\n").
bool parse_pax(const std::string& data, std::string* path, std::string* linkpath, bool* has_path) {
  // The length counts its own digits, the space and the newline. "11 path=ab\n" is 2 + 1 + 7 + 1 =
  // 11 bytes, and rec becomes the 7 bytes "path=ab". A repeated key overwrites the earlier value.
  size_t pos = 0;
  while (pos < data.size()) {
    if (data[pos] == '\0') break;
    size_t sp = data.find(' ', pos);
    if (sp == std::string::npos) return false;
    size_t len = 0;
    for (size_t i = pos; i < sp; ++i) {
      // The bound on len stops a long run of digits before the multiplication can overflow.
      if (data[i] < '0' || data[i] > '9' || len > data.size()) return false;
      len = len * 10 + (size_t)(data[i] - '0');
    }
    // The record must reach past its own prefix, stay inside the data and end in a newline. This
    // also refuses an empty length, which reads as 0, and guarantees that pos moves forward.
    if (len <= sp - pos + 1 || pos + len > data.size() || data[pos + len - 1] != '\n') return false;
    const std::string rec = data.substr(sp + 1, pos + len - sp - 2);
    const size_t eq = rec.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") {
      *path = value;
      if (has_path) *has_path = true;
    } else if (key == "linkpath") {
      *linkpath = value;
      // The flag is raised for a link path too, so it means that the header names something, not
      // just a path.
      if (has_path) *has_path = true;
    }
    pos += len;
  }
  return true;
}

bool read_text(const byte_reader& read, uint64_t size, size_t limit, std::string* out) {
  // The size comes from the archive, so it is held against the limit before any memory is
  // reserved.
  if (size > limit) return false;
  std::string s((size_t)size, '\0');
  if (size && !read_exact(read, reinterpret_cast<uint8_t*>(s.data()), (size_t)size)) return false;
  // Data is padded to full blocks. A size of 700 leaves 188 bytes in the last block and so 324 of
  // padding; the outer remainder turns 512 into 0 for a size that is an exact multiple.
  const uint64_t pad = (TAR_BLOCK - size % TAR_BLOCK) % TAR_BLOCK;
  if (!skip(read, pad)) return false;
  *out = s;
  return true;
}

// All eight characters must be hex digits; blanks and signs are refused. Eight digits fill 32 bits
// exactly, so v cannot overflow.
bool hex_field(const uint8_t* p, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const char c = (char)p[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v << 4 | (uint32_t)d;
  }
  *out = v;
  return true;
}

std::string read_whole(const std::string& path, long limit, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = false;
  if (!in) return {};
  std::string s;
  char buf[1024];
  // The last block is usually short and makes read fail, yet its bytes count; gcount keeps the
  // loop going for them.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    s.append(buf, (size_t)in.gcount());
    // ok is still false here, so an oversized file is not mistaken for an empty one.
    if ((long)s.size() > limit) return {};
  }
  *ok = true;
  return s;
}

}  // namespace

// ---- signature ----

int verify_file_signature(const std::string& file, const std::string& sig, const std::string& key_pem,
                          std::string* why) {
  bool ok = false;
  const std::string signature = read_whole(sig, SIG_MAX, &ok);
  // An empty signature file is treated like a missing one.
  if (!ok || signature.empty()) {
    set_why(why, "no signature " + sig);
    return -1;
  }
  FILE* kf = std::fopen(key_pem.c_str(), "rb");
  if (!kf) {
    set_why(why, "no public key " + key_pem);
    return -1;
  }
  EVP_PKEY* key = PEM_read_PUBKEY(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  if (!key) {
    // OpenSSL keeps errors in a queue per thread. Entries left behind could be taken for the
    // failure of a later call in the same thread.
    ERR_clear_error();
    set_why(why, "public key " + key_pem + " unreadable");
    return -1;
  }
  // Frees the key on each return below.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_guard(key, EVP_PKEY_free);
  const int type = EVP_PKEY_get_base_id(key);
  // Other key kinds are refused, so the set-up below applies SHA-256 with an RSA or an EC key
  // only.
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) {
    set_why(why, "public key is neither RSA nor EC");
    return -1;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    ERR_clear_error();
    set_why(why, "verifier set-up failed");
    return -1;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    set_why(why, "cannot read " + file);
    return -1;
  }
  std::vector<char> buf(1 << 16);
  // The file is hashed in 64 KiB pieces, so its size does not matter for memory; the second
  // condition takes in the short last piece.
  while (in.read(buf.data(), (std::streamsize)buf.size()) || in.gcount() > 0) {
    if (EVP_DigestVerifyUpdate(ctx.get(), buf.data(), (size_t)in.gcount()) != 1) {
      ERR_clear_error();
      set_why(why, "digest failed");
      return -1;
    }
  }
  // The loop ends the same way at a read error as at the end of the file. Without this test an I/O
  // error would be reported as a wrong signature.
  if (in.bad()) {
    set_why(why, "read error on " + file);
    return -1;
  }
  const int r = EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                      signature.size());
  ERR_clear_error();
  // Only 1 means a match. A mismatch gives 0 and other errors may give negative values, so a test
  // for non-zero would accept some failures.
  if (r != 1) {
    set_why(why, "signature does not match");
    return -1;
  }
  return 0;
}

// The signature is expected beside the file, under its name plus the suffix. Each failure leaves a
// text in why, which update_from_ram relies on.
int verify_update_file(const std::string& file, std::string* why) {
  return verify_file_signature(file, file + UPDATE_SIG_SUFFIX, unit_path(UPDATE_KEY_PATH), why);
}

// ---- member names ----

bool member_checker::normalise(const std::string& name, std::string* out) {
  // Brings different spellings to one form, so that names can be compared as text: "./a//b/"
  // becomes "a/b" and "." becomes empty. Any ".." is refused, even one that would stay inside, as
  // in "a/../b".
  if (name.empty()) {
    why_ = "empty member name";
    return false;
  }
  // Has to come before the split, which drops empty parts and would turn "/etc" into "etc".
  if (name[0] == '/') {
    why_ = "absolute member name " + name;
    return false;
  }
  std::string norm;
  std::stringstream ss(name);
  for (std::string part; std::getline(ss, part, '/');) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      why_ = "member name with '..': " + name;
      return false;
    }
    if (!norm.empty()) norm += '/';
    norm += part;
  }
  *out = norm;
  return true;
}

// Judges one member against those before it and records it when accepted. Nothing is recorded for
// a refused member, and callers stop at the first refusal.
bool member_checker::add(const std::string& name, bool is_symlink, bool is_hardlink, const std::string& link_target) {
  std::string norm;
  if (!normalise(name, &norm)) return false;
  if (norm.empty()) return true;  // the archive's own root "."
  for (const auto& l : symlinks_) {
    // Writing below a symbolic link would follow it, possibly out of the target directory. After a
    // link "x", both "x" and "x/y" are refused, while "xy" passes because the next character must
    // be a slash.
    if (norm == l || (norm.size() > l.size() && norm.compare(0, l.size(), l) == 0 && norm[l.size()] == '/')) {
      why_ = "member " + name + " at or below the symbolic link " + l;
      return false;
    }
  }
  if (is_hardlink) {
    std::string target;
    if (!normalise(link_target, &target)) return false;
    // The target must have appeared earlier in the archive, so a hard link cannot reach a file
    // that was already on the system.
    if (std::find(members_.begin(), members_.end(), target) == members_.end()) {
      why_ = "hard link " + name + " to " + link_target + ", not a member of the archive";
      return false;
    }
    // A hard link to a symbolic link is one too.
    if (std::find(symlinks_.begin(), symlinks_.end(), target) != symlinks_.end()) is_symlink = true;
  }
  if (is_symlink) symlinks_.push_back(norm);
  members_.push_back(norm);
  // Without a slash, find returns npos and substr takes the whole name: "etc/hosts" gives "etc"
  // and "readme" gives "readme". Each top-level name is kept once, in order of first appearance.
  const std::string top = norm.substr(0, norm.find('/'));
  if (std::find(top_.begin(), top_.end(), top) == top_.end()) top_.push_back(top);
  return true;
}

// ---- tar ----

int check_tar_stream(const byte_reader& read, std::vector<std::string>* top, std::string* why) {
  member_checker check;
  // Names from extension entries wait here for the member that follows them.
  std::string long_name, long_link, pax_path, pax_link;
  bool have_long_name = false, have_long_link = false, have_pax = false;
  bool any = false;
  for (;;) {
    uint8_t h[TAR_BLOCK];
    if (!read_exact(read, h, TAR_BLOCK)) {
      set_why(why, any ? "tar archive ends without its end blocks" : "not a tar archive");
      return -1;
    }
    // Must come before the checksum test, which a zero block would fail: its sum is 256 from the
    // eight assumed spaces, against a stored 0.
    if (std::all_of(h, h + TAR_BLOCK, [](uint8_t b) { return b == 0; })) break;  // end of archive
    if (!tar_checksum_ok(h)) {
      set_why(why, "tar header checksum wrong");
      return -1;
    }
    any = true;
    uint64_t size = 0;
    if (!tar_number(h + 124, 12, &size)) {
      set_why(why, "tar size field unreadable");
      return -1;
    }
    const char type = (char)h[156];
    if (type == 'L' || type == 'K') {
      std::string text;
      if (!read_text(read, size, LONG_NAME_MAX, &text)) {
        set_why(why, "tar long name entry unreadable");
        return -1;
      }
      // Cuts at the first NUL, because the stored name normally ends with one.
      text = text.c_str();
      if (type == 'L')
        long_name = text, have_long_name = true;
      else
        long_link = text, have_long_link = true;
      continue;
    }
    if (type == 'x' || type == 'g') {
      std::string text, path, link;
      bool names = false;
      if (!read_text(read, size, PAX_HEADER_MAX, &text) || !parse_pax(text, &path, &link, &names)) {
        set_why(why, "tar extended header unreadable");
        return -1;
      }
      if (type == 'g') {
        // A global header applies to all later members, while the names kept here serve one member
        // only. Refusing it keeps the checked names equal to the unpacked ones.
        if (names) {
          set_why(why, "tar global header naming members");
          return -1;
        }
        continue;
      }
      if (!path.empty()) pax_path = path, have_pax = true;
      if (!link.empty()) pax_link = link, have_pax = true;
      continue;
    }
    std::string name = field(h, 100), link = field(h + 157, 100);
    // Longer ustar names are split: prefix "usr/share" and name "doc" stand for "usr/share/doc".
    if (std::memcmp(h + 257, "ustar", 5) == 0) {
      const std::string prefix = field(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (have_long_name) name = long_name;
    if (have_long_link) link = long_link;
    // Later assignments win, so a pax name replaces a GNU long name, which replaces the one in the
    // header.
    if (have_pax && !pax_path.empty()) name = pax_path;
    if (have_pax && !pax_link.empty()) link = pax_link;
    // Cleared after one use; otherwise the next member would be checked under this member's name.
    have_long_name = have_long_link = have_pax = false;
    long_name.clear(), long_link.clear(), pax_path.clear(), pax_link.clear();

    uint64_t data = size;
    switch (type) {
      case '0': case '\0': case '7': break;
      // Links, devices, directories and FIFOs carry no data blocks here, whatever their size field
      // says, so the next header is expected at once.
      case '1': case '2': case '3': case '4': case '5': case '6': data = 0; break;
      // An unknown kind may lay out its data differently, so the walk could lose its place; it is
      // refused, not skipped.
      default:
        set_why(why, std::string("tar member ") + name + " of an unsupported kind");
        return -1;
    }
    if (!check.add(name, type == '2', type == '1', link)) {
      set_why(why, check.why());
      return -1;
    }
    // Covers the data and its padding, leaving the reader at the next header.
    if (!skip(read, data + (TAR_BLOCK - data % TAR_BLOCK) % TAR_BLOCK)) {
      set_why(why, "tar member " + name + " truncated");
      return -1;
    }
  }
  if (top) *top = check.top_level();
  return 0;
}

int check_tar_bz2_file(const std::string& path, std::vector<std::string>* top, std::string* why) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    set_why(why, "cannot read " + path);
    return -1;
  }
  int err = BZ_OK;
  BZFILE* bz = BZ2_bzReadOpen(&err, f, 0, 0, nullptr, 0);
  bool failed = err != BZ_OK;
  // One bzip2 stream after another, as bzip2 itself reads them.
  byte_reader read = [&](uint8_t* buf, size_t n) -> long {
    // Loops because a stream can end without giving any bytes. Returning 0 then would look like
    // the end of the archive although another stream follows.
    for (;;) {
      if (failed) return -1;
      if (!bz) return 0;  // the last stream has ended
      // The library takes an int length, so the request is capped at 1 MiB; read_exact asks again
      // for the rest.
      const int got = BZ2_bzRead(&err, bz, buf, (int)std::min<size_t>(n, 1 << 20));
      if (err == BZ_OK) return got;
      if (err != BZ_STREAM_END) {
        failed = true;
        return -1;
      }
      void* unused = nullptr;
      int n_unused = 0;
      char rest[BZ_MAX_UNUSED];
      BZ2_bzReadGetUnused(&err, bz, &unused, &n_unused);
      if (err != BZ_OK) {
        failed = true;
        return -1;
      }
      // The unused bytes belong to the handle that is closed next, so they are copied out first.
      // They are the start of a following stream that was already read from the file.
      std::memcpy(rest, unused, (size_t)n_unused);
      BZ2_bzReadClose(&err, bz);
      bz = nullptr;
      bool more = n_unused > 0;
      if (!more) {
        // End of file is noticed only by trying to read, so one byte is taken and put back.
        const int c = std::fgetc(f);
        if (c != EOF) more = std::ungetc(c, f) != EOF;
      }
      if (more) {
        bz = BZ2_bzReadOpen(&err, f, 0, 0, n_unused ? rest : nullptr, n_unused);
        if (err != BZ_OK) {
          bz = nullptr;
          failed = true;
          return -1;
        }
      }
      if (got > 0) return got;
    }
  };
  int r = -1;
  if (failed) {
    set_why(why, "not bzip2 data");
  } else {
    r = check_tar_stream(read, top, why);
    // A damaged stream reaches the tar walk as a mere short read, so its message is replaced by
    // the real cause.
    if (failed) {
      set_why(why, "bzip2 data damaged");
      r = -1;
    }
  }
  // The handle is still open when the walk stopped before the end of the stream, at the tar end
  // block or at a refused member.
  if (bz) BZ2_bzReadClose(&err, bz);
  std::fclose(f);
  return r;
}

// ---- cpio ----

int check_cpio_stream(const byte_reader& read, std::vector<std::string>* top, std::string* why) {
  member_checker check;
  std::vector<uint64_t> link_inodes;  // inodes of symbolic-link members
  // Counts from the start of the archive, because names and data are padded to multiples of 4 in
  // archive position.
  uint64_t offset = 0;
  for (;;) {
    uint8_t h[CPIO_HEADER];
    if (!read_exact(read, h, CPIO_HEADER)) {
      set_why(why, "cpio archive ends without its trailer");
      return -1;
    }
    if (std::memcmp(h, "070701", 6) != 0 && std::memcmp(h, "070702", 6) != 0) {
      set_why(why, "not a newc cpio archive");
      return -1;
    }
    uint32_t v[13];
    for (int i = 0; i < 13; ++i) {
      if (!hex_field(h + 6 + 8 * i, &v[i])) {
        set_why(why, "cpio header field unreadable");
        return -1;
      }
    }
    // The other fields used below are the inode at index 0 and the device numbers at 7 and 8.
    const uint32_t mode = v[1], filesize = v[6], namesize = v[11];
    // The size includes the closing NUL, so 0 is invalid, and name.back() below relies on at least
    // one character.
    if (namesize == 0 || namesize > CPIO_NAME_MAX) {
      set_why(why, "cpio name size out of range");
      return -1;
    }
    std::string name(namesize, '\0');
    if (!read_exact(read, reinterpret_cast<uint8_t*>(name.data()), namesize) || name.back() != '\0') {
      set_why(why, "cpio member name unreadable");
      return -1;
    }
    name.pop_back();
    offset += CPIO_HEADER + namesize;
    // A first member named "etc" has a name size of 4, so offset is 110 + 4 = 114 and 2 padding
    // bytes lead to 116.
    const uint64_t name_pad = (4 - offset % 4) % 4;
    if (!skip(read, name_pad)) {
      set_why(why, "cpio archive truncated");
      return -1;
    }
    offset += name_pad;
    if (name == "TRAILER!!!") break;
    // A program using C strings would stop at the NUL and create a different name from the one
    // checked here.
    if (name.find('\0') != std::string::npos) {
      set_why(why, "cpio member name with a NUL byte");
      return -1;
    }
    // Members sharing an inode become hard links of each other: one that
    // shares a symbolic link's inode is a symbolic link too.
    const uint64_t inode = (uint64_t)v[0] << 32 | (uint64_t)v[7] << 16 | v[8];
    bool symlink = (mode & 0170000) == 0120000;
    if (std::find(link_inodes.begin(), link_inodes.end(), inode) != link_inodes.end()) symlink = true;
    if (symlink) link_inodes.push_back(inode);
    // This format has no separate hard link kind or target field; links show only through shared
    // inodes, so the hard link arguments stay empty.
    if (!check.add(name, symlink, false, std::string())) {
      set_why(why, check.why());
      return -1;
    }
    // Continuing from offset 116, a file of 5 bytes ends at 121 and needs 3 padding bytes to reach
    // 124.
    const uint64_t data_pad = (4 - (offset + filesize) % 4) % 4;
    if (!skip(read, filesize + data_pad)) {
      set_why(why, "cpio member " + name + " truncated");
      return -1;
    }
    offset += filesize + data_pad;
  }
  if (top) *top = check.top_level();
  return 0;
}

// Expects the cpio data uncompressed in the file.
int check_cpio_file(const std::string& path, std::vector<std::string>* top, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    set_why(why, "cannot read " + path);
    return -1;
  }
  byte_reader read = [&](uint8_t* buf, size_t n) -> long {
    in.read(reinterpret_cast<char*>(buf), (std::streamsize)n);
    const long got = (long)in.gcount();
    // A short last read still hands over its bytes; the call after it gets none and reports the
    // end or an error.
    if (got > 0) return got;
    return in.bad() ? -1 : 0;
  };
  return check_cpio_stream(read, top, why);
}

}  // namespace dz
