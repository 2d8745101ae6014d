// IPv4 UDP/TCP helpers, multicast options, readiness polling and interface
// queries. Addresses and ports cross this interface in host byte order.
#include "socket_layer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "aux_utils.h"

namespace {

constexpr int kUdpSocketBuf = 8 * 1024 * 1024;
constexpr int kUdpServerRcvBuf = 2 * 1024 * 1024;
constexpr int kTcpBuf = 2 * 1024 * 1024;
constexpr int kMaxDatagram = SOCKET_DATAGRAM_MAX;
constexpr int kIfTableBytes = 400;  // at most 10 interfaces per scan

sockaddr_in make_addr(uint32_t addr, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr);
  sa.sin_port = htons((uint16_t)port);
  return sa;
}

// Readiness with a time-out in microseconds: 1 readable, 0 time-out, -1 error.
int wait_readable(int s, int64_t us) {
  if (s < 0) return -1;
  pollfd p{s, POLLIN, 0};
  int ms = (int)((us + 999) / 1000);
  if (us <= 0) ms = 0;
  int r = ::poll(&p, 1, ms);
  if (r < 0) return -1;
  return r > 0 ? 1 : 0;
}

// The first interfaces the kernel lists through the configuration request.
std::vector<ifreq> scan_interfaces(int s) {
  std::vector<ifreq> out;
  char buf[kIfTableBytes];
  ifconf ifc{};
  ifc.ifc_len = sizeof buf;
  ifc.ifc_buf = buf;
  if (::ioctl(s, SIOCGIFCONF, &ifc) < 0) return out;
  int n = ifc.ifc_len / (int)sizeof(ifreq);
  for (int i = 0; i < n; ++i) {
    ifreq r;
    std::memcpy(&r, buf + i * sizeof(ifreq), sizeof r);
    out.push_back(r);
  }
  return out;
}

char* dup_dotted(uint32_t host_addr) {
  char* t = static_cast<char*>(std::malloc(16));
  if (!t) {
    std::fprintf(stderr, "Memory allocation failed\n");
    return nullptr;
  }
  Socket_Addr2Str(t, host_addr);
  return t;
}

// First IPv4 address (want_mask = false) or netmask of the interface, as new text.
char* if_query(const char* intf, bool want_mask) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    std::fprintf(stderr, "getifaddrs failed\n");
    return nullptr;
  }
  char* res = nullptr;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    if (std::strcmp(a->ifa_name, intf) != 0) continue;
    const sockaddr* sa = want_mask ? a->ifa_netmask : a->ifa_addr;
    if (!sa) continue;
    res = dup_dotted(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
    break;
  }
  ::freeifaddrs(list);
  return res;
}

uint16_t inet_checksum(const uint8_t* p, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += (uint32_t)p[i] | ((uint32_t)p[i + 1] << 8);
  if (len & 1) sum += p[len - 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint16_t)~sum;
}

}  // namespace

int Socket_Init() { return 0; }
int Socket_Term() { return 0; }

uint32_t Socket_Str2Addr(const char* text) {
  if (!text || !*text) return 0;
  in_addr a{};
  if (::inet_aton(text, &a) == 0) return 0xFFFFFFFFu;
  return ntohl(a.s_addr);
}

char* Socket_Addr2Str(char* buf, uint32_t addr) {
  std::sprintf(buf, "%d.%d.%d.%d", (int)((addr >> 24) & 0xFF), (int)((addr >> 16) & 0xFF), (int)((addr >> 8) & 0xFF),
               (int)(addr & 0xFF));
  return buf;
}

int Socket_UDPSocket() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int sz = kUdpSocketBuf;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  return s;
}

int Socket_UDPSocketBound() {
  int s = Socket_UDPSocket();
  if (s < 0) return -1;
  sockaddr_in sa = make_addr(INADDR_ANY, 0);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    ::close(s);
    return -1;
  }
  return s;
}

int Socket_UDPServer(int port) { return Socket_UDPServer(port, INADDR_ANY); }

int Socket_UDPServer(int port, uint32_t addr) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  int on = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    perror("setsockopt() failed");
    ::close(s);
    return 0;
  }
  sockaddr_in sa = make_addr(addr, port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    perror("setsockopt() **** failed");
    std::fprintf(stderr, "%s.%d addr in use\n\r", "Socket_UDPServer", __LINE__);
    ::close(s);
    return 0;
  }
  int sz = kUdpServerRcvBuf;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  return s;
}

int Socket_MUDPServerQuiet(uint32_t group, int port, int* err) {
  if (err) *err = 0;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    if (err) *err = errno;
    return 0;
  }
  int on = 1;
  sockaddr_in sa = make_addr(INADDR_ANY, port);
  ip_mreq mr{};
  mr.imr_multiaddr.s_addr = htonl(group);
  mr.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
      ::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) < 0) {
    const int e = errno;
    ::close(s);
    if (err) *err = e;
    errno = e;
    return 0;
  }
  return s;
}

