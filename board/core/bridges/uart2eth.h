// Serial-to-network bridges: any of the ten UARTs relayed to UDP or TCP as
// its uart_to_eth configuration record says (server or client).
#pragma once

constexpr int UART2ETH_COUNT = 10;

namespace uart2eth {
constexpr int PROTO_UDP = 0;
constexpr int PROTO_TCP = 1;
constexpr int ROLE_SERVER = 0;
constexpr int ROLE_CLIENT = 1;
constexpr int BUFFER_SIZE = 65536;
constexpr int WAIT_MS = 10;
constexpr int RECONNECT_MS = 100;
}  // namespace uart2eth

// Starts the bridge of UART `index` (0..9) from the configuration held by
// ex_qbrx_cfg. 0 started (or already running), -1 bad index or no such UART.
int uart2eth_start(int index);
// Stops the bridge and waits for its thread; unknown indexes do nothing.
void uart2eth_stop(int index);
// 1 while the bridge thread of `index` runs its relay or waits for a peer.
int uart2eth_is_running(int index);
