// Serial ports: raw, polled access to the board's UARTs ("/dev/ttymxc%d") and
// USB serial adapters. No queue and no thread: callers wait with
// UART_isHaveChar_ms and read what is buffered.
//
// Device paths are unit paths: "/dev/ttymxc2" opens UNIT_ROOT/dev/ttymxc2.
#pragma once

#include <termios.h>

#include <cstdint>

// Speed table A of the control protocol's serial codes (code 0..7 -> bit/s).
constexpr int UART_SPEED_CODES_A = 8;
constexpr int UART_SPEED_TABLE_A[UART_SPEED_CODES_A] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// The opening record. The codes are the ones the serial configuration
// records hold, copied across unchanged.
struct uart_params_t {
  int32_t index;         // UART index 0..9 (in-use table entry)
  char device[32];       // device path, NUL-terminated
  int32_t speed;         // bit/s; values outside the speed table open at 9600
  int32_t data_bits;     // 7: seven data bits; anything else: eight
  int32_t parity;        // 0 none, 1 odd, 2 even, 3 mark, 4 space; others: none
  int32_t stop_bits;     // 2: two stop bits; anything else: one
  int32_t flow_control;  // 1: RTS/CTS; anything else: none
};
static_assert(sizeof(uart_params_t) == 56);

// The object behind the opaque handle of the operations below.
struct uart_handle_t {
  int32_t index;           // uart_params_t index (0 for Uart_Open)
  int32_t fd;              // open descriptor
  int32_t parity;          // parity code it was opened with (0 for Uart_Open)
  struct termios settings;  // attributes last applied
};

constexpr int UART_COUNT = 10;
// In-use flags per UART index; set by Uart_Open_Params and set_console_uart,
// cleared by UART_Close. The layer itself never reads them.
extern int32_t uart_state[UART_COUNT];

// Opens path read-write (no controlling terminal), raw 8N1 at speed, RTS/CTS
// when flow is 1. Null when the device cannot be opened.
void* Uart_Open(const char* path, int speed, int flow);
// Opens p->device with the framing of the record and marks its index in use.
void* Uart_Open_Params(const uart_params_t* p);
// Raw 8N1 at a new speed without flow control; the result of applying it.
int Uart_set_speed(void* handle, int speed);
void UART_Close(void* handle);
// Waits up to 1 ms for input: 1 ready, 0 time-out, -1 error.
int UART_isHaveChar(void* handle);
// The same with a wait of ms milliseconds (-1 means 1 ms; other negatives fail).
int UART_isHaveChar_ms(void* handle, int ms);
// One byte 0..255; 255 when nothing was read. Not for two threads at once.
int UART_readChar(void* handle);
// One read of up to size bytes: the count, 0 when nothing is buffered, -1 on error.
int UART_readBuf(void* handle, unsigned char* buf, int size);
// One write: the count written or -1.
int UART_writeBuf(void* handle, const unsigned char* data, int len);
void set_console_uart(int index);

// The speed the table maps a bit rate to (a termios B constant).
speed_t uart_speed_code(int speed);
