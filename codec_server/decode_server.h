// The decode server: serves decode requests on the message queues named by a
// port ("33333") and port + 1 ("33334"), one worker per channel.
#pragma once

#include <atomic>
#include <memory>

#include "phsyq/phsyq.h"

// Run flag of the serving loop.
extern std::atomic<int> g_active;

// Removes and creates the request and answer queues, then serves requests
// until g_active is cleared; removes the request queue's name at the end.
void decode_server(int port);

// Worker of one accepted channel: runs the decoding side until it ends, then
// removes the channel from the active set.
void handle_request(std::shared_ptr<phsyq_params_net_msg_t> request);

// Channels being served now (for diagnostics).
bool decode_server_channel_active(int channel);

// How long an answer waits for room in a full answer queue before it is dropped.
constexpr int DECODE_SERVER_ANSWER_WAIT_MS = 1000;
