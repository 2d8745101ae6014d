// The datagram receive loop of the data sources: a UDP server on a port, or
// a multicast receiver that renews its membership once a second until the
// first datagram arrives. Also used by the Tavin telemetry capture.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// Receives into buf (buf_size bytes) and hands each datagram to sink while
// running() holds; every wait is short, so a cleared running() ends it soon.
void data_udp_receive(bool multicast, const std::string& ip, int port, uint8_t* buf, int buf_size,
                      const std::function<bool()>& running, const std::function<void(const uint8_t*, int)>& sink);
