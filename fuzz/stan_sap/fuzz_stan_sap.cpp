// SAP/SDP processing of the DEF STAN 00-82 source discovery: one datagram per
// input through the parser and the source list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stan0082_discover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sap_announcement a;
  const int rc = stan_parse_sap(data, size, a);
  if (rc == 0) {
    if (a.name.size() >= stan::NAME_SIZE || a.width < 0 || a.height < 0 || a.port < 0) abort();
    if (a.sampling != 0 && a.sampling != 1 && a.sampling != 2 && a.sampling != 4) abort();
  } else if (rc != -1) {
    abort();
  }
  static stan0082_discover d;
  raw_packet_t p;
  p.bytes.assign(data, data + size);
  d.process_packet(p, stan_now_s());
  std::vector<stan_params_t> list;
  d.get_stan_list(list);
  for (size_t i = 0; i < list.size(); ++i) {
    if (memchr(list[i].name, 0, sizeof list[i].name) == nullptr || list[i].name[0] == 0) abort();
    if (i > 0 && strcmp(list[i - 1].name, list[i].name) >= 0) abort();  // sorted, one entry per name
  }
  return 0;
}
