// The statement interpreter of the test console: tokens, the symbol table,
// integer / floating-point / string expressions, comparisons, assignments,
// the control statements and HELP.
#include "console/cli.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "console/cli_io.h"

namespace {

// kind decides which member holds the value: value.i for CLI_INTEGER, value.f for CLI_FLOAT,
// value.handler for CLI_COMMAND, and str, outside the union, for CLI_STRING. Check kind before
// reading the union.
struct cli_symbol {
  char name[CLI_NAME_MAX];
  int16_t kind;
  int16_t name_len;
  union {
    int32_t i;
    double f;
    cli_handler_t handler;
  } value;
  char str[CLI_NAME_MAX];  // string variables
  // Scope level at insertion: 0 for HELP and whatever cli_init's setup adds, 1 for everything
  // later. insert_symbol lets a new name hide one from a lower level.
  int16_t depth;
  std::string help;
};

// Delimiter sets (the rest of the line is read without one); NUL, LF and CR
// end a token in every set.
const char* const delim_set = " ,\\";
// Used for the first word of a statement; the "=" in it makes "X=5" end its word at X, so that
// execute can recognise an assignment.
const char* const cmd_delim = "= \\";

// Symbols are held by pointer, so the raw pointers handed out by look_for and insert_symbol stay
// valid while the vector grows; only cli_init's clear ends them. Insertion order is also the order
// in which HELP lists commands.
std::vector<std::unique_ptr<cli_symbol>> symtab_p;
int max_symbol_cnt = 0;
int16_t macro_depth = 0;
int16_t number_base = 16;
std::string prompt_p;
long g_last_status = 0;
// Whether an ELSE may come next; cli_execute updates it after each statement according to the stmt
// result.
bool g_else_ok = false;

// Whether a statement loop runs, for a stop from another thread.
std::mutex g_run_mutex;
std::condition_variable g_run_cv;
bool g_running = false;
// Atomic because the statement loop and cli_stopping read it without g_run_mutex. Nothing resets
// it, so after a stop every later cli_run returns at once.
std::atomic<bool> g_stopping{false};

// Copies at most size - 1 characters and terminates (names and lines are cut).
void copy_text(char* dst, size_t size, const char* src) {
  const size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

int symbol_cnt() { return static_cast<int>(symtab_p.size()); }

bool is_delim(char c, const char* set) { return c == 0 || c == '\n' || c == '\r' || std::strchr(set, c) != nullptr; }

void message(const char* text) { print("%s\n", text); }

// ---- tokens ----
int get_tok(parse* p, const char* set) {
  // pos rests on the delimiter that ended the previous token, so the next one starts at pos + 1;
  // pos 0 means the start of the line. In "FOR I,1,5" the tokens FOR, I, 1 and 5 leave pos at 3,
  // 5, 7 and 9. On ";" or the terminator pos stays put, so further calls keep returning 0 instead
  // of running past the end.
  const int old = p->pos;
  p->prev_pos = p->pos;
  p->tok[0] = 0;
  p->toklen = 0;
  const char* s = p->line;
  if (s[old] == ';' || s[old] == 0) {
    p->delim = 0;
    return 0;
  }
  int i = old == 0 ? 0 : old + 1;
  while (s[i] == ' ' || s[i] == '\t') ++i;
  if (s[i] == ';') {
    p->pos = static_cast<int16_t>(i);
    p->delim = 0;
    return 0;
  }
  // A delimiter straight away is an empty argument: pos moves onto it and toklen stays 0. In "FOR
  // I,,5" the start value thus takes its default and the next call reads 5.
  if (is_delim(s[i], set)) {
    p->pos = static_cast<int16_t>(i);
    p->delim = s[i];
    return 0;
  }
  int n = 0;
  bool quoted = false;
  while (s[i] != 0) {
    // Delimiters inside double quotes belong to the token, and a quote after a backslash does not
    // toggle the state. The quotes stay in the token because evaluate_string needs them to
    // recognise a literal.
    if (s[i] == '"' && (i == 0 || s[i - 1] != '\\')) quoted = !quoted;
    else if (!quoted && is_delim(s[i], set)) break;
    if (n < CLI_TOKEN_MAX) p->tok[n++] = s[i];
    ++i;
    // The token is full at 80 characters; the rest is skipped up to the next delimiter, so that it
    // is not taken for a further argument.
    if (n == CLI_TOKEN_MAX) {
      while (!is_delim(s[i], set)) ++i;  // the rest of an over-long token
      break;
    }
  }
  p->tok[n] = 0;
  p->toklen = static_cast<int16_t>(n);
  p->pos = static_cast<int16_t>(i);
  p->delim = s[i];
  return n;
}

void parse_init(parse* p, char* line) {
  std::memset(p, 0, sizeof *p);
  p->line = line;
}

// ---- names ----
bool same_char(char a, char b) { return (a | 0x20) == (b | 0x20); }

// Matches without regard to letter case, either the full name or an abbreviation of at least two
// characters: "HE" matches HELP, while "H" and "HELPS" do not.
bool is_matched(const char* typed, const char* name) {
  size_t i = 0;
  while (typed[i] && name[i] && same_char(typed[i], name[i])) ++i;
  if (typed[i] == 0 && name[i] == 0) return true;
  return typed[i] == 0 && i >= 2;
}

cli_symbol* look_for(const char* name, int kinds) {
  // kinds is a bit mask of symbol kinds. The shortest matching name wins, so a full match beats
  // names that merely begin with the typed text: with LOOP and LOOPS defined, "LOOP" finds LOOP.
  // The scan runs from the newest symbol and replaces only on a strictly shorter name, so of
  // equally long matches the newest wins.
  cli_symbol* best = nullptr;
  for (int k = symbol_cnt() - 1; k >= 0; --k) {
    cli_symbol* s = symtab_p[static_cast<size_t>(k)].get();
    if (!(s->kind & kinds) || !is_matched(name, s->name)) continue;
    if (!best || s->name_len < best->name_len) best = s;
  }
  return best;
}

bool valid_name(const char* name) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(name[0])) return false;
  for (const char* c = name + 1; *c; ++c)
    if (!alpha(*c) && !(*c >= '0' && *c <= '9') && *c != '_') return false;
  return true;
}

