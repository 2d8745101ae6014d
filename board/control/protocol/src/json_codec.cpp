// JSON codec of the control protocol.
//
// Each command's request layout is a small placement text: "o:w" an integer of
// w bytes at payload offset o, "o:ip" a dotted IPv4 text, "o:tK" a text in a
// K-byte field, "-" an element that is not stored. Reply layouts add "o:r" (a
// little-endian double), "o:mac" (six bytes as MAC text), "o:x8" (a byte
// times 8) and "z" (a literal 0).
#include "json_codec.h"

#include <arpa/inet.h>
#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfg_records.h"
#include "monitor_json.h"  // --- extended commands ---
#include "cmd_media_util.h"  // --- python3 control client ---
#include "qbxr_cfg.h"

namespace {

// Printed by decode_msg for a failed decode, in the place where other log lines here put __LINE__,
// so this number does not move when the code does.
constexpr int kDecodeFailLine = 3073;

// Place of one JSON array element in the payload. Field n of a parsed text belongs to element n,
// so kinds that store nothing still take a slot.
struct field {
  int off;
  char kind;  // 'i' integer, 'p' ip, 't' text, 'r' real, 'm' mac, 'x' times 8, 'z' zero, '-' skip
  int width;  // integer width or text field size
};

// Expands a placement text into one field per array element: "0..4:1 5:4" gives six fields, single
// bytes at 0 to 4 and then four bytes at 5. An empty text gives an empty list. The grammar is not
// checked, so a new table entry has to follow it exactly.
std::vector<field> parse_spec(const char* spec) {
  std::vector<field> out;
  const char* s = spec;
  while (*s) {
    while (*s == ' ') ++s;
    if (!*s) break;
    field f{0, 'i', 1};
    if (*s == '-' || *s == 'z') {
      f.kind = *s++;
      out.push_back(f);
      continue;
    }
    // strtol moves s past the digits it reads, so the tests below start at the next unread
    // character.
    f.off = static_cast<int>(std::strtol(s, const_cast<char**>(&s), 10));
    int last = f.off;
    if (s[0] == '.' && s[1] == '.') {  // o..p:w, one field per offset
      s += 2;
      last = static_cast<int>(std::strtol(s, const_cast<char**>(&s), 10));
    }
    ++s;  // ':'
    if (!std::strncmp(s, "ip", 2)) {
      f.kind = 'p', f.width = 4, s += 2;
    } else if (!std::strncmp(s, "mac", 3)) {
      f.kind = 'm', f.width = 6, s += 3;
    } else if (*s == 't') {
      f.kind = 't';
      f.width = static_cast<int>(std::strtol(s + 1, const_cast<char**>(&s), 10));
    } else if (*s == 'r') {
      f.kind = 'r', f.width = 8, ++s;
    } else if (*s == 'x') {
      // Steps over both characters of "x8"; the digit is not parsed, as the factor is fixed in
      // pack.
      f.kind = 'x', f.width = 1, s += 2;
    } else {
      f.width = static_cast<int>(std::strtol(s, const_cast<char**>(&s), 10));
    }
    // Without a range, last equals off and one field is added. A range advances one byte per field
    // whatever the width, so it suits one-byte kinds only.
    for (int o = f.off; o <= last; ++o) {
      field g = f;
      g.off = o;
      out.push_back(g);
    }
  }
  return out;
}

// Stores the low w bytes, lowest first. Higher bits are dropped without an error and negative
// values keep their two's complement form: 300 in one byte becomes 44, -1 in four bytes becomes FF
// FF FF FF.
void put_le(uint8_t* p, long long v, int w) {
  for (int i = 0; i < w; ++i) p[i] = static_cast<uint8_t>(static_cast<unsigned long long>(v) >> (8 * i));
}

// Dotted text -> four bytes, first octet first: "" gives 0.0.0.0, other texts
// the inet_addr rules (255.255.255.255 when it does not parse).
void put_ip(uint8_t* p, const char* text) {
  if (!text || !*text) {
    std::memset(p, 0, 4);
    return;
  }
  // The result is already in network byte order, so a plain memory copy puts the first octet first
  // whatever the host's byte order.
  const in_addr_t a = inet_addr(text);
  std::memcpy(p, &a, 4);
}

// Writes exactly n bytes. A text of n bytes or more is cut and gets no terminator, so a reader
// must bound it by the field size. The text must not be null.
void put_text(uint8_t* p, const char* text, size_t n) {
  const size_t k = strnlen(text, n);
  std::memcpy(p, text, k);
  std::memset(p + k, 0, n - k);
}

// Unpacks "data" by a placement text. Integers are stored as they come; texts
// and addresses only once every element has the right type.
int unpack(json_t* data, const char* spec, uint8_t* payload) {
  // An absent "data" arrives as null, which jansson does not count as an array, so it fails here
  // too.
  if (!json_is_array(data)) return -1;
  const std::vector<field> fs = parse_spec(spec);
  // Integers are stored while later elements are still unchecked, so a return of -1 can leave the
  // payload partly written. Elements beyond the layout are ignored; a missing one fails, even
  // under "-".
  for (size_t i = 0; i < fs.size(); ++i) {
    json_t* e = json_array_get(data, i);
    if (!e) return -1;
    // The element must exist but may have any type; a caller that needs it reads and checks it
    // separately.
    if (fs[i].kind == '-') continue;
    if (fs[i].kind == 'i') {
      if (!json_is_integer(e)) return -1;
      put_le(payload + fs[i].off, json_integer_value(e), fs[i].width);
    } else if (!json_is_string(e)) {
      return -1;
    }
  }
  // The first pass proved kinds p and t to be strings, so t is not null where it is used. For
  // integer elements it is null and stays untouched.
  for (size_t i = 0; i < fs.size(); ++i) {
    const char* t = json_string_value(json_array_get(data, i));
    if (fs[i].kind == 'p') put_ip(payload + fs[i].off, t);
    if (fs[i].kind == 't') put_text(payload + fs[i].off, t, static_cast<size_t>(fs[i].width));
  }
  return 0;
}

// Ties a command id or a sub-id to its placement text. An empty text is a valid layout: the array
// must be there, but nothing is stored from it.
struct req_row {
  int id;
  const char* spec;
};

// Commands whose "data" a placement text describes.
const req_row kReq[] = {
    {2, "0:4"}, {13, "0:4"}, {22, "0:4"}, {24, "0:4"}, {26, "0:4"}, {28, "0:4"}, {33, "0:4"}, {34, "0:4"},
    {40, "0:4"}, {42, "0:4"}, {46, "0:4"}, {48, "0:4"}, {50, "0:4"}, {52, "0:4"}, {55, "0:4"}, {61, "0:4"},
    {65, "0:4"}, {67, "0:4"}, {69, "0:4"}, {71, "0:4"}, {75, "0:4"}, {79, "0:4"}, {80, "0:4"}, {81, "0:4"},
    {83, "0:4"}, {88, "0:4"}, {90, "0:4"}, {95, "0:4"}, {98, "0:4"}, {100, "0:4"}, {101, "0:4"}, {103, "0:4"},
    {107, "0:4"}, {118, "0:4"}, {119, "0:4"}, {122, "0:4"}, {128, "0:4"}, {129, "0:4"}, {145, "0:4"}, {168, "0:4"},
    {173, "0:4"}, {181, "0:4"}, {186, "0:4"}, {196, "0:4"}, {204, "0:4"}, {206, "0:4"}, {217, "0:4"}, {220, "0:4"},
    {234, "0:4"}, {238, "0:4"},
    {16, "0:1 1:4"}, {18, "0:1 1:4"}, {43, "0:1 1:4"}, {54, "0:1 1:4"}, {58, "0:1 1:4"}, {70, "0:1 1:4"},
    {97, "0:1 1:4"}, {121, "0:1 1:4"}, {127, "0:1 1:4"}, {134, "0:1 1:4"}, {141, "0:1 1:4"}, {176, "0:1 1:4"},
    {188, "0:1 1:4"}, {224, "0:1 1:4"}, {233, "0:1 1:4"},
    {66, "0:1 1:1 2:4"}, {164, "0:1 1:1 2:4"}, {187, "0:1 1:1 2:4"},
    {1, "0:1 1:1 2:1 3:4"}, {12, "0:1 1:1 2:1 3:4"}, {15, "0:1 1:1 2:1 3:4"}, {49, "0:1 1:1 2:1 3:4"},
    {172, "0:1 1:1 2:1 3:4"},
    {23, "0..4:1 5:4"}, {38, "0..4:1 5:4"}, {82, "0..4:1 5:4"}, {89, "0..4:1 5:4"},
    {25, "0:1 1:2 3:2 5:2 7:2 9:1 10:1 11:1 12:1 13:2 15:1 16:1 17:4"},
    {27, "0..3:1 4:ip 8:ip 12:ip 16:ip 20:ip 24:ip"},
    {30, "0:1 1:4 5:4"},
    {32, "0:1 1:1 2:4 6:1 7:1 8:1 9:2 11..21:1 22:4"},
    {45, "0..3:1 4:4 8..12:1 13:4"},
    {47, "0:1 1:1 2:2 4:1 5:4"},
    // the overlay text lies from byte 11 (byte 10 is not used), as the
    // command reads it: from 10 it would lose its first character
    {53, "0..9:1 11:t99"},
    {64, "0:1 1:1 2:4 6:4 10:4 14:4"},
    {68, "0:1 1:1 2:2 4:2"},
    {78, "0..5:1 6:2 8:ip 12..15:1 16:4 20:4"},
    {87, "0..3:1 4:4 8:1 9:1 10:2 12:1 13:4 17..19:1 20:4"},
    {102, "0..9:1 10:2 12:ip"},
    {106, "0:1 1:1 2:ip 6:2 8..11:1 12:4"},
    {111, "0:1 1:2 3:1 4:t32 36:t32 68:2"},
    {174, "0:4 4:4 8:4 12:2 14:2 16:2 18:2 20..22:1 23:4"},
    {183, "0:1 1:1 2:2"},
    {189, "0:1 1:4 5:2"},
    {195, "0:1 1:1 2:3"},
    {205, "0..3:1 4:2 6:1 7:1 8:4"},
    {209, "0..3:1 4:4 8..11:1 12:t20"},
    {211, "0:1 1:1 2:ip 6:t20 26:t20"},
    {219, "0..3:1 4:4 8:4 12:4 16..24:1 25:4"},
    {221, "0:t32"},
    {241, "0:2 2:ip 6:1 7:2 9:ip 13:1 14:2 16:2 18:2 20:1 21:2 23:1 24:1 25:1"},
};

// Extended commands of id 3 (element 0 is the sub-id again).
const req_row kExtReq[] = {
    {259, ""}, {261, ""}, {267, ""}, {271, ""}, {273, ""}, {276, ""}, {278, ""}, {280, ""}, {287, ""},
    {297, ""}, {302, ""}, {281, ""}, {285, ""}, {300, ""},
    {257, "- 2:4"}, {258, "- 2:4"}, {260, "- 2:4"}, {262, "- 2:4"}, {264, "- 2:4"}, {266, "- 2:4"},
    {275, "- 2:4"}, {277, "- 2:4"}, {286, "- 2:4"}, {289, "- 2:4"}, {290, "- 2:4"}, {293, "- 2:4"},
    {295, "- 2:4"}, {299, "- 2:4"}, {301, "- 2:4"}, {304, "- 2:4"},
    {263, "- 2:1 3:4"}, {269, "- 2:1 3:4"}, {292, "- 2:1 3:4"}, {294, "- 2:1 3:4"},
    {274, "- 2..6:1 7:4"},
    {265, "- 2:1 3:1 4:2"},
    {268, "- 2..6:1 7:4 11:4 15..18:1 19:2 21:1 22:1 23:4 27:4"},
    {270, "- 2:1 3:2"}, {296, "- 2:1 3:2"},
    {272, "- 2:1 3:ip"}, {288, "- 2:1 3:ip"},
    {279, "- 2:1 3:2"},
    {291, "- 2..6:1 7:2 9:ip 13..16:1 17:4"},
    {298, "- 2:1 3:1 4:2 6:2 8:1 9:1 10:2"},
};

// Commands that take no "data".
const int kNoData[] = {10,  11,  14,  17,  20,  21,  31,  35,  59,  72,  86,  94,  96,  110, 112, 113, 120,
                       142, 144, 146, 147, 165, 166, 167, 169, 175, 184, 185, 190, 210, 212, 213, 216, 218,
                       225, 237, 242, 251, 254,
                       // read no payload: run on the cleared record
                       177, 250, 253};

// The first matching row wins. Null means no row, while an empty text is a row that was found, so
// callers test the pointer and not the text.
const char* find_spec(const req_row* rows, size_t n, int id) {
  for (size_t i = 0; i < n; ++i)
    if (rows[i].id == id) return rows[i].spec;
  return nullptr;
}

bool has_no_data(int id) {
  for (int v : kNoData)
    if (v == id) return true;
  return false;
}

// Lenient read: a missing element or one that is not an integer, JSON true included, gives 0.
long long int_at(json_t* a, size_t i) { return json_integer_value(json_array_get(a, i)); }

// A text of n bytes copied from offset o: zero-padded when shorter, cut when longer.
void put_counted(uint8_t* p, const char* text, size_t n) {
  const size_t k = std::strlen(text);
  std::memcpy(p, text, k < n ? k : n);
  if (k < n) std::memset(p + k, 0, n - k);
}

// Handles id 3 by reading the same array twice: first element 0 to learn the sub-id, then the rest
// by a table row or a switch case. The "-" that opens the non-empty layouts skips element 0, which
// is already in place.
int decode_ext(cmdmsg_t* r, json_t* data) {
  uint8_t* p = r->payload;
  // Writes four bytes although the sub-id is taken from the first two: 259 becomes 03 01 00 00.
  // Fields from offset 2 on then overwrite the upper pair.
  if (unpack(data, "0:4", p) != 0) return -1;
  const int sub = p[0] | (p[1] << 8);
  // A sub-id outside the range counts as decoded, with only element 0 stored. One inside the range
  // that has neither a row nor a case ends the same way at the default.
  if (sub < CTL_EXT_FIRST || sub > CTL_EXT_LAST) return 0;
  if (const char* spec = find_spec(kExtReq, sizeof kExtReq / sizeof kExtReq[0], sub)) return unpack(data, spec, p);
  switch (sub) {
    case 256:
    case 303: {  // counted text: 256 n+2 bytes from 5, 303 n+1 bytes from 4
      const bool net = sub == 256;
      if (unpack(data, net ? "- 2:1 3:1 4:1" : "- 2:1 3:1", p) != 0) return -1;
      json_t* t = json_array_get(data, net ? 4 : 3);
      if (!json_is_string(t)) return -1;
      // The size follows the count byte in the request, not the length of the text. For 256 a
      // count of 10 gives 12 bytes, at offsets 5 to 16, which put_counted pads or cuts to fit.
      const size_t n = net ? p[4] + 2u : p[3] + 1u;
      const size_t at = net ? 5 : 4;
      // A count of 255 makes 256 ask for 257 bytes from offset 5, so the end is checked before the
      // text is written.
      if (at + n > CTL_PAYLOAD_MAX) return -1;
      if (!net) fprintf(stderr, "%s.%d len(%d)\n\r", "decode_msg", __LINE__, p[3]);
      put_counted(p + at, json_string_value(t), n);
      return 0;
    }
    case 282: {
      if (!json_is_array(data)) return -1;
      const size_t n = json_array_size(data);
      // Four leading elements, then three integers per entry: 11 elements give (11 - 4) / 3 = 2
      // entries. One or two left over are ignored.
      const size_t k = n >= 4 ? (n - 4) / 3 : 0;
      // Twenty entries give a length of 12 * 20 + 8 = 248, which fits the one-byte length; 21
      // would give 260 and wrap to 4.
      if (k > 20) return -1;
      put_le(p + 2, int_at(data, 1), 4);
      p[6] = int_at(data, 2) != 0;
      p[7] = int_at(data, 3) != 0;
      for (size_t i = 0; i < k; ++i)
        for (size_t j = 0; j < 3; ++j) put_le(p + 8 + 12 * i + 4 * j, int_at(data, 4 + 3 * i + j), 4);
      // Replaces the "len" that decode_msg took from the request with the size computed from the
      // array.
      r->length = static_cast<uint8_t>(12 * k + 8);
      return 0;
    }
    case 283: {
      if (!json_is_array(data)) return -1;
      const size_t n = json_array_size(data);
      // Four leading elements, then two integers per point; an odd one at the end is ignored.
      const size_t pts = n >= 4 ? (n - 4) / 2 : 0;
      // Thirty points give a length of 8 * 30 + 11 = 251; with 31 it would be 259, too large for
      // the one-byte length.
      if (pts > 30) return -1;
      put_le(p + 2, int_at(data, 1), 4);
      put_le(p + 6, int_at(data, 2), 4);
      p[10] = int_at(data, 3) != 0;
      printf("%s.%d \n\r", "decode_msg", __LINE__);
      printf("%s.%d is_last(%d) region_id (%d) polygon_id (%d)  \n\r", "decode_msg", __LINE__, p[10],
             static_cast<int>(int_at(data, 2)), static_cast<int>(int_at(data, 1)));
      printf("%s.%d point_cnt (%d) \n\r", "decode_msg", __LINE__, static_cast<int>(pts));
      // Point j takes eight bytes from 11 + 8 * j, so point 2 has its first value at 27 and its
      // second at 31.
      for (size_t j = 0; j < pts; ++j) {
        put_le(p + 11 + 8 * j, int_at(data, 4 + 2 * j), 4);
        put_le(p + 15 + 8 * j, int_at(data, 5 + 2 * j), 4);
        printf("%s.%d p.x (%d) p.y (%d) \n\r", "decode_msg", __LINE__, static_cast<int>(int_at(data, 4 + 2 * j)),
               static_cast<int>(int_at(data, 5 + 2 * j)));
      }
      r->length = static_cast<uint8_t>(8 * pts + 11);
      return 0;
    }
    case 284: {
      if (!json_is_array(data)) return -1;
      p[2] = static_cast<uint8_t>(int_at(data, 1));
      p[3] = int_at(data, 2) != 0;
      r->length = 4;
      printf("%s.%d \n\r", "decode_msg", __LINE__);
      printf("%s.%d mux (%d) checked (%d) \n\r", "decode_msg", __LINE__, p[2], p[3]);
      return 0;
    }
    default:
      return 0;
  }
}

// The table is searched first, so a switch case for an id that also has a row would never run. The
// switch is for commands that a fixed layout cannot express alone: counted texts, other
// conversions, optional elements.
int decode_data(cmdmsg_t* r, json_t* data) {
  uint8_t* p = r->payload;
  const int id = r->id;
  if (const char* spec = find_spec(kReq, sizeof kReq / sizeof kReq[0], id)) {
    const int rc = unpack(data, spec, p);
    if (rc == 0 && id == 164) fprintf(stderr, "%s.%d QBRX_FORMAT_DEVICE\n\r", "decode_msg", 2622);
    if (rc == 0 && id == 172)
      fprintf(stderr, "%s.%d [%d,%d,%d,%d] \n\r", "decode_msg", 2631, p[0], p[1], p[2], p[3]);
    if (rc == 0 && id == 205)
      fprintf(stderr, "%d,%d,%d,%d,%d,%d,%d,%d\n\r", p[0], p[1], p[2], p[3], p[4] | (p[5] << 8), p[6], p[7],
              static_cast<int>(p[8] | (p[9] << 8) | (p[10] << 16) | (static_cast<unsigned>(p[11]) << 24)));
    return rc;
  }
  switch (id) {
    case 3:
      return decode_ext(r, data);
    case 9: {  // ["hh:mm:ss", "dd/mm/yyyy"]
      if (!json_is_array(data)) return -1;
      json_t* t = json_array_get(data, 0);
      json_t* d = json_array_get(data, 1);
      if (!json_is_string(t) || !json_is_string(d)) return -1;
      int h, mi, s, dd, mo, y;
      // Passes when three numbers were read, so single digits such as 7:5:0 are accepted too.
      if (std::sscanf(json_string_value(t), "%02d:%02d:%02d", &h, &mi, &s) != 3) return -1;
      if (std::sscanf(json_string_value(d), "%02d/%02d/%04d", &dd, &mo, &y) != 3) return -1;
      // Adding 48 makes the stored low byte count from the year 2000: 2024 + 48 = 2072, and 2072 -
      // 8 * 256 = 24.
      const int v[6] = {h, mi, s, dd, mo, y + 48};
      for (int i = 0; i < 6; ++i) p[i] = static_cast<uint8_t>(v[i]);
      return 0;
    }
    case 19: {  // the address by inet_pton: a text that is not dotted IPv4 fails
      // Element 2 is left to inet_pton below, which refuses the empty text and short forms such as
      // "10.1" that put_ip would take. The "-" keeps its slot, so 9:2 still belongs to element 3.
      if (unpack(data, "0:4 4:1 - 9:2", p) != 0) return -1;
      json_t* a = json_array_get(data, 2);
      if (!json_is_string(a)) return -1;
      in_addr addr{};
      if (inet_pton(AF_INET, json_string_value(a), &addr) != 1) return -1;
      std::memcpy(p + 5, &addr, 4);
      p[9] = static_cast<uint8_t>(int_at(data, 3));
      p[10] = static_cast<uint8_t>(int_at(data, 3) >> 8);
      return 0;
    }
    case 36:
    case 44: {  // user name and password, each NUL-terminated, from offset 0
      if (!json_is_array(data)) return -1;
      json_t* u = json_array_get(data, 0);
      json_t* w = json_array_get(data, 1);
      // The password may also come as a JSON number: 1234 is stored as the text "1234".
      if (!json_is_string(u) || !(json_is_string(w) || json_is_integer(w))) return -1;
      std::string pw = json_is_string(w) ? json_string_value(w) : std::to_string(json_integer_value(w));
      const std::string user = json_string_value(u);
      // The 2 counts both terminators: "ab" and "cd" take six bytes, with the password starting at
      // offset 3.
      if (user.size() + pw.size() + 2 > CTL_PAYLOAD_MAX) return -1;
      std::memcpy(p, user.c_str(), user.size() + 1);
      std::memcpy(p + user.size() + 1, pw.c_str(), pw.size() + 1);
      // The length stays the same, so no larger buffer is needed and the zeros go over the
      // characters of this local copy before it is released.
      pw.assign(pw.size(), '\0');
      return 0;
    }
    case 37: {
      if (!json_is_array(data) || !json_is_string(json_array_get(data, 0))) return -1;
      const char* path = json_string_value(json_array_get(data, 0));
      // Cleared first so that a shorter path leaves no old bytes behind it. A path of 45 bytes or
      // more fills the field without a terminator, and the print is cut to the same 45.
      std::memset(p, 0, 45);
      std::memcpy(p, path, strnlen(path, 45));
      printf("%s.%d \n\r", "decode_msg", __LINE__);
      printf("%s.%d path(%.45s)\n\r", "decode_msg", __LINE__, path);
      return 0;
    }
    case 41:
      // The twelfth element is optional. When it is missing or not an integer, the shorter layout
      // runs from the start, rewrites the same bytes, and byte 15 gets 255 instead.
      if (unpack(data, "0..7:1 8:ip 12:2 14:1 15:4", p) == 0) return 0;
      if (unpack(data, "0..7:1 8:ip 12:2 14:1", p) != 0) return -1;
      p[15] = 255;
      return 0;
    case 51:  // regions in pixels, stored in units of 8 (signed division)
      if (unpack(data, "0:1 1:1", p) != 0) return -1;
      for (size_t i = 2; i <= 7; ++i) {
        json_t* e = json_array_get(data, i);
        if (!json_is_integer(e)) return -1;
        // The division drops the remainder: 1080 and 1085 both become 135, and the x8 entries of
        // reply 52 turn 135 back into 1080. Values up to 2047 fit the byte.
        p[i] = static_cast<uint8_t>(json_integer_value(e) / 8);
      }
      return 0;
    case 74: {
      if (unpack(data, "0..4:1", p) != 0) return -1;
      json_t* t = json_array_get(data, 5);
      if (!json_is_string(t)) return -1;
      // The count byte again sets the size, here plus two. That can reach 257 bytes, hence the
      // check of the end before anything is copied.
      const size_t n = p[4] + 2u;
      if (5 + n > CTL_PAYLOAD_MAX) return -1;
      put_counted(p + 5, json_string_value(t), n);
      // the URL's user-info (a password) never reaches the console
      printf("%s.%d len(%d) url(%s)\n\r", "decode_msg", __LINE__, p[4],
             ctl_media::url_masked(ctl_media::field_text(p + 5, n)).c_str());
      return 0;
    }
    case 143: {
      // Element types and the text length are checked before the first store, so a refused request
      // leaves the payload as it was.
      if (!json_is_array(data) || json_array_size(data) < 7) return -1;
      json_t* t = json_array_get(data, 1);
      if (!json_is_integer(json_array_get(data, 0)) || !json_is_string(t)) return -1;
      for (size_t i = 2; i < 7; ++i)
        if (!json_is_integer(json_array_get(data, i))) return -1;
      const size_t n = std::strlen(json_string_value(t));
      if (n > 255 || n + 8 > CTL_PAYLOAD_MAX) return -1;
      p[0] = static_cast<uint8_t>(int_at(data, 0));
      p[1] = static_cast<uint8_t>(n);
      std::memcpy(p + 2, json_string_value(t), n);
      // The values after the text move with its length: with 5 bytes of text the two-byte value
      // lies at 7 and the last byte at 12. No terminator is stored, so p[1] alone tells where the
      // text ends.
      put_le(p + n + 2, int_at(data, 2), 2);
      p[n + 4] = static_cast<uint8_t>(int_at(data, 3));
      p[n + 5] = static_cast<uint8_t>(int_at(data, 4));
      p[n + 6] = static_cast<uint8_t>(int_at(data, 5));
      p[n + 7] = static_cast<uint8_t>(int_at(data, 6));
      return 0;
    }
    case 222: {
      if (!json_is_array(data) || !json_is_string(json_array_get(data, 0))) return -1;
      const char* t = json_string_value(json_array_get(data, 0));
      const size_t n = strnlen(t, 32);
      std::memset(p, 0, 32);
      std::memcpy(p, t, n);
      // With 32 bytes or more of text n is 32 and this zero goes to p[32], so the text is
      // terminated even at full length.
      p[n] = 0;
      r->length = static_cast<uint8_t>(n);
      return 0;
    }
    case 235:
      // The layout ends at 29 + 31 = 60, so the clear covers all of it and a request refused
      // halfway leaves zeros, not old bytes, where nothing was stored.
      std::memset(p, 0, 60);
      return unpack(data, "0:1 1:1 2:2 4:t25 29:t31", p);
    default:
      return -1;
  }
}

}  // namespace

