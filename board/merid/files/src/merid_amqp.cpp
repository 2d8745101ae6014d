// Upload notices on librabbitmq.
#include "merid_files/merid_amqp.h"

#if __has_include(<rabbitmq-c/amqp.h>)
#include <rabbitmq-c/amqp.h>
#include <rabbitmq-c/tcp_socket.h>
#else
#include <amqp.h>
#include <amqp_tcp_socket.h>
#endif
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "systemlog.h"

// Announces finished uploads to an AMQP broker with blocking librabbitmq calls. A handle comes
// from rabbitmq_connect, serves any number of rabbitmq_send_video calls one after another, and
// ends in rabbitmq_disconnect, which frees it. All three work on the same channel, and no lock
// guards the handle, so one thread at a time may use it. The connection state is the only thing
// kept between calls, so each notice declares its exchange again before it is published.
struct merid_amqp_t {
  amqp_connection_state_t conn = nullptr;
};

namespace {

// Channel 0 is reserved by AMQP for the connection itself, so 1 is the lowest usable number.
constexpr amqp_channel_t kChannel = 1;
constexpr int kFrameMax = 131072;
// The command server waits for a batch it joins: a broker that does not
// answer may not hold it longer than this per attempt.
constexpr int kConnectTimeoutS = 10;
// The fixed JSON text takes 29 characters, which leaves 482 for the two escaped values together.
constexpr size_t kBodyMax = 511;
constexpr size_t kRoutingKeyMax = 127;

// Frees without a closing handshake, for failed set-ups. Destroying the connection also frees its
// socket, so callers never release the socket themselves; conn is null when librabbitmq could not
// allocate it.
void drop(merid_amqp_t* h) {
  if (h->conn) amqp_destroy_connection(h->conn);
  delete h;
}

}  // namespace

merid_amqp_t* rabbitmq_connect(const std::string& host, int port, const std::string& vhost, const std::string& user,
                               const std::string& password) {
  auto* h = new (std::nothrow) merid_amqp_t;
  if (!h) {
    std::fprintf(stderr, "%s.%d malloc failed\n", __FUNCTION__, __LINE__);
    return nullptr;
  }
  h->conn = amqp_new_connection();
  amqp_socket_t* sock = h->conn ? amqp_tcp_socket_new(h->conn) : nullptr;
  struct timeval tv;
  tv.tv_sec = kConnectTimeoutS;
  tv.tv_usec = 0;
  // A null sock covers both a failed connection object and a failed socket object.
  if (!sock || amqp_socket_open_noblock(sock, host.c_str(), port, &tv) != AMQP_STATUS_OK) {
    std::printf("%s.%d Failed to open socket \n\r", __FUNCTION__, __LINE__);
    drop(h);
    return nullptr;
  }
  // The handshake and every later reply are bounded too.
  amqp_set_handshake_timeout(h->conn, &tv);
  // Stays in force for the life of the connection, so it also bounds the exchange declaration and
  // the closing replies.
  amqp_set_rpc_timeout(h->conn, &tv);
  const std::string vh = vhost.empty() ? "/" : vhost;
  // The 0 after the frame size asks for no heartbeats: nothing here services them while a slow
  // upload runs between two notices.
  amqp_rpc_reply_t r = amqp_login(h->conn, vh.c_str(), 0, kFrameMax, 0, AMQP_SASL_METHOD_PLAIN, user.c_str(),
                                  password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    std::printf("%s.%d Login failed \n\r", __FUNCTION__, __LINE__);
    drop(h);
    return nullptr;
  }
  amqp_channel_open(h->conn, kChannel);
  // The outcome of the channel opening is read here, not from the call's own return value.
  r = amqp_get_rpc_reply(h->conn);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) {
    std::fprintf(stderr, "%s.%d Connected :) (vhost='%s') \n\r", __FUNCTION__, __LINE__, vh.c_str());
    return h;
  }
  std::fprintf(stderr, "%s.%d Channel open failed \n\r", __FUNCTION__, __LINE__);
  // Login has succeeded by now, so the broker is told of the close before the memory goes.
  amqp_connection_close(h->conn, AMQP_REPLY_SUCCESS);
  drop(h);
  return nullptr;
}