cli_symbol* insert_symbol(const char* name, int16_t kind) {
  // Refuses one entry early, so the table holds at most max_symbol_cnt - 1 symbols.
  if (symbol_cnt() >= max_symbol_cnt - 1) {
    print("Cannot insert \"%s\" in symbol table - table is full!\n", name);
    return nullptr;
  }
  if (!valid_name(name) || std::strlen(name) >= CLI_NAME_MAX) {
    print("Cannot insert \"%s\" in symbol table - invalid symbol name\n", name);
    return nullptr;
  }
  // The lookup accepts abbreviations, so a new name also clashes when it is the beginning of an
  // existing one of the same scope, whatever its kind. A symbol of a lower depth does not block: a
  // variable may be called HELP.
  const cli_symbol* other = look_for(name, CLI_INTEGER | CLI_FLOAT | CLI_STRING | CLI_COMMAND);
  if (other && other->depth >= macro_depth) {
    print("Cannot insert \"%s\" in symbol table - name clash within current scope\n", name);
    return nullptr;
  }
  std::unique_ptr<cli_symbol> s(new (std::nothrow) cli_symbol());
  if (!s) {
    print("Cannot insert \"%s\" in symbol table - no memory available\n", name);
    return nullptr;
  }
  std::snprintf(s->name, sizeof s->name, "%s", name);
  s->kind = kind;
  s->name_len = static_cast<int16_t>(std::strlen(s->name));
  s->depth = macro_depth;
  symtab_p.push_back(std::move(s));
  if (symbol_cnt() >= max_symbol_cnt - 10)
    print("Warning: Symbol table nearly full - (%ld of %ld entries)\n", static_cast<long>(symbol_cnt()),
          static_cast<long>(max_symbol_cnt));
  return symtab_p.back().get();
}

cli_symbol* variable_for(const char* name, int16_t kind) {
  // An abbreviation updates the existing variable: with an integer COUNT defined, "CO=5" sets
  // COUNT. Only symbols of the given kind are considered, so giving X a string after "X=1" goes on
  // to insert_symbol and fails there as a clash.
  if (cli_symbol* s = look_for(name, kind)) return s;
  return insert_symbol(name, kind);
}

