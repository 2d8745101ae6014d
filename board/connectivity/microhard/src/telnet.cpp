#include "microhard/telnet.h"

#include <cstring>
#include <vector>

#include "oslite.h"
#include "socket_layer.h"
#include "systemlog.h"

int g_telnet_login_bound_ms = TELNET_LOGIN_BOUND_MS;

static int64_t now_ms() { return (int64_t)(OS_GetMHClock() / 1000u); }

int tcp_transmit(int socket, const char* text, int length) {
  if (length > 0 && text[length - 1] == '\n') return Socket_Send(socket, text, length);
  std::string line(text, (size_t)(length > 0 ? length : 0));
  line.push_back('\n');
  return Socket_Send(socket, line.data(), (int)line.size());
}

namespace {

void close_socket(int& s) {
  if (s > 0) Socket_Close(s);
  s = 0;
}

// The login dialogue; the logged-in socket, or 0.
int telnet_login(const std::string& address, const std::string& user, const std::string& password) {
  int s = Socket_TCPClient(address.c_str(), TELNET_PORT);
  if (s <= 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Connected fail\n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  std::vector<char> buf(TELNET_LOGIN_BUF, 0);
  int count = 0;
  int prompts = 0;
  const int64_t start = now_ms();
  for (;;) {
    if (now_ms() - start > g_telnet_login_bound_ms) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d login timeout ofs(%d)\n\r", __FUNCTION__, __LINE__, count);
      close_socket(s);
      return 0;
    }
    int w = Socket_IsRxPacketMS(s, TELNET_QUIET_MS);
    if (w < 0) {
      close_socket(s);
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d tcp_request failed\n\r", __FUNCTION__, __LINE__);
      return 0;
    }
    if (w > 0) {
      int r = Socket_Recv(s, buf.data() + count, TELNET_LOGIN_BUF - 1 - count);
      if (r <= 0 || count + r >= TELNET_LOGIN_BUF - 1) {
        close_socket(s);
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d tcp_request failed\n\r", __FUNCTION__, __LINE__);
        return 0;
      }
      count += r;
      continue;
    }
    const char* text = buf.data();
    if (std::strstr(text, "login:")) {
      if (++prompts >= TELNET_LOGIN_PROMPTS) {
        close_socket(s);
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d login refused\n\r", __FUNCTION__, __LINE__);
        return 0;
      }
      tcp_transmit(s, user.c_str(), (int)user.size());
    } else if (std::strstr(text, "Password:")) {
      tcp_transmit(s, password.c_str(), (int)password.size());
    } else if (std::strstr(text, "UserDevice>")) {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d telnet login....\n\r", __FUNCTION__, __LINE__);
      return s;
    } else if (std::strstr(text, "Login incorrect")) {
      close_socket(s);
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d Login incorrect ret(%d),ofs(%d)  [%s]\n\r", __FUNCTION__, __LINE__,
                      0, count, text);
      return 0;
    } else {
      continue;
    }
    std::memset(buf.data(), 0, buf.size());
    count = 0;
  }
}

}  // namespace

telnet_t* telnet_connect(const char* address, const char* user, const char* password) {
  if (!address || !user || !password) return nullptr;
  int s = telnet_login(address, user, password);
  if (s <= 0) return nullptr;
  auto* h = new telnet_t;
  h->state = TELNET_LOGGED_IN;
  h->socket = s;
  h->address = address;
  h->user = user;
  h->password = password;
  return h;
}

int telnet_transmit(telnet_t* h, const char* text, int length) {
  if (!h) return -1;
  if (h->socket == 0) {
    h->socket = telnet_login(h->address, h->user, h->password);
    return -1;
  }
  int r = tcp_transmit(h->socket, text, length);
  if (r >= length) return r;
  close_socket(h->socket);
  h->socket = telnet_login(h->address, h->user, h->password);
  if (h->socket > 0) {
    r = tcp_transmit(h->socket, text, length);
    if (r >= length) return r;
  }
  systemlog_print(SYSTEMLOG_ERROR, "%s.%d txsize fail tx(%d) req(%d)\n\r", __FUNCTION__, __LINE__, r, length);
  return r;
}

int telnet_request(telnet_t* h, char* buffer, int size, const char* pattern, int timeout_ms) {
  if (!h || !buffer || size <= 0) return -1;
  std::memset(buffer, 0, (size_t)size);
  if (h->socket == 0) return -1;
  int count = 0;
  const int64_t start = now_ms();
  for (;;) {
    if (Socket_IsRxPacketMS(h->socket, timeout_ms) > 0) {
      int r = Socket_Recv(h->socket, buffer + count, size - 1 - count);
      if (r <= 0) {
        telnet_stop(h);
        return -3;
      }
      count += r;
      buffer[count] = 0;
      if (pattern && std::strstr(buffer, pattern)) return count;
      if (count >= size - 1) return -2;
    }
    if (now_ms() - start > timeout_ms) return count;
  }
}

int telnet_state(telnet_t* h) {
  if (!h) return 0;
  char answer[200] = {0};
  if (h->socket == 0 || tcp_transmit(h->socket, "\r\n", 2) <= 0 ||
      Socket_IsRxPacketMS(h->socket, TELNET_STATE_REPLY_MS) <= 0 ||
      Socket_Recv(h->socket, answer, (int)sizeof answer - 1) <= 0) {
    h->state = TELNET_STOPPED;
    return 0;
  }
  if (std::strstr(answer, ">")) return h->state = TELNET_LOGGED_IN;
  if (std::strstr(answer, "ogin:")) return h->state = TELNET_LOGIN_PROMPT;
  if (std::strstr(answer, "assword:")) return h->state = TELNET_PASSWORD_PROMPT;
  h->state = TELNET_STOPPED;
  return 4;
}

int telnet_stop(telnet_t* h) {
  if (!h) return -1;
  const int had = h->socket != 0 ? 0 : -1;
  close_socket(h->socket);
  h->state = TELNET_STOPPED;
  return had;
}

void telnet_term(telnet_t*& h) {
  if (!h) return;
  close_socket(h->socket);
  delete h;
  h = nullptr;
}
