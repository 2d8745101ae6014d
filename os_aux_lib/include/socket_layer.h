// IPv4 UDP/TCP helpers. Addresses and ports are in host byte order.
#pragma once

#include <cstdint>
#include <list>
#include <string>

struct ip_intrf_t {
  char name[20];
  uint32_t addr;  // host order
  uint32_t mask;  // host order
};

// Largest datagram the senders below put out; Socket_SendTo cuts longer data
// into pieces of this size.
constexpr int SOCKET_DATAGRAM_MAX = 32768;

int Socket_Init();
int Socket_Term();
uint32_t Socket_Str2Addr(const char* text);
char* Socket_Addr2Str(char* buf, uint32_t addr);
int Socket_UDPSocket();
// The same with its own local port already (any address, a port the kernel
// picks), or -1: for a socket that several threads send through from the
// start. An unbound socket takes its port on its first send, and a send that
// races that first one can leave with source port 0.
int Socket_UDPSocketBound();
int Socket_UDPServer(int port);
// The same bound to one local address (host order; 0 is any address).
int Socket_UDPServer(int port, uint32_t addr);
int Socket_MUDPServer(uint32_t group, int port);
// The same without a console line: a failure stores its errno in *err (when
// given), for callers that retry and report a failure only when it changes.
int Socket_MUDPServerQuiet(uint32_t group, int port, int* err);
int Socket_MulticastServer(int s, uint32_t group);
int Socket_LeaveMulticast(int s, uint32_t group, uint16_t intf);
int Socket_JoinMulticast();
int Socket_RemoveMulticast();
int Socket_SetMulticast(int s, int ttl, int loop, uint32_t intf_addr, const char* intf_name);
int Socket_SetMulticast2(int s, int ttl, const char* intf_name, const char* dest, int port);
int Socket_SetBrodcast(int s);
int Socket_ZeroCopy(int s, int on);
int Socket_TCPServer(int port);
int Socket_Accept(int s);
int Socket_TCPClient(const char* host, int port);
int Socket_TCPClient_NonBlock(const char* host, int port);
int Socket_GetForeignAddress(int s, char* out);
int Socket_shutdown(int s);
int Socket_Close(int s);

int Socket_Send(int s, const void* data, int len);
int Socket_Recv(int s, void* buf, int size);
int Socket_SendTo(int s, const void* data, int len, uint32_t addr, int port);
int MySocket_SendTo(int s, const void* data, int len, uint32_t addr, int port);
// Sends n datagrams (data[i], len[i] bytes, each at most SOCKET_DATAGRAM_MAX bytes) to one
// destination in as few system calls as the kernel allows (sendmmsg).
// Returns how many of them, from the first, were sent whole.
int Socket_SendManyTo(int s, const uint8_t* const* data, const int* len, int n, uint32_t addr, int port);
int Socket_ReceiveFrom(int s, void* buf, int size, uint32_t* addr, int* port);
int Socket_IsRxPacket(int s);
int Socket_IsRxPacketUS(int s, int us);
int Socket_IsRxPacketMS(int s, int ms);

char* Socket_GetMyAddr(char* buf, const char* intf);
std::list<ip_intrf_t> Socket_GetMyAddrList();
char* Socket_GetMacAddr(const char* intf, char* buf);
int Socket_hasIPAddress(const char* intf);
int Socket_isInterfaceUp(const char* intf);
char* Socket_getIPAddress(const char* intf);
char* Socket_getNetmask(const char* intf);
char* Socket_getGateway(const char* addr, const char* mask);
std::string getBestIPv4(const std::string& priority_list);
int ping(const char* host, int length, int timeout_ms, int* seq);