int assign_integer(const char* name, int32_t v) {
  cli_symbol* s = variable_for(name, CLI_INTEGER);
  if (!s) return CLI_ERROR;
  s->value.i = v;
  return CLI_OK;
}

int assign_float(const char* name, double v) {
  cli_symbol* s = variable_for(name, CLI_FLOAT);
  if (!s) return CLI_ERROR;
  s->value.f = v;
  return CLI_OK;
}

int assign_string(const char* name, const char* v) {
  cli_symbol* s = variable_for(name, CLI_STRING);
  if (!s) return CLI_ERROR;
  std::snprintf(s->str, sizeof s->str, "%s", v);
  return CLI_OK;
}

// ---- numbers ----
uint32_t conv_int(const char* text, int base) {
  // A prefix overrides the base: "#" hexadecimal, "$" binary, "O" octal, "+" decimal. In base 16,
  // "10" is 16, "+10" is 10 and "$101" is 5. One character that is not a digit of the base makes
  // the whole text no number; values beyond 32 bits wrap.
  const char* p = text;
  switch (*p) {
    case '#': base = 16; ++p; break;
    case '$': base = 2; ++p; break;
    case 'O':
    case 'o': base = 8; ++p; break;
    case '+': base = 10; ++p; break;
    default:
      if (*p == 0) return CLI_NO_NUMBER;
  }
  static const char digits[] = "0123456789ABCDEF";
  uint32_t v = 0;
  for (; *p; ++p) {
    const char c = (*p >= 'a' && *p <= 'z') ? static_cast<char>(*p - 32) : *p;
    const char* d = std::strchr(digits, c);
    if (c == 0 || !d || d - digits >= base) return CLI_NO_NUMBER;
    v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d - digits);
  }
  return v;
}

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// First of `ops` outside double quotes, or null.
const char* first_operator(const char* text, const char* ops) {
  bool quoted = false;
  for (const char* p = text; *p; ++p) {
    if (*p == '"') quoted = !quoted;
    else if (!quoted && std::strchr(ops, *p)) return p;
  }
  return nullptr;
}

int32_t apply_int(char op, int32_t a, int32_t b) {
  // Arithmetic goes through unsigned because signed overflow is undefined; results wrap, so
  // 7FFFFFFF + 1 gives 80000000.
  const auto ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
  switch (op) {
    case '*': return static_cast<int32_t>(ua * ub);
    case '+': return static_cast<int32_t>(ua + ub);
    case '-': return static_cast<int32_t>(ua - ub);
    case '|': return a | b;
    case '&': return a & b;
    case '^': return a ^ b;
    case '/':
      // A zero divisor yields 0 here and the left operand for "%", so a typed expression cannot
      // trap. The -1 cases avoid dividing the smallest integer by -1, whose result does not fit.
      if (b == 0) return 0;
      if (b == -1) return static_cast<int32_t>(0u - ua);
      return a / b;
    case '%':
      if (b == 0) return a;
      if (b == -1) return 0;
      return a % b;
  }
  return 0;
}

constexpr const char* kIntOps = "*/+-|&^%";
constexpr const char* kFloatOps = "*/+-";

int int_operand(const char* text, int base, int32_t* out) {
  // Numbers come before variables: in base 16 the text "A" is ten even if a variable A exists.
  const uint32_t v = conv_int(text, base);
  if (v != CLI_NO_NUMBER) {
    *out = static_cast<int32_t>(v);
    return CLI_OK;
  }
  if (const cli_symbol* s = look_for(text, CLI_INTEGER)) {
    *out = s->value.i;
    return CLI_OK;
  }
  return CLI_ERROR;
}

bool float_number(const char* text, double* out) {
  if (*text == 0) return false;
  // The characters are checked first because strtod alone would also take forms such as "inf",
  // "nan" and "0x10". A signed exponent is accepted only after a decimal point, as in "1.0E-5".
  int dots = 0;
  bool seen_dot = false;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') continue;
    if (c == '.') {
      if (++dots > 1) return false;
      seen_dot = true;
      continue;
    }
    if (c == 'E' || c == 'e') continue;
    if (c == '+' || c == '-') {
      if (p == text) continue;
      if ((p[-1] == 'E' || p[-1] == 'e') && seen_dot) continue;
      return false;
    }
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text || *end != 0) return false;
  *out = v;
  return true;
}

