// The test console's command language: a symbol table of commands and
// variables, one statement per line, numbers in hexadecimal unless prefixed.
// One interpreter per process; all state is process-wide.
//
// Calling order: TesttoolInit, any number of register_command, TesttoolRun.
#pragma once

#include <cstdint>

// Tokenizer state of one statement; a handler receives it positioned after
// its command word.
struct parse {
  char* line;      // the statement (not owned)
  int16_t pos;     // index of the character that ended the last token
  int16_t prev_pos;  // pos before the last token (to push a token back)
  int16_t toklen;  // length of the last token, 0 when there was none
  char delim;      // delimiter that ended the last token, 0 at the end
  char tok[81];    // the last token, at most 80 characters
};

// handler(tokenizer, result variable name or "") -> status, 0 success.
using cli_handler_t = long (*)(parse* p, char* result_name);

// Symbol kinds.
enum : int16_t { CLI_INTEGER = 1, CLI_FLOAT = 2, CLI_STRING = 4, CLI_COMMAND = 8 };

constexpr int CLI_OK = 0;
constexpr int CLI_ERROR = 1;
constexpr int CLI_NAME_MAX = 80;      // name and string buffers (79 characters)
constexpr int CLI_TOKEN_MAX = 80;     // longest token
constexpr int CLI_PRINT_MAX = 128;    // one print message with its terminator
constexpr int CLI_LINE_ASK = 255;     // characters asked of the line reader
constexpr int CLI_EXTRA_SYMBOLS = 100;  // capacity beyond cli_init's size
// Marker of "no number" (so a literal of exactly this pattern reads as none).
constexpr uint32_t CLI_NO_NUMBER = 0x98738216u;

// Builds the table (size + 100 entries) and HELP; calls setup when given.
int cli_init(void (*setup)(), int size, int base);
// 0, or 1 when the name clashes or the table refuses it.
int register_command(const char* name, cli_handler_t handler, const char* help);
// Runs the statement loop with the prompt until EXIT or end of input; 1.
int cli_run(const char* prompt, const char* unused);
// Next argument as an integer expression (default when absent or unreadable).
int cget_integer(parse* p, int def, int* out);
// Next argument as a string expression, at most size - 1 characters.
int cget_string(parse* p, const char* def, char* dst, int size);
// One console message of at most 127 characters (longer ones are cut).
void print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

int TesttoolInit();
int TesttoolRun();

// Stops a running console from another thread: the line reader returns, the
// statement loop ends after the statement in progress. Waits up to wait_ms
// for the loop to end; true when it is not running (any more).
bool TesttoolStop(int wait_ms);
// Whether a long-running command should give up (the console is stopping).
bool cli_stopping();

// ---- for tests and the fuzz target ----
// Runs one statement as the statement loop would; 1 when it was EXIT.
int cli_execute(const char* line);
// The status of the last statement run.
long cli_last_status();
// Value of a variable (exact name) for checks: false when absent or of
// another kind.
bool cli_get_integer(const char* name, int32_t* out);
bool cli_get_string(const char* name, char* dst, int size);
int cli_symbol_count();
// Evaluators (0 on success).
int evaluate_integer(const char* text, int base, int32_t* out);
int evaluate_float(const char* text, double* out);
int evaluate_string(const char* text, char* dst, int size);
int evaluate_comparison(const char* text, int* truth);