// On -1 the handle stays allocated and still belongs to the caller, who must pass it to
// rabbitmq_disconnect.
int rabbitmq_send_video(merid_amqp_t* handle, const std::string& exchange, const std::string& exchange_type,
                        const std::string& routing_key, const std::string& bucket, const std::string& object_key) {
  if (!handle || !handle->conn) {
    std::fprintf(stderr, "%s.%d no handle\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (exchange.empty()) {
    std::fprintf(stderr, "%s.%d invalid exchange\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  amqp_connection_state_t conn = handle->conn;
  // The replies of the previous notice are done with: a long batch keeps
  // reusing the same memory.
  amqp_maybe_release_buffers(conn);
  const std::string type = exchange_type.empty() ? "topic" : exchange_type;
  // Declaring an existing exchange again with the same settings changes nothing; a different type
  // is refused. amqp_cstring_bytes only points into the strings, so they must outlive the call.
  amqp_exchange_declare(conn, kChannel, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(type.c_str()),
                        /*passive*/ 0, /*durable*/ 1, /*auto_delete*/ 0, /*internal*/ 0, amqp_empty_table);
  const amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    std::printf("%s.%d exchange_declare failed (type=%s)\n\r", __FUNCTION__, __LINE__, type.c_str());
    return -1;
  }
  // A longer key is cut without an error: of 130 bytes the first 127 are used.
  const std::string key = routing_key.substr(0, kRoutingKeyMax);
  const std::string body = merid_notice_body(bucket, object_key);
  if (body.size() > kBodyMax) {
    // A cut body would be broken JSON naming another object.
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d notice of [%s] longer than %zu characters, not sent\n\r",
                    __FUNCTION__, __LINE__, object_key.c_str(), kBodyMax);
    return -1;
  }
  std::printf("%s.%d exchange(%s) routing_key(%s)\n\r", __FUNCTION__, __LINE__, exchange.c_str(), key.c_str());
  amqp_basic_properties_t props;
  std::memset(&props, 0, sizeof props);
  // Only properties whose flag is set are sent.
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
  props.content_type = amqp_cstring_bytes("application/json");
  amqp_bytes_t payload;
  payload.len = body.size();
  // Points into body without copying; the cast merely satisfies the non-const field.
  payload.bytes = const_cast<char*>(body.data());
  const int rc = amqp_basic_publish(conn, kChannel, amqp_cstring_bytes(exchange.c_str()),
                                    amqp_cstring_bytes(key.c_str()), /*mandatory*/ 1, /*immediate*/ 0, &props, payload);
  // Success means the notice was written to the connection, not that a queue took it.
  if (rc != AMQP_STATUS_OK) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d publish of [%s] failed: %s\n\r", __FUNCTION__, __LINE__,
                    object_key.c_str(), amqp_error_string2(rc));
    return -1;
  }
  // Frames that have already arrived: a returned (unroutable) notice is said.
  for (;;) {
    struct timeval now;
    now.tv_sec = 0;
    now.tv_usec = 0;
    amqp_frame_t frame;
    // With a zero timeout this polls. Nothing waiting, or an error, ends the loop with 0 because
    // the publish has already succeeded; a return that arrives later is not seen by this call.
    if (amqp_simple_wait_frame_noblock(conn, &frame, &now) != AMQP_STATUS_OK) return 0;
    if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_BASIC_RETURN_METHOD) {
      std::fprintf(stderr, "Publish returned (unroutable): exchange(%s) routing_key(%s)\n", exchange.c_str(),
                   key.c_str());
      return 0;
    }
  }
}

// Closes from the inside out: channel, connection, then memory. A failed close is only logged, so
// the handle is freed and 0 returned even when the broker is gone. Any non-null handle is invalid
// afterwards, even after -1.
int rabbitmq_disconnect(merid_amqp_t* handle) {
  if (!handle) {
    std::fprintf(stderr, "%s.%d no handle\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (!handle->conn) {
    std::fprintf(stderr, "%s.%d no connection\n\r", __FUNCTION__, __LINE__);
    delete handle;
    return -1;
  }
  amqp_rpc_reply_t r = amqp_channel_close(handle->conn, kChannel, AMQP_REPLY_SUCCESS);
  if (r.reply_type != AMQP_RESPONSE_NORMAL)
    std::fprintf(stderr, "%s.%d channel_close non-normal (type=%d)\n\r", __FUNCTION__, __LINE__,
                 static_cast<int>(r.reply_type));
  r = amqp_connection_close(handle->conn, AMQP_REPLY_SUCCESS);
  if (r.reply_type != AMQP_RESPONSE_NORMAL)
    std::fprintf(stderr, "%s.%d connection_close non-normal (type=%d)\n\r", __FUNCTION__, __LINE__,
                 static_cast<int>(r.reply_type));
  amqp_destroy_connection(handle->conn);
  std::fprintf(stderr, "%s.%d Disconnected\n\r", __FUNCTION__, __LINE__);
  delete handle;
  return 0;
}