// Splits `text` at `op` into left (copied) and right (blanks skipped).
std::string left_of(const char* text, const char* op) { return std::string(text, static_cast<size_t>(op - text)); }

}  // namespace

// ---- evaluators ----
int evaluate_integer(const char* text, int base, int32_t* out) {
  // There is no operator precedence: the text splits at its first operator and everything to the
  // right is evaluated first. "2*3+4" is 2*(3+4) = 14, and "9-2-3" is 9-(2-3) = 10. Parentheses
  // are needed to group to the left.
  if (!text || *text == 0) return CLI_ERROR;
  // A unary operator applies to the whole rest of the text: "-2+3" is -(2+3) = -5.
  if (*text == '-' || *text == '~' || *text == '!') {
    int32_t v = 0;
    if (evaluate_integer(text + 1, base, &v) != CLI_OK) return CLI_ERROR;
    if (*text == '-') *out = static_cast<int32_t>(0u - static_cast<uint32_t>(v));
    else if (*text == '~') *out = ~v;
    else *out = v == 0 ? 1 : 0;
    return CLI_OK;
  }
  // Must come before the search for an operator: "+10" is a decimal number, and splitting it at
  // "+" would leave an empty left operand and an error.
  if (int_operand(text, base, out) == CLI_OK) return CLI_OK;
  if (*text == '(') {
    // Counting depth finds the parenthesis that closes the first one, even when nested. For
    // "(2+3)*4" the inner text gives 5, the character after the parenthesis is "*", and the rest
    // gives 4, so the result is 20.
    int depth = 0;
    const char* close = nullptr;
    for (const char* p = text; *p; ++p) {
      if (*p == '(') ++depth;
      else if (*p == ')' && --depth == 0) {
        close = p;
        break;
      }
    }
    if (!close) return CLI_ERROR;
    const std::string inner(text + 1, static_cast<size_t>(close - text - 1));
    int32_t left = 0;
    if (evaluate_integer(inner.c_str(), base, &left) != CLI_OK) return CLI_ERROR;
    const char op = close[1];
    if (op == 0 || !std::strchr(kIntOps, op)) {
      *out = left;
      return CLI_OK;
    }
    int32_t right = 0;
    if (evaluate_integer(skip_blanks(close + 2), base, &right) != CLI_OK) return CLI_ERROR;
    *out = apply_int(op, left, right);
    return CLI_OK;
  }
  const char* op = first_operator(text, kIntOps);
  if (!op) return CLI_ERROR;
  int32_t left = 0, right = 0;
  if (int_operand(left_of(text, op).c_str(), base, &left) != CLI_OK) return CLI_ERROR;
  if (evaluate_integer(skip_blanks(op + 1), base, &right) != CLI_OK) return CLI_ERROR;
  *out = apply_int(*op, left, right);
  return CLI_OK;
}

int evaluate_float(const char* text, double* out) {
  if (!text || *text == 0) return CLI_ERROR;
  // Numbers are always decimal here, whatever the console's base. The same right-to-left grouping
  // as in evaluate_integer applies, without parentheses; integer variables are widened to double.
  if (float_number(text, out)) return CLI_OK;
  if (const cli_symbol* s = look_for(text, CLI_FLOAT | CLI_INTEGER)) {
    *out = s->kind == CLI_FLOAT ? s->value.f : static_cast<double>(s->value.i);
    return CLI_OK;
  }
  const char* op = first_operator(text, kFloatOps);
  if (!op) return CLI_ERROR;
  double left = 0, right = 0;
  const std::string l = left_of(text, op);
  if (l.empty() || evaluate_float(l.c_str(), &left) != CLI_OK) return CLI_ERROR;
  if (evaluate_float(skip_blanks(op + 1), &right) != CLI_OK) return CLI_ERROR;
  switch (*op) {
    case '*': *out = left * right; break;
    case '/': *out = left / right; break;
    case '+': *out = left + right; break;
    default: *out = left - right; break;
  }
  return CLI_OK;
}

