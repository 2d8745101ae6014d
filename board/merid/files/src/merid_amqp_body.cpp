// The notice body, shared by the librabbitmq build and the build without it.
#include <cstdio>

#include "merid_files/merid_amqp.h"

namespace {

void append_json_string(std::string& out, const std::string& s) {
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

// Only the two values are escaped: bucket a"b and key x.ts give
// {"bucket":"a\"b","object_key":"x.ts"}.
std::string merid_notice_body(const std::string& bucket, const std::string& object_key) {
  std::string body = "{\"bucket\":\"";
  append_json_string(body, bucket);
  body += "\",\"object_key\":\"";
  append_json_string(body, object_key);
  body += "\"}";
  return body;
}
