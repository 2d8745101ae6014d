// Line-oriented client for the radio's telnet console: prompt-driven login,
// command lines, answers collected until a text arrives or a time passes.
// No option negotiation: plain bytes over TCP port 23.
#pragma once

#include <cstdint>
#include <string>

constexpr int TELNET_PORT = 23;
constexpr int TELNET_LOGIN_BUF = 2048;     // login dialogue collector
constexpr int TELNET_QUIET_MS = 30;        // silence that ends one console burst
constexpr int TELNET_LOGIN_BOUND_MS = 10000;
constexpr int TELNET_LOGIN_PROMPTS = 3;    // the third "login:" means refused
constexpr int TELNET_STATE_REPLY_MS = 1000;

enum telnet_state_t : int32_t {
  TELNET_STOPPED = 0,
  TELNET_LOGIN_PROMPT = 1,
  TELNET_PASSWORD_PROMPT = 2,
  TELNET_LOGGED_IN = 3,
};

struct telnet_t {
  int32_t state = TELNET_STOPPED;
  int32_t socket = 0;  // 0 while closed
  std::string address, user, password;
};

// Bound of one whole login dialogue; tests shorten it.
extern int g_telnet_login_bound_ms;

// Null when the login fails.
telnet_t* telnet_connect(const char* address, const char* user, const char* password);
int telnet_transmit(telnet_t* h, const char* text, int length);
int telnet_request(telnet_t* h, char* buffer, int size, const char* pattern, int timeout_ms);
int telnet_state(telnet_t* h);
int telnet_stop(telnet_t* h);
void telnet_term(telnet_t*& h);
// Sends `text`, adding "\n" when it does not end with one.
int tcp_transmit(int socket, const char* text, int length);