int evaluate_string(const char* text, char* dst, int size) {
  if (!text || size < 1) return CLI_ERROR;
  // Concatenation splits at the first "+" outside quotes and recurses into both sides. Each side
  // is cut to size - 1 characters, and so is the joined result.
  if (const char* plus = first_operator(text, "+")) {
    std::vector<char> a(static_cast<size_t>(size)), b(static_cast<size_t>(size));
    if (evaluate_string(left_of(text, plus).c_str(), a.data(), size) != CLI_OK) return CLI_ERROR;
    if (evaluate_string(plus + 1, b.data(), size) != CLI_OK) return CLI_ERROR;
    std::snprintf(dst, static_cast<size_t>(size), "%s%s", a.data(), b.data());
    return CLI_OK;
  }
  if (*text != 0) {
    if (const cli_symbol* s = look_for(text, CLI_STRING)) {
      std::snprintf(dst, static_cast<size_t>(size), "%s", s->str);
      return CLI_OK;
    }
  }
  const size_t n = std::strlen(text);
  if (n < 2 || text[0] != '"' || text[n - 1] != '"') return CLI_ERROR;
  int k = 0;
  for (size_t i = 1; i + 1 < n && k < size - 1; ++i) {
    // A backslash and quote become one quote. The check on i + 2 keeps the closing quote from
    // being consumed as an escaped one.
    if (text[i] == '\\' && text[i + 1] == '"' && i + 2 < n) {
      dst[k++] = '"';
      ++i;
    } else {
      dst[k++] = text[i];
    }
  }
  dst[k] = 0;
  return CLI_OK;
}

namespace {
int comparison_side(const std::string& text, int32_t* out) {
  // Integers are tried first; a floating-point side is then truncated toward zero, so "1.5>1"
  // compares 1 with 1 and is false.
  if (evaluate_integer(text.c_str(), number_base, out) == CLI_OK) return CLI_OK;
  double d = 0;
  if (evaluate_float(text.c_str(), &d) != CLI_OK) return CLI_ERROR;
  // Converting a double outside the int range is undefined. The lower bound lies one below the
  // smallest int because -2147483648.5 still truncates into range; the negated form also rejects
  // NaN.
  if (!(d > -2147483649.0 && d < 2147483648.0)) return CLI_ERROR;  // no int of it
  *out = static_cast<int32_t>(d);
  return CLI_OK;
}
}  // namespace

int evaluate_comparison(const char* text, int* truth) {
  if (!text) return CLI_ERROR;
  const char* op = std::strpbrk(text, "><=!");
  int32_t left = 0, right = 0;
  // Without a comparison operator, a nonzero value is true.
  if (!op) {
    if (comparison_side(text, &left) != CLI_OK) return CLI_ERROR;
    *truth = left != 0;
    return CLI_OK;
  }
  // Takes a second operator character if one follows: "A>=5" gives ">=" with "5" on the right,
  // "A>-1" gives ">" with "-1". Combinations not listed below, such as a single "=", are errors.
  std::string o(1, *op);
  if (op[1] && std::strchr("<=>", op[1])) o.push_back(op[1]);
  const char* rhs = op + o.size();
  if (comparison_side(left_of(text, op), &left) != CLI_OK) return CLI_ERROR;
  if (comparison_side(rhs, &right) != CLI_OK) return CLI_ERROR;
  if (o == "==") *truth = left == right;
  else if (o == "=>" || o == ">=") *truth = left >= right;
  else if (o == "=<" || o == "<=") *truth = left <= right;
  else if (o == ">") *truth = left > right;
  else if (o == "<") *truth = left < right;
  else if (o == "<>" || o == "!=") *truth = left != right;
  else return CLI_ERROR;
  return CLI_OK;
}

// ---- argument readers ----
int cget_integer(parse* p, int def, int* out) {
  get_tok(p, delim_set);
  if (p->toklen == 0) {
    *out = def;
    return CLI_OK;
  }
  int32_t v = 0;
  if (evaluate_integer(p->tok, number_base, &v) == CLI_OK) {
    *out = v;
    return CLI_OK;
  }
  *out = def;
  // Steps back before the unreadable token, so a handler can read the same argument again, for
  // example with cget_string.
  p->pos = p->prev_pos;
  return CLI_ERROR;
}

