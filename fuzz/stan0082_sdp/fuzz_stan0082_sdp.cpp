// The DEF STAN 00-82 receiver's SAP/SDP reader: one announcement datagram
// per input, then the sampling table on what it found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "stan0082/rfc4175.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stan::sap_info_t info;
  const int rc = stan::parse_sap(data, size, info);
  if (rc != 0 && rc != -1) abort();
  if (rc == 0) {
    if (info.name.size() > size || info.address.size() > size || info.sampling.size() > size) abort();
    if (info.address.find('/') != std::string::npos) abort();
    const int code = stan::sampling_from_text(info.sampling);
    const stan::layout_t l = stan::sampling_layout(code);
    if (code == stan::SAMPLING_420 && l.pgroup_bytes != 0) abort();
  }
  return 0;
}
