// Input and output of the test console: byte reads from standard input,
// byte writes to standard output, the text writer (each "\n" becomes CR LF
// and a zero byte) and the line editor with insert/overwrite modes, cursor
// keys and a history of 20 lines. The terminal's mode is never changed.
#pragma once

constexpr int CLI_HISTORY_SLOTS = 20;
constexpr int CLI_HISTORY_WIDTH = 80;   // a slot holds at most 79 characters
constexpr int CLI_EDIT_MAX = 79;        // longest edited line
constexpr int CLI_WRITER_BUFFER = 200;  // one piece of writer output

// Writes len bytes to standard output; 0.
int loc_uart_write(const void* data, unsigned len);
// Reads len bytes from standard input: 0, or -1 at end of input or when the
// console is being stopped (the wait returns then).
int loc_uart_read(void* buf, unsigned len);
int io_write(const char* text);
int io_write_uart(const char* text);
// Writes the prompt and edits one line into buf (at least 80 bytes): the
// bytes of the line with its terminator, 0 when count < 1, -1 at end of input.
int io_read(const char* prompt, char* buf, int count);
int io_read_uart(const char* prompt, char* buf, int count);

// Empties the history and both of its indexes (the mode is kept).
void cli_history_clear();

// Makes the reader return -1 from now on (and wakes a waiting read).
void cli_io_stop();
// Tests: the descriptors read and written (0 and 1 by default); a new pair
// also clears the stop of cli_io_stop.
void cli_io_set_fds(int in_fd, int out_fd);
