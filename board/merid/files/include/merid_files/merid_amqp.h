// Upload notices over AMQP 0-9-1 (librabbitmq): one connection per upload
// batch with channel 1, a durable exchange declared before every notice and a
// JSON body {"bucket":..,"object_key":..} published mandatory with content
// type "application/json".
#pragma once

#include <string>

// One open connection (librabbitmq's state behind it).
struct merid_amqp_t;

// Opens a connection (at most 10 s to connect), logs in with PLAIN (empty
// vhost: "/") and opens channel 1. Null on any failure.
merid_amqp_t* rabbitmq_connect(const std::string& host, int port, const std::string& vhost,
                               const std::string& user, const std::string& password);
// Declares the exchange (empty type: "topic") and publishes the notice of one
// object. 0 when published; -1 without a handle, with an empty exchange, when
// the declaration is refused, the body would pass 511 characters or the
// publish fails.
int rabbitmq_send_video(merid_amqp_t* handle, const std::string& exchange, const std::string& exchange_type,
                        const std::string& routing_key, const std::string& bucket, const std::string& object_key);
// Closes channel 1 and the connection and frees the handle. 0, or -1 for a
// null handle.
int rabbitmq_disconnect(merid_amqp_t* handle);

// The notice body: {"bucket":"<bucket>","object_key":"<key>"} with both
// values JSON-escaped (ordinary names come out unchanged).
std::string merid_notice_body(const std::string& bucket, const std::string& object_key);