int cget_string(parse* p, const char* def, char* dst, int size) {
  if (size < 1) return CLI_ERROR;
  get_tok(p, delim_set);
  if (p->toklen == 0) {
    std::snprintf(dst, static_cast<size_t>(size), "%s", def ? def : "");
    return CLI_OK;
  }
  // Unlike cget_integer, a failure here does not push the token back; the next read continues with
  // the following argument.
  if (evaluate_string(p->tok, dst, size) == CLI_OK) return CLI_OK;
  std::snprintf(dst, static_cast<size_t>(size), "%s", def ? def : "");
  return CLI_ERROR;
}

void print(const char* fmt, ...) {
  char buf[CLI_PRINT_MAX];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);  // cut at 127 characters
  va_end(ap);
  io_write(buf);
}

namespace {

// ---- HELP and the control statements ----
long do_help(parse* p, char* result_name) {
  get_tok(p, delim_set);
  long status = CLI_OK;
  if (p->toklen == 0) {
    print("The following commands and macros are defined:\n\n");
    for (const auto& s : symtab_p)
      if (s->kind == CLI_COMMAND) print("%-12s - %s\n", s->name, s->help.c_str());
    print("\n");
  } else {
    const cli_symbol* s = look_for(p->tok, CLI_COMMAND);
    if (!s) {
      message("unrecognised command or macro");
      return CLI_ERROR;
    }
    print("%-12s - %s\n", s->name, s->help.c_str());
  }
  // result_name is set when HELP is the right side of an assignment: "X=HELP" prints the list and
  // makes X an empty string.
  if (result_name && *result_name) status = assign_string(result_name, "") == CLI_OK ? CLI_OK : CLI_ERROR;
  return status;
}

long do_define(parse* p) {
  get_tok(p, delim_set);
  if (p->toklen == 0) {
    message("macro name expected");
    return CLI_ERROR;
  }
  return CLI_OK;  // nothing is stored
}

// IF and WHILE: the truth of their comparison, or an error status.
long read_comparison(parse* p, int* truth) {
  // The comparison is a single token, so it has to be written without blanks or commas outside
  // quotes: "IF A>5".
  get_tok(p, delim_set);
  if (p->toklen == 0) {
    message("comparison expression expected");
    return CLI_ERROR;
  }
  if (evaluate_comparison(p->tok, truth) != CLI_OK) {
    message("illegal comparison");
    return CLI_ERROR;
  }
  return CLI_OK;
}

long do_for(parse* p) {
  get_tok(p, delim_set);
  if (p->toklen == 0) {
    message("for loop variable name expected");
    return CLI_ERROR;
  }
  // Copied because the cget_integer calls below overwrite p->tok.
  char name[CLI_NAME_MAX];
  copy_text(name, sizeof name, p->tok);
  // Assigned first, so that a name that cannot be an integer variable is reported before the
  // bounds are read. When a later argument is invalid, the variable stays at 0.
  if (assign_integer(name, 0) != CLI_OK) {
    message("expected integer loop variable name");
    return CLI_ERROR;
  }
  int start = 1, end = 1, step = 1;
  if (cget_integer(p, 1, &start) != CLI_OK) {
    message("invalid loop start value");
    return CLI_ERROR;
  }
  if (cget_integer(p, 1, &end) != CLI_OK) {
    message("invalid loop end value");
    return CLI_ERROR;
  }
  // The step has to lead from start towards end; since it defaults to 1, counting down needs an
  // explicit negative step. With equal bounds any step but 0 is accepted.
  if (cget_integer(p, 1, &step) != CLI_OK || step == 0 || (start < end && step < 0) || (start > end && step > 0)) {
    message("invalid or inconsistent loop step value");
    return CLI_ERROR;
  }
  // The statement has no body: the variable ends holding the last value the
  // sequence takes (start + k * step not passing end, within 32 bits).
  const int64_t span = static_cast<int64_t>(end) - start;
  const int64_t last = start + (span / step) * static_cast<int64_t>(step);
  return assign_integer(name, static_cast<int32_t>(last)) == CLI_OK ? CLI_OK : CLI_ERROR;
}

// A command line: the first argument word names the command.
long run_command_line(char* line, char* result_name, bool* found) {
  // Tokenizes the line afresh from its start, so the handler gets a tokenizer standing just after
  // the command word. found tells an unknown command from a handler that returned an error.
  parse p;
  parse_init(&p, line);
  get_tok(&p, delim_set);
  const cli_symbol* s = p.toklen ? look_for(p.tok, CLI_COMMAND) : nullptr;
  *found = s != nullptr;
  if (!s) return CLI_ERROR;
  return s->value.handler(&p, result_name);
}

long do_assignment(char* name, const char* source_text) {
  // A writable copy of the rest of the line, cut at 80 characters, since run_command_line needs a
  // char*.
  char source[CLI_TOKEN_MAX + 1];
  std::snprintf(source, sizeof source, "%s", skip_blanks(source_text));
  int32_t iv = 0;
  double fv = 0;
  char sv[CLI_NAME_MAX];
  long status;
  // The order decides the variable's kind. In base 16, "X=10" stores the integer 16, "X=1.5" a
  // float and "X=1E-5" the integer 1E - 5 = 25. A text no evaluator accepts is run as a command
  // that receives the variable's name and has to store the result itself.
  if (evaluate_integer(source, number_base, &iv) == CLI_OK) {
    status = assign_integer(name, iv);
  } else if (evaluate_float(source, &fv) == CLI_OK) {
    status = assign_float(name, fv);
  } else if (evaluate_string(source, sv, sizeof sv) == CLI_OK) {
    status = assign_string(name, sv);
  } else {
    bool found = false;
    status = run_command_line(source, name, &found);
    if (!found) {
      message("Unrecognised assignment statement");
      return CLI_ERROR;
    }
  }
  if (status != CLI_OK) print("Assignment of \"%s\" failed\n", name);
  return status;
}

// Tells cli_execute how to treat g_else_ok. if_ok means that the comparison could be evaluated,
// not that it was true.
enum class stmt { exit_loop, empty, other, if_ok, if_failed };

stmt execute(char* line) {
  parse p;
  parse_init(&p, line);
  get_tok(&p, cmd_delim);
  if (p.toklen == 0) return stmt::empty;
  char word[CLI_TOKEN_MAX + 1];
  std::snprintf(word, sizeof word, "%s", p.tok);
  // Tested before the assignment, so "EXIT=1" and even "EX=1" leave the console. The other control
  // words are tested after it, so "IF=5" sets a variable IF. They also accept abbreviations and
  // take precedence over registered commands.
  if (is_matched(word, "EXIT")) return stmt::exit_loop;
  // Assignment: the word followed, after blanks, by "=".
  const char* after = skip_blanks(line + p.pos);
  // For "X=5" pos already stands on the "="; for "X = 5" it stands on the blank, which is skipped.
  if (*after == '=') {
    char name[CLI_NAME_MAX];
    copy_text(name, sizeof name, word);
    g_last_status = do_assignment(name, after + 1);
    return stmt::other;
  }
  if (is_matched(word, "DEFINE")) {
    g_last_status = do_define(&p);
    return stmt::other;
  }
  if (is_matched(word, "IF")) {
    int truth = 0;
    g_last_status = read_comparison(&p, &truth);
    return g_last_status == CLI_OK ? stmt::if_ok : stmt::if_failed;
  }
  if (is_matched(word, "ELSE")) {
    if (!g_else_ok) {
      message("ELSE not allowed without IF");
      g_last_status = CLI_ERROR;
    } else {
      g_last_status = CLI_OK;
    }
    return stmt::other;
  }
  if (is_matched(word, "WHILE")) {
    // A true comparison is evaluated once: the statement has no body, so
    // nothing could ever make it false.
    int truth = 0;
    g_last_status = read_comparison(&p, &truth);
    return stmt::other;
  }
  if (is_matched(word, "FOR")) {
    g_last_status = do_for(&p);
    return stmt::other;
  }
  bool found = false;
  // An empty name tells the handler that no variable awaits its result.
  char empty[1] = {0};
  g_last_status = run_command_line(line, empty, &found);
  if (!found) message("Unrecognised command statement");
  return stmt::other;
}

int command_loop() {
  char line[CLI_LINE_ASK + 1];
  while (!g_stopping) {
    const int n = io_read(prompt_p.c_str(), line, CLI_LINE_ASK);
    if (n < 0) break;  // end of input, or the program is stopping
    if (cli_execute(line) == 1) break;
  }
  return 1;
}

void cli_setup() {}

}  // namespace