int Socket_MUDPServer(uint32_t group, int port) {
  const int s = Socket_MUDPServerQuiet(group, port, nullptr);
  if (s == 0) perror("setsockopt() failed");
  return s;
}

int Socket_MulticastServer(int s, uint32_t group) {
  ip_mreq mr{};
  mr.imr_multiaddr.s_addr = htonl(group);
  mr.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) < 0) {
    perror("setsockopt() failed");
    return 0;
  }
  return s;
}

int Socket_LeaveMulticast(int s, uint32_t group, uint16_t intf) {
  ip_mreq mr{};
  mr.imr_multiaddr.s_addr = htonl(group);
  mr.imr_interface.s_addr = htonl((uint32_t)intf);
  if (::setsockopt(s, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mr, sizeof mr) < 0) {
    perror("****setsockopt() failed");
    return -1;
  }
  return 0;
}

int Socket_JoinMulticast() { return 0; }
int Socket_RemoveMulticast() { return 0; }

int Socket_SetMulticast(int s, int ttl, int loop, uint32_t intf_addr, const char* intf_name) {
  if (intf_name) {
    char dev[16] = {};
    std::strncpy(dev, intf_name, 15);
    if (::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, dev, (socklen_t)std::strlen(dev) + 1) < 0) {
      perror("setsockopt");
      ::close(s);
      return 1;
    }
  } else if (intf_addr) {
    in_addr ia{};
    ia.s_addr = htonl(intf_addr);
    ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ia, sizeof ia);
  }
  unsigned char t = (unsigned char)ttl;
  unsigned char l = (unsigned char)loop;
  ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t);
  ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &l, sizeof l);
  return 0;
}

int Socket_SetMulticast2(int s, int ttl, const char* intf_name, const char* /*dest*/, int /*port*/) {
  char dev[16] = {};
  if (intf_name) std::strncpy(dev, intf_name, 15);
  if (::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, dev, (socklen_t)std::strlen(dev) + 1) < 0 ||
      ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0) {
    perror("setsockopt");
    ::close(s);
    return 1;
  }
  return 0;
}

int Socket_SetBrodcast(int s) {
  int on = 1;
  return ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

int Socket_ZeroCopy(int s, int on) {
#ifdef SO_ZEROCOPY
  return ::setsockopt(s, SOL_SOCKET, SO_ZEROCOPY, &on, sizeof on);
#else
  (void)s;
  (void)on;
  return -1;
#endif
}

int Socket_TCPServer(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int on = 1;
  sockaddr_in sa = make_addr(INADDR_ANY, port);
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(s, 6) < 0) {
    perror("setsockopt() failed");
    ::close(s);
    return -1;
  }
  return s;
}

int Socket_Accept(int s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int c = ::accept4(s, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  if (c < 0) {
    perror("**********setsockopt() failed");
    return -1;
  }
  return c;
}

static int tcp_client(const char* host, int port, bool nonblock) {
  if (!host) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -1;
  sockaddr_in sa = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  ::freeaddrinfo(res);
  sa.sin_port = htons((uint16_t)port);

  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int sz = kTcpBuf, on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (nonblock) {
    int fl = ::fcntl(s, F_GETFL, 0);
    if (fl < 0) {
      std::fprintf(stderr, "Error fcntl(..., F_GETFL)\n");
      ::close(s);
      return -1;
    }
    if (::fcntl(s, F_SETFL, fl | O_NONBLOCK) < 0) {
      std::fprintf(stderr, "Error fcntl(..., F_SETFL)\n");
      ::close(s);
      return -1;
    }
  }
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    if (nonblock) perror("setsockopt() failed");
    ::close(s);
    return -1;
  }
  return s;
}

int Socket_TCPClient(const char* host, int port) { return tcp_client(host, port, false); }
int Socket_TCPClient_NonBlock(const char* host, int port) { return tcp_client(host, port, true); }

int Socket_GetForeignAddress(int s, char* out) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    perror("***setsockopt() failed");
    return -1;
  }
  Socket_Addr2Str(out, ntohl(sa.sin_addr.s_addr));
  return 0;
}

int Socket_shutdown(int s) { return ::shutdown(s, SHUT_RDWR); }
int Socket_Close(int s) { return ::close(s); }

int Socket_Send(int s, const void* data, int len) {
  if (s == 0) return -1;
  return (int)::send(s, data, (size_t)len, MSG_NOSIGNAL);
}

int Socket_Recv(int s, void* buf, int size) { return (int)::recv(s, buf, (size_t)size, 0); }