// Takes NUL-terminated JSON and returns 0 or -1. A text that does not parse or has no integer "id"
// leaves the record untouched and prints nothing; later failures can leave id, length and part of
// the payload changed. The payload is not cleared here, so bytes outside the layout keep their
// values.
int decode_msg(cmdmsg_t* record, unsigned char* text) {
  json_error_t err;
  json_t* root = json_loads(reinterpret_cast<const char*>(text), 0, &err);
  if (!root) return -1;
  int rc = -1;
  // jansson returns null when the root is not an object, so both lookups may come before the type
  // check below.
  json_t* id = json_object_get(root, "id");
  json_t* len = json_object_get(root, "len");
  if (!json_is_object(root) || json_object_size(root) == 0 || !json_is_integer(id)) {
    json_decref(root);
    return -1;
  }
  // Only the low byte is kept: an id of 258 is handled as 2.
  record->id = static_cast<uint8_t>(json_integer_value(id));
  // Without an integer "len" the request fails, yet its value is only stored and not compared with
  // the size of the array.
  if (json_is_integer(len)) {
    record->length = static_cast<uint8_t>(json_integer_value(len));
    // For these ids "data" is not looked at and may be absent. The id list in the next branch must
    // match the switch in decode_data: a new case there stays unreachable until its id is added
    // here as well.
    if (has_no_data(record->id))
      rc = 0;
    else if (find_spec(kReq, sizeof kReq / sizeof kReq[0], record->id) || record->id == 3 || record->id == 9 ||
             record->id == 19 || record->id == 36 || record->id == 44 || record->id == 37 || record->id == 41 ||
             record->id == 51 || record->id == 74 || record->id == 143 || record->id == 222 || record->id == 235)
      rc = decode_data(record, json_object_get(root, "data"));
    else
      rc = -2;  // no JSON form: nothing printed
  }
  if (rc == -1) fprintf(stderr, "%s.%d ret(%d) id(%d) len(%zu)\n\r", "decode_msg", kDecodeFailLine, -1, record->id,
                        std::strlen(reinterpret_cast<const char*>(text)));
  // Strings read from the tree belong to it and end here; the payload holds copies.
  json_decref(root);
  // Folds -2 into -1, so the caller cannot tell an unknown command from a malformed one.
  return rc == 0 ? 0 : -1;
}

