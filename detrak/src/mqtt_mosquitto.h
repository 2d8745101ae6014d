// The tracking link's MQTT client on libmosquitto.
//
// One named network thread ("mqtt_link") runs the client's loop: it reads
// and writes the connection, answers the keep-alive, and, when the broker
// is down or has gone away, tries again every second until the client is
// stopped. Subscriptions are made again on every new connection (the broker
// keeps nothing for a clean client). Publishing never waits for the broker:
// a message is handed to the network thread, and at most
// kMqttMaxPendingMessages wait to be written; beyond that a publish fails.
#pragma once

#include <memory>

#include "tracking_link.h"

namespace detrak {

constexpr int kMqttMaxPendingMessages = 64;
// Error code of a publish refused because too many messages wait to be written.
constexpr int kMqttErrTooManyPending = 1000;

// The factory the tracking link uses unless another is set.
std::unique_ptr<MqttClient> make_mosquitto_client(const char* client_id, bool clean, const MqttClientCallbacks& cb);

}  // namespace detrak
