/*
 * Turns the raw text of an RTSP connection into values the server can act on. The reader loop
 * hands parse_request its whole receive buffer, drops the consumed bytes after each complete
 * request, and calls again once more has arrived. The header values and URI of a finished request
 * then go through uri_path, parse_transport and parse_digest. Nothing is kept between calls, and
 * parsing works on views into the caller's bytes, which are copied into strings before a result
 * leaves.
 */
#include "rtsp_kit_request.h"

#include <cctype>
#include <cstring>

namespace rtsp_kit {
namespace {

// The casts to unsigned char matter: tolower is undefined for negative values, which a plain char
// above 127 can be.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Strips spaces and tabs only. The result still points into the caller's memory, so it lives no
// longer than that.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token_char(unsigned char c) {
  // The range test has to come first: strchr also matches the terminating zero, so c == 0 would
  // otherwise count as a separator found.
  return c > 32 && c < 127 && !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

// Decimal number 0..max_value; false on anything else.
bool parse_uint(std::string_view s, long max_value, long* out) {
  // The length limit counts leading zeros too: "0000000005" is read as 5, one more zero is
  // refused. On failure *out keeps its old value.
  if (s.empty() || s.size() > 10) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > max_value) return false;
  }
  *out = v;
  return true;
}

}  // namespace

// Names match without regard to case, and the first of several equal headers wins. The pointer
// refers into this Request and is valid only while its headers stay unchanged; null means absent.
const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ieq(h.first, name)) return &h.second;
  return nullptr;
}

// Each call starts again from the first byte, so after kNeedMore the caller must pass the same
// bytes plus the new ones. *consumed is written on kOk only, and *out may be partly filled on the
// other results.
ParseResult parse_request(const char* data, size_t len, Request* out, size_t* consumed) {
  *out = Request{};
  size_t limit = len < kMaxRequestBytes ? len : kMaxRequestBytes;
  // Find the end of the header block; CRLF or bare LF line ends are accepted.
  size_t pos = 0;
  std::vector<std::string_view> lines;
  bool complete = false;
  while (pos < limit) {
    const void* nl = std::memchr(data + pos, '\n', limit - pos);
    if (!nl) break;
    size_t end = static_cast<const char*>(nl) - data;
    size_t line_end = end;
    // An empty line ended by a bare LF has line_end == pos, where the byte before belongs to the
    // previous line or lies ahead of the buffer.
    if (line_end > pos && data[line_end - 1] == '\r') --line_end;
    if (line_end - pos > kMaxLineBytes) return ParseResult::kBad;
    std::string_view line(data + pos, line_end - pos);
    pos = end + 1;
    if (line.empty()) {
      if (lines.empty()) continue;  // stray blank lines before a request
      complete = true;
      break;
    }
    lines.push_back(line);
    // The extra one is the request line, which shares the list with the headers.
    if (lines.size() > kMaxHeaders + 1) return ParseResult::kBad;
  }
  if (!complete) {
    // With the size limit reached and no blank line found, further bytes could never complete the
    // request.
    if (len >= kMaxRequestBytes) return ParseResult::kBad;
    // A line that is already too long without an end is bad now, not later.
    const char* last_nl = static_cast<const char*>(memrchr(data, '\n', limit));
    // Length of the unfinished last line: with limit 10 and the last LF at index 6, the tail is 10
    // - 6 - 1 = 3 bytes.
    size_t tail = last_nl ? static_cast<size_t>(data + limit - last_nl - 1) : limit;
    if (tail > kMaxLineBytes) return ParseResult::kBad;
    return ParseResult::kNeedMore;
  }

  // Request line: METHOD SP URI SP RTSP/1.0
  std::string_view rl = lines[0];
  size_t sp1 = rl.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return ParseResult::kBad;
  size_t sp2 = rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return ParseResult::kBad;
  std::string_view method = rl.substr(0, sp1);
  std::string_view uri = rl.substr(sp1 + 1, sp2 - sp1 - 1);
  // Takes everything after the second space, so a third space or a trailing blank fails the
  // comparison below.
  std::string_view version = rl.substr(sp2 + 1);
  if (version != "RTSP/1.0") return ParseResult::kBad;
  if (method.size() > 32) return ParseResult::kBad;
  for (char c : method)
    if (!std::isupper(static_cast<unsigned char>(c)) && c != '_') return ParseResult::kBad;
  for (char c : uri)
    if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return ParseResult::kBad;
  out->method.assign(method);
  out->uri.assign(uri);

  long content_length = 0;
  bool have_cseq = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) return ParseResult::kBad;
    std::string_view name = l.substr(0, colon);
    // A blank is no token character, so a folded continuation line or a space before the colon is
    // refused here.
    for (char c : name)
      if (!is_token_char(static_cast<unsigned char>(c))) return ParseResult::kBad;
    std::string_view value = trim(l.substr(colon + 1));
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127) return ParseResult::kBad;
    if (ieq(name, "Content-Length")) {
      if (!parse_uint(value, static_cast<long>(kMaxBodyBytes), &content_length)) return ParseResult::kBad;
    } else if (ieq(name, "CSeq")) {
      long v = 0;
      // A second CSeq is refused, and the limit keeps the value within an int for the cast below.
      if (have_cseq || !parse_uint(value, 999999999L, &v)) return ParseResult::kBad;
      have_cseq = true;
      out->cseq = static_cast<int>(v);
    }
    out->headers.emplace_back(std::string(name), std::string(value));
  }
  if (!have_cseq) return ParseResult::kBad;
  size_t body = static_cast<size_t>(content_length);
  // Tested before asking for more bytes, so a request that can never fit is refused at once
  // instead of being waited for.
  if (pos + body > kMaxRequestBytes) return ParseResult::kBad;
  if (pos + body > len) return ParseResult::kNeedMore;
  out->body.assign(data + pos, body);
  *consumed = pos + body;
  return ParseResult::kOk;
}

