// The command server's thread: receive, decode, dispatch, answer.
#include "merid_command/merid_msg_manager.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "merid/merid_manager.h"
#include "merid_command_build.h"
#include "os_thread.h"
#include "socket_layer.h"
#include "systemlog.h"

MeridCommandServer::MeridCommandServer(void* manager) : owner(static_cast<MeridManager*>(manager)) {}

MeridCommandServer::~MeridCommandServer() { stop(); }

int MeridCommandServer::start() {
  running.store(1);
  socket = 0;
  worker = OS_StartThread("merid_cmd", [this] {
    try {
      waitingMessages();
    } catch (...) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d server ended by an exception\n\r", "waitingMessages", __LINE__);
    }
  });
  return 0;
}

void MeridCommandServer::stop() {
  running.store(0);
  if (worker.joinable()) worker.join();
}

int MeridCommandServer::createAcknowlegeMsg(json_t** out, int status, int id) {
  if (!out) {
    std::printf("%s.%d Invalid JSON object pointer\n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Invalid JSON object pointer\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  *out = json_pack("{s:i,s:i,s:[i,i,i]}", "id", id, "len", 3, "data", status, id, 0);
  if (!*out) {
    std::printf("%s.%d Failed to create JSON object\n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Failed to create JSON object\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  return 0;
}

int decodeHeaderFromJson(json_t* request, int& id, int& len) {
  int i = 0, l = 0;
  if (request && json_is_object(request) && json_object_size(request) > 0 &&
      json_unpack(request, "{s:i,s:i}", "id", &i, "len", &l) == 0) {
    id = i;
    len = l;
    return 0;
  }
  std::fprintf(stderr, "%s.%d decode header failed\n", __FUNCTION__, __LINE__);
  systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d decode header failed\n", __FUNCTION__, __LINE__);
  return -1;
}

int encodeJsonToBuffer(json_t* answer, unsigned char* buf, int size, int& len) {
  char* text = answer ? json_dumps(answer, JSON_COMPACT | JSON_PRESERVE_ORDER) : nullptr;
  if (!text) {
    std::printf("%s.%d\n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d encode header failed\n", __FUNCTION__, __LINE__);
    return -1;
  }
  std::unique_ptr<char, decltype(&std::free)> hold(text, &std::free);
  const size_t n = std::strlen(text);
  if (n >= static_cast<size_t>(size)) {
    std::printf("%s.%d json_len(%d) ,buffer_len(%d)\n\r", __FUNCTION__, __LINE__, static_cast<int>(n), size);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d json_len(%d) ,buffer_len(%d)\n\r", __FUNCTION__, __LINE__,
                    static_cast<int>(n), size);
    return -1;
  }
  std::memcpy(buf, text, n + 1);
  len = static_cast<int>(n);
  return 0;
}

namespace {

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

struct JsonRef {
  json_t* p = nullptr;
  void reset(json_t* n = nullptr) {
    if (p) json_decref(p);
    p = n;
  }
  ~JsonRef() { reset(); }
};

}  // namespace

void MeridCommandServer::waitingMessages() {
  std::unique_ptr<unsigned char[]> rx(new unsigned char[MERID_CMD_BUFFER + 1]);
  std::unique_ptr<unsigned char[]> tx(new unsigned char[MERID_CMD_BUFFER + 1]);
  MeridImp* imp = owner ? owner->m_imp : nullptr;
  const uint32_t bind_addr = Socket_Str2Addr(MERID_CMD_BIND_ADDRESS);
  JsonRef request, answer;
  while (running.load() == 1) {
    request.reset();
    answer.reset();
    if (socket == 0) {
      const int s = Socket_UDPServer(MERID_CMD_PORT, bind_addr);
      if (s <= 0) {
        std::fprintf(stderr, "%s.%d socket is null\n", __FUNCTION__, __LINE__);
        systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d socket is null\n", __FUNCTION__, __LINE__);
      } else {
        socket = s;
      }
      sleep_ms(MERID_CMD_RETRY_MS);
      continue;
    }
    if (Socket_IsRxPacketMS(socket, MERID_CMD_WAIT_MS) <= 0) continue;
    uint32_t addr = 0;
    int port = 0;
    const int n = Socket_ReceiveFrom(socket, rx.get(), MERID_CMD_BUFFER, &addr, &port);
    if (n < 0) continue;
    rx[static_cast<size_t>(n)] = 0;
    // Requests may carry passwords: lines show the size and the id, never the text.
    json_error_t err;
    request.reset(json_loadb(reinterpret_cast<const char*>(rx.get()), static_cast<size_t>(n), 0, &err));
    int id = 0, len = 0;
    if (decodeHeaderFromJson(request.p, id, len) != 0) {
      std::printf("%s.%d buffer[%d bytes]\n\r", __FUNCTION__, __LINE__, n);
      continue;
    }
    answer.reset(merid_run_command(owner, imp, id, request.p));
    int out_len = 0;
    if (encodeJsonToBuffer(answer.p, tx.get(), MERID_CMD_BUFFER, out_len) == 0) {
      Socket_SendTo(socket, tx.get(), out_len, addr, port);
    } else {
      systemlog_print(SYSTEMLOG_MERID_DEBUG, "%s.%d [id %d, %d bytes]\n\r", __FUNCTION__, __LINE__, id, n);
      std::printf("%s.%d [id %d, %d bytes]\n\r", __FUNCTION__, __LINE__, id, n);
    }
  }
  if (socket != 0) Socket_Close(socket);
  socket = 0;
}

MeridMsgManager* merid_new_msg_manager(MeridManager* manager) { return new MeridCommandServer(manager); }