int cli_execute(const char* text) {
  char line[CLI_LINE_ASK + 1];
  // The tokenizer needs writable text. Cutting at 255 characters also keeps every position within
  // parse's 16-bit fields.
  copy_text(line, sizeof line, text);
  const stmt s = execute(line);
  switch (s) {
    case stmt::exit_loop: return 1;
    // Empty lines and failed IFs leave g_else_ok as it was, so a blank line may stand between IF
    // and ELSE; any other statement withdraws the permission.
    case stmt::empty: break;
    case stmt::if_ok: g_else_ok = true; break;
    case stmt::if_failed: break;
    case stmt::other: g_else_ok = false; break;
  }
  return 0;
}

long cli_last_status() { return g_last_status; }

bool cli_get_integer(const char* name, int32_t* out) {
  // Compares the exact name including case, unlike look_for, so abbreviations are not found.
  for (const auto& s : symtab_p)
    if (s->kind == CLI_INTEGER && std::strcmp(s->name, name) == 0) {
      *out = s->value.i;
      return true;
    }
  return false;
}

bool cli_get_string(const char* name, char* dst, int size) {
  for (const auto& s : symtab_p)
    if (s->kind == CLI_STRING && std::strcmp(s->name, name) == 0) {
      std::snprintf(dst, static_cast<size_t>(size), "%s", s->str);
      return true;
    }
  return false;
}