// Reduces an absolute URI or a bare path to a form that can be compared: "//mux1/trackID=0/?a=1"
// becomes "mux1/trackID=0". Empty means that no resource is named, as for "*" or "/".
std::string uri_path(std::string_view uri) {
  std::string_view rest = uri;
  size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '/') return {};
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // The query goes before the trailing slashes do; the other way round "mux1/?a" would keep its
  // slash.
  size_t q = rest.find_first_of("?#");
  if (q != std::string_view::npos) rest = rest.substr(0, q);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

// The first part must name the profile; parameters follow in any order, and unknown ones are
// ignored. On false, *out may be partly filled.
bool parse_transport(std::string_view value, Transport* out) {
  *out = Transport{};
  // Only the first transport specification is considered.
  size_t comma = value.find(',');
  if (comma != std::string_view::npos) value = value.substr(0, comma);
  bool first = true;
  bool unicast_seen = false;
  while (!value.empty()) {
    size_t semi = value.find(';');
    std::string_view part = trim(value.substr(0, semi));
    value = semi == std::string_view::npos ? std::string_view{} : value.substr(semi + 1);
    if (first) {
      first = false;
      if (ieq(part, "RTP/AVP") || ieq(part, "RTP/AVP/UDP")) {
        out->tcp = false;
      } else if (ieq(part, "RTP/AVP/TCP")) {
        out->tcp = true;
      } else {
        return false;
      }
      continue;
    }
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    // Reads "a-b" or a single number, which implies the next one: "5000" gives 5000 and 5001. A
    // lone 65535 fails for ports, since 65536 is over the maximum.
    auto pair = [&](int* dst, long maxv) {
      size_t dash = val.find('-');
      long a = 0, b = 0;
      if (!parse_uint(val.substr(0, dash), maxv, &a)) return false;
      if (dash == std::string_view::npos) {
        b = a + 1;
        if (b > maxv) return false;
      } else if (!parse_uint(val.substr(dash + 1), maxv, &b)) {
        return false;
      }
      dst[0] = static_cast<int>(a);
      dst[1] = static_cast<int>(b);
      return true;
    };
    if (ieq(key, "multicast")) {
      out->multicast = true;
    } else if (ieq(key, "unicast")) {
      unicast_seen = true;
    } else if (ieq(key, "interleaved")) {
      if (!pair(out->interleaved, 255)) return false;
    } else if (ieq(key, "client_port")) {
      if (!pair(out->client_port, 65535)) return false;
    } else if (ieq(key, "ttl")) {
      long t = 0;
      if (!parse_uint(val, 255, &t)) return false;
      out->ttl = static_cast<int>(t);
    }
  }
  // Still set only when there was nothing before the end or the first comma.
  if (first) return false;
  if (out->multicast && unicast_seen) return false;
  if (out->tcp && out->multicast) return false;
  // A negative channel means the client named none; the reply and the packet framing need real
  // numbers, so 0 and 1 are used.
  if (out->tcp && out->interleaved[0] < 0) {
    out->interleaved[0] = 0;
    out->interleaved[1] = 1;
  }
  return true;
}

// Only splits the fields and checks that the four indispensable ones are present; comparing realm,
// nonce and response is left to the caller.
bool parse_digest(std::string_view value, DigestFields* out) {
  *out = DigestFields{};
  value = trim(value);
  // The length test guarantees that value[6], the blank after the scheme name, exists.
  if (value.size() < 7 || !ieq(value.substr(0, 6), "Digest") || (value[6] != ' ' && value[6] != '\t')) return false;
  value.remove_prefix(7);
  while (true) {
    value = trim(value);
    while (!value.empty() && value.front() == ',') value = trim(value.substr(1));
    if (value.empty()) break;
    size_t eq = value.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = trim(value.substr(0, eq));
    value = trim(value.substr(eq + 1));
    std::string val;
    if (!value.empty() && value.front() == '"') {
      size_t i = 1;
      // Commas inside quotes belong to the value, and a backslash makes the next character
      // literal, so an escaped quote does not end the string.
      for (; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        val.push_back(value[i]);
        if (val.size() > 512) return false;
      }
      // Running off the end means the closing quote never came.
      if (i >= value.size()) return false;
      value.remove_prefix(i + 1);
    } else {
      size_t end = value.find(',');
      val.assign(trim(value.substr(0, end)));
      // The comma stays in place; the start of the next round skips it, along with any repeated
      // ones.
      value = end == std::string_view::npos ? std::string_view{} : value.substr(end);
      if (val.size() > 512) return false;
    }
    if (ieq(key, "username")) out->username = val;
    else if (ieq(key, "realm")) out->realm = val;
    else if (ieq(key, "nonce")) out->nonce = val;
    else if (ieq(key, "uri")) out->uri = val;
    else if (ieq(key, "response")) out->response = val;
    else if (ieq(key, "algorithm")) out->algorithm = val;
    else if (ieq(key, "qop")) out->qop = val;
    else if (ieq(key, "nc")) out->nc = val;
    else if (ieq(key, "cnonce")) out->cnonce = val;
  }
  return !out->username.empty() && !out->nonce.empty() && !out->response.empty() && !out->uri.empty();
}

}  // namespace rtsp_kit
