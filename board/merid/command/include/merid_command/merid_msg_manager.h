// The JSON command server of the Merid editions: one JSON object per UDP
// datagram on port 8899, one answer datagram back to the sender. The commands
// run on the server's thread through the facade (merid_commands.cpp).
#pragma once

#include <jansson.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "merid/merid_neighbours.h"

class MeridManager;
class MeridImp;

constexpr int MERID_CMD_PORT = 8899;
constexpr int MERID_CMD_BUFFER = 8192;  // largest datagram and answer (plus a NUL)
constexpr int MERID_CMD_WAIT_MS = 100;  // readiness wait: bounds the stop while idle
constexpr int MERID_CMD_RETRY_MS = 50;  // pause after a failed socket creation
constexpr int MERID_CMD_ID_MAX = 157;
constexpr int MERID_ACK_OK = 0xBB;
constexpr int MERID_ACK_FAIL = 0xCC;

class MeridCommandServer final : public MeridMsgManager {
 public:
  explicit MeridCommandServer(void* manager);
  ~MeridCommandServer() override;
  MeridCommandServer(const MeridCommandServer&) = delete;
  MeridCommandServer& operator=(const MeridCommandServer&) = delete;

  int start() override;
  void stop() override;
  void waitingMessages();
  static int createAcknowlegeMsg(json_t** out, int status, int id);

  MeridManager* owner = nullptr;
  std::thread worker;
  std::atomic<int32_t> running{0};
  int32_t socket = 0;
};

int decodeHeaderFromJson(json_t* request, int& id, int& len);
int encodeJsonToBuffer(json_t* answer, unsigned char* buf, int size, int& len);

// Runs command `id` with the request's "data"; the answer object, or null for
// an id without a command. `manager` may be null (the facade then is too).
json_t* merid_run_command(MeridManager* manager, MeridImp* imp, int id, json_t* request);

// The factory the component list uses.
MeridMsgManager* merid_new_msg_manager(MeridManager* manager);