int Socket_SendTo(int s, const void* data, int len, uint32_t addr, int port) {
  sockaddr_in sa = make_addr(addr, port);
  const auto* p = static_cast<const uint8_t*>(data);
  int sent = 0;
  while (sent < len) {
    int piece = len - sent > kMaxDatagram ? kMaxDatagram : len - sent;
    ssize_t r = ::sendto(s, p + sent, (size_t)piece, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (r != piece) break;
    sent += piece;
  }
  return sent;
}

int Socket_SendManyTo(int s, const uint8_t* const* data, const int* len, int n, uint32_t addr, int port) {
  constexpr int kBatch = 64;
  sockaddr_in sa = make_addr(addr, port);
  int done = 0;
  while (done < n) {
    int k = n - done > kBatch ? kBatch : n - done;
    // A datagram over the limit ends the call; the ones before it still go.
    for (int i = 0; i < k; ++i)
      if (len[done + i] < 0 || len[done + i] > kMaxDatagram) k = i;
    if (k == 0) return done;
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    std::memset(msgs, 0, sizeof(mmsghdr) * static_cast<size_t>(k));
    for (int i = 0; i < k; ++i) {
      iov[i].iov_base = const_cast<uint8_t*>(data[done + i]);
      iov[i].iov_len = static_cast<size_t>(len[done + i]);
      msgs[i].msg_hdr.msg_name = &sa;
      msgs[i].msg_hdr.msg_namelen = sizeof sa;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int r = ::sendmmsg(s, msgs, static_cast<unsigned>(k), MSG_NOSIGNAL);
    if (r <= 0) return done;
    for (int i = 0; i < r; ++i)
      if (msgs[i].msg_len != iov[i].iov_len) return done + i;
    done += r;
  }
  return done;
}

int MySocket_SendTo(int s, const void* data, int len, uint32_t addr, int port) {
  sockaddr_in sa = make_addr(addr, port);
  return (int)::sendto(s, data, (size_t)len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

int Socket_ReceiveFrom(int s, void* buf, int size, uint32_t* addr, int* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t r = ::recvfrom(s, buf, (size_t)size, 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r < 0) return -1;
  if (addr) *addr = ntohl(sa.sin_addr.s_addr);
  if (port) *port = ntohs(sa.sin_port);
  return (int)r;
}

int Socket_IsRxPacket(int s) { return wait_readable(s, 3000); }
int Socket_IsRxPacketUS(int s, int us) { return wait_readable(s, us); }
int Socket_IsRxPacketMS(int s, int ms) { return wait_readable(s, (int64_t)ms * 1000); }

char* Socket_GetMyAddr(char* buf, const char* intf) {
  buf[0] = 0;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return buf;
  for (const ifreq& r : scan_interfaces(s)) {
    if (std::strncmp(r.ifr_name, intf, IFNAMSIZ) != 0) continue;
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&r.ifr_addr);
    Socket_Addr2Str(buf, ntohl(sa->sin_addr.s_addr));
    break;
  }
  ::close(s);
  return buf;
}

std::list<ip_intrf_t> Socket_GetMyAddrList() {
  std::list<ip_intrf_t> out;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return out;
  for (ifreq r : scan_interfaces(s)) {
    if (std::strcmp(r.ifr_name, "lo") == 0) continue;
    ip_intrf_t e{};
    std::strncpy(e.name, r.ifr_name, sizeof e.name - 1);
    e.addr = ntohl(reinterpret_cast<const sockaddr_in*>(&r.ifr_addr)->sin_addr.s_addr);
    ifreq q{};
    std::memcpy(q.ifr_name, r.ifr_name, IFNAMSIZ);
    if (::ioctl(s, SIOCGIFFLAGS, &q) < 0 || !(q.ifr_flags & IFF_UP)) continue;
    std::memcpy(q.ifr_name, r.ifr_name, IFNAMSIZ);
    if (::ioctl(s, SIOCGIFNETMASK, &q) == 0)
      e.mask = ntohl(reinterpret_cast<const sockaddr_in*>(&q.ifr_netmask)->sin_addr.s_addr);
    out.push_back(e);
  }
  ::close(s);
  return out;
}

char* Socket_GetMacAddr(const char* intf, char* buf) {
  buf[0] = 0;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return buf;
  ifreq q{};
  std::strncpy(q.ifr_name, intf, IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFHWADDR, &q) == 0) {
    const auto* m = reinterpret_cast<const unsigned char*>(q.ifr_hwaddr.sa_data);
    std::sprintf(buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  }
  ::close(s);
  return buf;
}

int Socket_hasIPAddress(const char* intf) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    std::fprintf(stderr, "%s.%d Failed to create socket\n", "Socket_hasIPAddress", __LINE__);
    return 0;
  }
  ifreq q{};
  q.ifr_addr.sa_family = AF_INET;
  std::strncpy(q.ifr_name, intf, IFNAMSIZ - 1);
  int r = ::ioctl(s, SIOCGIFADDR, &q);
  ::close(s);
  return r == 0 ? 1 : 0;
}

int Socket_isInterfaceUp(const char* intf) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    std::fprintf(stderr, "%s.%d Failed to create socket \n\r", "Socket_isInterfaceUp", __LINE__);
    return 0;
  }
  ifreq q{};
  std::strncpy(q.ifr_name, intf, IFNAMSIZ - 1);
  int r = ::ioctl(s, SIOCGIFFLAGS, &q);
  ::close(s);
  return (r == 0 && (q.ifr_flags & IFF_UP)) ? 1 : 0;
}

