// SAP/SDP processing of the DEF STAN 00-82 source discovery: one datagram per
// input through the parser and the source list.
//
// The list lives across inputs on a clock of its own: one second per input.
// On the wall clock every name of the last ten seconds stayed listed (tens of
// thousands at fuzzing speed), and sorting them per input took nearly all the
// time; at one second per input a name stays about ten inputs, so updates of a
// listed name, ageing and the sorted copy are all reached.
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
  // Ahead of the wall clock from the first input on, so the list's own
  // wall-clock ageing in get_stan_list drops nothing the packets did not age.
  static uint32_t now_s = stan_now_s();
  raw_packet_t p;
  p.bytes.assign(data, data + size);
  d.process_packet(p, ++now_s);
  std::vector<stan_params_t> list;
  d.get_stan_list(list);
  for (size_t i = 0; i < list.size(); ++i) {
    if (memchr(list[i].name, 0, sizeof list[i].name) == nullptr || list[i].name[0] == 0) abort();
    if (i > 0 && strcmp(list[i - 1].name, list[i].name) >= 0) abort();  // sorted, one entry per name
  }
  return 0;
}