int cli_symbol_count() { return symbol_cnt(); }

int cli_init(void (*setup)(), int size, int base) {
  macro_depth = 0;
  number_base = static_cast<int16_t>(base);
  symtab_p.clear();
  // Must be set before the first registration, because insert_symbol checks against it.
  // TesttoolInit's 1000 gives 1100: at most 1099 symbols, with warnings from the 1090th on.
  max_symbol_cnt = size + CLI_EXTRA_SYMBOLS;
  symtab_p.reserve(static_cast<size_t>(max_symbol_cnt));
  g_else_ok = false;
  g_last_status = 0;
  register_command("HELP", do_help, "<commandname> Displays help string for named commands and macros");
  if (setup) setup();
  // Raised only after HELP and setup, which places their symbols at depth 0 and all later ones in
  // a scope that may hide them.
  macro_depth = 1;
  return macro_depth;
}

int register_command(const char* name, cli_handler_t handler, const char* help) {
  // Abbreviations count here too, so order matters: LOG is refused once LOGIN is registered, while
  // LOGIN after LOG is accepted. Depth plays no part in this check.
  if (look_for(name, CLI_COMMAND)) {
    print("Name clash when registering command \"%s\"\n", name);
    return 1;
  }
  cli_symbol* s = insert_symbol(name, CLI_COMMAND);
  if (!s) return 1;
  s->value.handler = handler;
  s->help = help ? help : "";
  return 0;
}

int cli_run(const char* prompt, const char* /*unused*/) {
  prompt_p = prompt ? prompt : "";
  {
    // Testing the stop flag and setting g_running under one lock closes the gap with TesttoolStop:
    // either the stop is seen here, or TesttoolStop sees a running loop and waits for it.
    std::lock_guard<std::mutex> lk(g_run_mutex);
    if (g_stopping) return 1;
    g_running = true;
  }
  // Runs without the mutex, which TesttoolStop needs while the loop is active.
  command_loop();
  {
    std::lock_guard<std::mutex> lk(g_run_mutex);
    g_running = false;
  }
  g_run_cv.notify_all();
  return 1;
}

bool cli_stopping() { return g_stopping; }

int TesttoolInit() {
  cli_init(cli_setup, 1000, 16);
  return 0;
}

int TesttoolRun() {
  cli_history_clear();
  cli_run("imx > ", "fff.ttm");
  return 0;
}

bool TesttoolStop(int wait_ms) {
  {
    std::lock_guard<std::mutex> lk(g_run_mutex);
    g_stopping = true;
  }
  // Comes after the flag is set and outside the lock: a loop waiting for input gets -1 and ends,
  // then needs the mutex to clear g_running. A handler in progress is not interrupted; it has to
  // poll cli_stopping itself.
  cli_io_stop();
  std::unique_lock<std::mutex> lk(g_run_mutex);
  // The predicate covers a loop that never ran or has already ended, as well as spurious wakeups.
  // On timeout the result is false if the loop is still running.
  return g_run_cv.wait_for(lk, std::chrono::milliseconds(wait_ms), [] { return !g_running; });
}