// ---- replies -------------------------------------------------------------------

namespace {

// Like req_row, with the "len" to report. A fixed value is sent as it stands and need not be the
// array size: command 20 has four elements and reports 1.
struct rep_row {
  int id;
  const char* spec;
  int len;  // -1: the number of elements
};

// In replies the width of a text limits the read and can reach past the next offset, as in 113
// where 0:t40 is followed by 20:t40. The text then ends at its first NUL.
const rep_row kRep[] = {
    {14, "0:1", -1}, {21, "0:1", -1}, {35, "0:1", -1}, {36, "0:1", -1}, {44, "0:1", -1}, {72, "0:1", -1},
    {86, "0:1", -1}, {94, "0:1", -1}, {120, "0:1", -1}, {146, "0:1", -1}, {165, "0:1", -1}, {169, "0:1", -1},
    {185, "0:1", -1}, {218, "0:1", -1}, {219, "0:1", -1},
    {17, "0..1:1", -1}, {98, "0..1:1", -1}, {128, "0..1:1", -1}, {142, "0..1:1", -1}, {225, "0..1:1", -1},
    {234, "0..1:1", -1},
    {67, "0..2:1", -1}, {196, "0..2:1", -1}, {255, "0..2:1", -1},
    {50, "0..3:1", -1}, {173, "0..3:1", -1}, {186, "0..3:1", -1},
    {24, "0..5:1", -1}, {83, "0..5:1", -1}, {90, "0..5:1", -1},
    {59, "0..7:1", -1},
    {11, "0:4", -1},
    {18, "0:1 1:1 2:t50", -1},
    {20, "0:4 4:1 5:ip 9:2", 1},
    {22, "0..8:1 9:2 11:2 13:ip 17:2", -1},
    {26, "0:1 1:2 3:2 5:2 7:2 9:1 10:1 11:1 12:1 13:2 15:1 16:1 17:1", -1},
    {28, "0..3:1 4:ip 8:ip 12:ip 16:ip 20:ip 24:ip", -1},
    {31, "0:1 1:4 5:1", -1},
    {33, "0:1 1:1 2:4 6:1 7:1 8:1 9:2 11..22:1", -1},
    {40, "0..4:1 5:2 7:2", -1},
    {42, "0..7:1 8:ip 12:2 14:1 15:1", -1},
    {46, "0..3:1 4:4 8..13:1", -1},
    {48, "0:1 1:1 2:2 4:1 5:1", -1},
    {52, "0:1 1:1 2..7:x8", -1},
    {54, "0..9:1 10:t100", -1},
    {55, "0:1 1:1 2:mac 8:ip", -1},
    {61, "0:1 1:t80", -1}, {81, "0:1 1:t80", -1}, {101, "0:1 1:t80", -1},
    {71, "0:1 1:t50", -1}, {80, "0:1 1:t50", -1}, {204, "0:1 1:t50", -1},
    {118, "0:1 1:t40", -1},
    {238, "0:1 1:t30", -1},
    {65, "0:1 1:1 2:4 6:4 10:4 14:1", -1},
    {69, "0:1 1:1 2:2 4:2", -1},
    {79, "0..5:1 6:2 8:ip 12..15:1 16:4 20:1", -1},
    {88, "0..3:1 4:4 8:1 9:1 10:2 12:1 13:4 17..20:1", -1},
    {95, "0:1 1:1 2:1 3:t40", -1},
    {100, "0:1 1:t40 11:1 12:1 13:4 17:4 21:4 25:4", -1},
    {103, "0..9:1 10:2 12:ip", -1},
    {107, "0:1 1:1 2:ip 6:2 8..12:1", -1},
    {110, "0:t20", -1},
    {112, "0:1 1:2 3:1 4:t32 36:t32 68:2", -1},
    {113, "0:t40 20:t40 30:1 31:2 33:t40 63:t40 73:4 77:1 78:t40 98:t40 118:1 119:t30 z z z z z z z z", -1},
    {121, "0:1 1:1 2:t40", -1},
    {147, "0:1 1:1 2:t30 32:t30 62:t10 72:t50", -1},
    {177, "0:4 4:t16", -1},
    {181, "0..3:1 4:t29", -1},
    {184, "0:1 1:1 2:2", -1},
    {188, "0:1 1:1 2:1 3:2 5:2 7:1 8:1", -1},
    {190, "0:1 1:4 5:2", -1},
    {206, "0..3:1 4:2 6:1 7:1 8:1", -1},
    {210, "0..3:1 4:4 8..11:1 12:t20", -1},
    {212, "0:1 1:ip 5:t20 25:t20", -1},
    {213, "0:t20 20:t20 40:t20 60:t20 80:t20 100:t20 120:t20 140:t20 160:t20 180:t20 200:t20 220:t20 240:t20 "
          "260:t20 280:t20 300:t20", -1},
    {216, "0..3:1 4:2 6:2 8:2 10:1", -1},
    {220, "0:1 1:1 2:r 10:r 18:r 26:r 34:r 42:r 50:r 58:r", -1},
    {222, "0:t50", -1},
    {235, "0:1 1:2 3:2 5:2 7:2 9:t25", -1},
    {242, "0:2 2:ip 6:1 7:2 9:ip 13:1 14:2 16:2 18:2 20:1 21:2 23:1 24:1 25:1", -1},
};

// Offsets start at 2 because build_reply adds the sub-id itself. The fixed len counts that element
// too: 297 has three fields and reports 4. The exception is 280, which reports 3 for two elements.
const rep_row kExtRep[] = {
    {259, "2:1", 2}, {261, "2:1", 2}, {276, "2:1", 2}, {278, "2:1", 2}, {287, "2:1", 2}, {300, "2:1", 2},
    {280, "2:1", 3},
    {264, "2:1 3:1", 3}, {293, "2:1 3:1", 3}, {295, "2:1 3:1", 3},
    {271, "2:1 3:2", 3},
    {266, "2:1 3:1 4:2", 4}, {305, "2:1 3:1 4:2", 4},
    {267, "2..6:1 7:4 11:4 15..18:1 19:2 21:1 22:1 23:4 27:4", 17},
    {269, "2..5:1 6:t50", 6},
    {273, "2:1 3:ip", 3}, {289, "2:1 3:ip", 3},
    {290, "2..6:1 7:2 9:ip 13..17:1", 13},
    {297, "2:1 3:2 5:ip", 4},
    {299, "2:1 3:1 4:2 6:2 8:1 9:1 10:2", 8},
    {301, "2:1 3:t30", 3}, {304, "2:1 3:t30", 3},
};

// Returns the row and not just its text, since build_reply needs len as well.
const rep_row* find_rep(const rep_row* rows, size_t n, int id) {
  for (size_t i = 0; i < n; ++i)
    if (rows[i].id == id) return &rows[i];
  return nullptr;
}

// The sign is applied to four-byte values alone: FF FF FF FF gives -1, but FF FF gives 65535. A -1
// that put_le stored in one byte therefore reads back as 255.
long long get_le(const uint8_t* p, int w, bool sign) {
  unsigned long long v = 0;
  for (int i = 0; i < w; ++i) v |= static_cast<unsigned long long>(p[i]) << (8 * i);
  if (sign && w == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<long long>(v);
}

// Ends at the first NUL or after n bytes. jansson returns null for bytes that are not valid UTF-8,
// which makes pack fail.
json_t* text_of(const uint8_t* p, size_t n) {
  return json_stringn(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
}

// Appends the elements of a placement text; false when one cannot be built.
bool pack(json_t* arr, const char* spec, const uint8_t* p) {
  for (const field& f : parse_spec(spec)) {
    json_t* v = nullptr;
    char buf[32];
    switch (f.kind) {
      case 'i': v = json_integer(get_le(p + f.off, f.width, true)); break;
      case 'x': v = json_integer(static_cast<long long>(p[f.off]) * 8); break;
      case 'z': v = json_integer(0); break;
      case 'p':
        snprintf(buf, sizeof buf, "%d.%d.%d.%d", p[f.off], p[f.off + 1], p[f.off + 2], p[f.off + 3]);
        v = json_string(buf);
        break;
      case 'm':
        snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", p[f.off], p[f.off + 1], p[f.off + 2],
                 p[f.off + 3], p[f.off + 4], p[f.off + 5]);
        v = json_string(buf);
        break;
      case 't': v = text_of(p + f.off, static_cast<size_t>(f.width)); break;
      case 'r': {
        double d;
        // Copied by bytes because offsets such as 2 and 10 are not aligned for a double; the
        // host's own byte order applies.
        std::memcpy(&d, p + f.off, 8);
        v = json_real(d);
        break;
      }
      default: break;
    }
    // v is null for a text that is not valid UTF-8, for a real that is NaN or infinite, and for
    // "-", which has no reply form. Elements appended before that stay in arr for the caller to
    // drop.
    if (!v || json_array_append_new(arr, v) != 0) return false;
  }
  return true;
}

// The "data" array of a reply and its "len"; false when it has no JSON form.
bool build_reply(int id, const uint8_t* p, json_t* arr, int& len) {
  // -1 tells encode_msg to use the array size; table rows and the sub-ids 257 and 262 replace it.
  len = -1;
  if (id < 3) return false;
  if (const rep_row* r = find_rep(kRep, sizeof kRep / sizeof kRep[0], id)) {
    len = r->len;
    return pack(arr, r->spec, p);
  }
  char buf[64];
  switch (id) {
    case 3: {
      const int sub = p[0] | (p[1] << 8);
      json_array_append_new(arr, json_integer(sub));
      if (const rep_row* r = find_rep(kExtRep, sizeof kExtRep / sizeof kExtRep[0], sub)) {
        len = r->len;
        return pack(arr, r->spec, p);
      }
      if (sub == 257) {
        len = 4;
        // The count byte is capped at 199, and a NUL inside that range ends the text sooner.
        // Command 75 does the same.
        const size_t n = p[4] < 199 ? p[4] : 199;
        return pack(arr, "2:1 3:1", p) &&
               json_array_append_new(arr, json_stringn(reinterpret_cast<const char*>(p + 5), strnlen(reinterpret_cast<const char*>(p + 5), n))) == 0;
      }
      if (sub == 262) {  // --- extended commands: the monitor object ---
        len = 3;
        // The counters fill 11 * 12 = 132 bytes, from byte 3 to byte 134.
        json_t* counters = monitor_info_to_json(p + 3);
        if (!counters) {
          printf("Failed to create JSON\n");
          return false;
        }
        return pack(arr, "2:1", p) && json_array_append_new(arr, counters) == 0;
      }
      return false;  // the others have no JSON form here
    }
    case 10:
      snprintf(buf, sizeof buf, "%02d:%02d:%02d", p[0], p[1], p[2]);
      json_array_append_new(arr, json_string(buf));
      // Byte 5 counts years from 1900, so 124 prints as 2024.
      snprintf(buf, sizeof buf, "%02d/%02d/%d", p[3], p[4], p[5] + 1900);
      json_array_append_new(arr, json_string(buf));
      return true;
    case 75: {
      const size_t n = p[4] < 199 ? p[4] : 199;
      return pack(arr, "0..3:1", p) &&
             json_array_append_new(arr, json_stringn(reinterpret_cast<const char*>(p + 5), strnlen(reinterpret_cast<const char*>(p + 5), n))) == 0;
    }
    case 122:
      if (!pack(arr, "0:1 1:1", p)) return false;
      // The text is read only when byte 1 is 2; otherwise "none" takes its place, so the array has
      // three elements either way.
      return json_array_append_new(arr, p[1] == 2 ? text_of(p + 2, 50) : json_string("none")) == 0;
    case 144: {
      const int n = p[1] < 99 ? p[1] : 99;
      if (!pack(arr, "0:1", p)) return false;
      if (json_array_append_new(arr, json_stringn(reinterpret_cast<const char*>(p + 2), strnlen(reinterpret_cast<const char*>(p + 2), static_cast<size_t>(n)))) != 0) return false;
      char spec[64];
      // The values after the text have no fixed offset, so the layout is built from its length: n
      // = 5 gives "7:2 9:1 11:1 10:1 12:1", and the order in this list is the order in the reply.
      snprintf(spec, sizeof spec, "%d:2 %d:1 %d:1 %d:1 %d:1", n + 2, n + 4, n + 6, n + 5, n + 7);
      return pack(arr, spec, p);
    }
    case 175: {
      // The values come from the shared configuration, not from the payload. Without the
      // configuration or this slot there is no reply.
      panorama_setup* ps = ex_qbrx_cfg ? ex_qbrx_cfg->at<panorama_setup>(SLOT_panorama_setup) : nullptr;
      if (!ps) return false;
      const long long v[11] = {ps->bg_width, ps->bg_hight, ps->bg_color, ps->cameras_position[0],
                               ps->cameras_position[1], ps->cameras_position[2], ps->cameras_position[3],
                               ps->muxes[0], ps->muxes[1], ps->muxes[2], ps->active};
      for (long long x : v) json_array_append_new(arr, json_integer(x));
      return true;
    }
    case 254: {
      // Already widened to 64 bits, so negating -2147483648 gives 2147483648 without overflow.
      const long long v = get_le(p, 4, true);
      return json_array_append_new(arr, json_integer(v < 0 ? -v : v)) == 0;
    }
    default:
      return false;
  }
}

}  // namespace

// Returns 0 on success and on failure alike. out is written only when a reply was built and fits,
// and is otherwise left untouched, so the return value does not tell whether there is one.
int encode_msg(cmdmsg_t* record, char* out) {
  const int id = record->id;
  json_t* arr = json_array();
  int len = -1;
  if (!arr || !build_reply(id, record->payload, arr, len)) {
    printf("%s.%d ERROR unknown command %d\n\r", "encode_msg", 1579, id);
    // jansson accepts null here, so this also covers a failed json_array.
    json_decref(arr);
    return 0;
  }
  if (id == 26)
    printf("%s.%d w:(%d) ,h:(%d)\n\r", "encode_msg", 926, record->payload[1] | (record->payload[2] << 8),
           record->payload[3] | (record->payload[4] << 8));
  // Done after build_reply, when all elements are in the array.
  if (len < 0) len = static_cast<int>(json_array_size(arr));
  json_t* root = json_object();
  json_object_set_new(root, "id", json_integer(id));
  json_object_set_new(root, "len", json_integer(len));
  // The object takes over arr, so releasing root below frees both.
  json_object_set_new(root, "data", arr);
  char* text = json_dumps(root, 0);
  // Strictly less leaves room for the terminator that the copy includes. A longer reply is dropped
  // whole and not cut.
  if (text && std::strlen(text) < static_cast<size_t>(CTL_JSON_OUT_SIZE)) {
    std::memcpy(out, text, std::strlen(text) + 1);
    if (id == 175) printf("reply: %s\n", text);
  } else {
    printf("%s.%d ERROR unknown command %d\n\r", "encode_msg", 1579, id);
  }
  free(text);
  json_decref(root);
  return 0;
}
