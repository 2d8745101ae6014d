// Shape check of a client's AMF0 message before librtmp decodes it.
//
// librtmp's decoder loses memory on malformed input that the caller cannot
// free: when a value nested in an object or array breaks off, the values the
// nested decode had gathered are dropped with it (AMF_Reset of the outer
// object never sees them). A strict array's count is also walked value by
// value even when the bytes ran out long before (up to 2^31 failed steps).
// A message goes to the decoder only when every value in it is whole, of a
// type the decoder takes, nested no deeper than kMaxDepth; then no nested
// decode can fail.
#include <cstddef>
#include <cstdint>

#include "kit_internal.h"

namespace rtsp_kit {
namespace {

constexpr int kMaxDepth = 16;  // connect's command object nests one level; a few spare

struct Reader {
  const unsigned char* p;
  size_t left;
  bool take(size_t n) {
    if (n > left) return false;
    p += n;
    left -= n;
    return true;
  }
  bool u16(uint32_t* v) {
    if (left < 2) return false;
    *v = (uint32_t(p[0]) << 8) | p[1];
    return take(2);
  }
  bool u32(uint32_t* v) {
    if (left < 4) return false;
    *v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    return take(4);
  }
};

bool value(Reader* r, int depth);

// Named members up to the end mark 00 00 09.
bool members(Reader* r, int depth) {
  for (;;) {
    if (r->left >= 3 && r->p[0] == 0 && r->p[1] == 0 && r->p[2] == 0x09) return r->take(3);
    uint32_t name = 0;
    if (!r->u16(&name) || !r->take(name)) return false;
    if (!value(r, depth)) return false;
  }
}

bool value(Reader* r, int depth) {
  if (depth > kMaxDepth || r->left < 1) return false;
  const unsigned char type = r->p[0];
  r->take(1);
  uint32_t n = 0;
  switch (type) {
    case 0x00: return r->take(8);                         // number
    case 0x01: return r->take(1);                         // boolean
    case 0x02: return r->u16(&n) && r->take(n);           // string
    case 0x03: return members(r, depth + 1);              // object
    case 0x05: case 0x06: case 0x0d: return true;         // null, undefined, unsupported
    case 0x08: return r->u32(&n) && members(r, depth + 1);  // ECMA array (its count is not used)
    case 0x0a:                                            // strict array: n values, no names
      if (!r->u32(&n) || n > r->left) return false;       // every value takes at least a byte
      for (uint32_t i = 0; i < n; ++i)
        if (!value(r, depth + 1)) return false;
      return true;
    case 0x0b: return r->take(10);                        // date
    case 0x0c: case 0x0f: return r->u32(&n) && r->take(n);  // long string, XML document
    default: return false;  // references, AMF3 and reserved types: not taken from a client
  }
}

}  // namespace

bool amf0_message_whole(const char* body, size_t size) {
  Reader r{reinterpret_cast<const unsigned char*>(body), size};
  if (size == 0) return false;
  while (r.left > 0)
    if (!value(&r, 0)) return false;
  return true;
}

}  // namespace rtsp_kit