char* Socket_getIPAddress(const char* intf) { return if_query(intf, false); }
char* Socket_getNetmask(const char* intf) { return if_query(intf, true); }

char* Socket_getGateway(const char* addr, const char* mask) {
  // The kernel's routing table is read from the real /proc.
  FILE* f = std::fopen("/proc/net/route", "r");
  if (!f) return nullptr;
  std::fprintf(stderr, "%s.%d ip_str[%s] mask_str[%s]\n\r", "Socket_getGateway", __LINE__, addr ? addr : "",
               mask ? mask : "");
  const uint32_t ip = Socket_Str2Addr(addr);
  const uint32_t m = Socket_Str2Addr(mask);
  char line[512];
  if (!std::fgets(line, sizeof line, f)) {
    std::fclose(f);
    std::fprintf(stderr, "%s.%d !!\n\r", "Socket_getGateway", __LINE__);
    return nullptr;
  }
  while (std::fgets(line, sizeof line, f)) {
    char name[64];
    unsigned long dest = 0, gw = 0;
    if (std::sscanf(line, "%63s %lx %lx", name, &dest, &gw) != 3) continue;
    // The file holds network-order words printed as native integers.
    const uint32_t g = ntohl((uint32_t)gw);
    std::fprintf(stderr, "%s.%d gw(0x%x)\n\r", "Socket_getGateway", __LINE__, g);
    if (dest != 0 || gw == 0) continue;
    std::fprintf(stderr, "%s.%d gw(0x%x)ip(0x%x)mask(0x%x)\n\r", "Socket_getGateway", __LINE__, g, ip, m);
    if (((g ^ ip) & m) == 0) {
      std::fclose(f);
      return dup_dotted(g);
    }
  }
  std::fclose(f);
  std::fprintf(stderr, "%s.%d !!\n\r", "Socket_getGateway", __LINE__);
  return nullptr;
}

std::string getBestIPv4(const std::string& priority_list) {
  std::vector<std::string> names;
  for (auto& n : split(priority_list, ','))
    if (!n.empty()) names.push_back(n);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw std::runtime_error("getifaddrs failed");
  std::map<std::string, std::string> usable;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[16];
    Socket_Addr2Str(buf, ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
    usable[a->ifa_name] = buf;
  }
  ::freeifaddrs(list);
  for (const auto& n : names) {
    auto it = usable.find(n);
    if (it != usable.end()) return it->second;
  }
  return std::string();
}

int ping(const char* host, int length, int timeout_ms, int* seq) {
  if (!host || length < 0) return -1;
  hostent* he = ::gethostbyname(host);
  if (!he || he->h_addrtype != AF_INET || !he->h_addr_list[0]) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, he->h_addr_list[0], sizeof to.sin_addr);

  int s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s < 0) {
    perror("socket");
    return -1;
  }
  int ttl = 255;
  if (::setsockopt(s, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) < 0) {
    perror("Set TTL option");
    ::close(s);
    return -1;
  }
  std::vector<uint8_t> pkt(8 + (size_t)length, 0);
  pkt[0] = ICMP_ECHO;
  pkt[1] = 0;
  const uint16_t id = (uint16_t)::getpid();
  const uint16_t sq = (uint16_t)(seq ? *seq : 0);
  std::memcpy(&pkt[4], &id, 2);
  std::memcpy(&pkt[6], &sq, 2);
  if (seq) ++*seq;
  for (int i = 0; i < length; ++i) pkt[8 + i] = (uint8_t)('0' + i);
  if (length > 0) pkt[8 + length - 1] = 0;
  const uint16_t ck = inet_checksum(pkt.data(), pkt.size());
  std::memcpy(&pkt[2], &ck, 2);

  int rc = -1;
  if (::sendto(s, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    perror("sendto");
  } else if (wait_readable(s, (int64_t)timeout_ms * 1000) == 1) {
    std::vector<uint8_t> in(pkt.size());
    if (::recv(s, in.data(), in.size(), 0) >= 1) rc = 0;
  }
  ::close(s);
  return rc;
}
