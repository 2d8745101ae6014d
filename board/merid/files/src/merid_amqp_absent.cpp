// A build without librabbitmq: no notice can be published, and every call
// says so once in the log and fails.
#include <cstdio>

#include "merid_files/merid_amqp.h"
#include "systemlog.h"

namespace {

void say_missing(const char* fn, int line) {
  systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d AMQP support not built: librabbitmq missing\n\r", fn, line);
  std::fprintf(stderr, "%s.%d AMQP support not built: librabbitmq missing\n\r", fn, line);
}

}  // namespace

bool merid_amqp_built() { return false; }

merid_amqp_t* rabbitmq_connect(const std::string&, int, const std::string&, const std::string&, const std::string&) {
  say_missing(__FUNCTION__, __LINE__);
  return nullptr;
}

int rabbitmq_send_video(merid_amqp_t*, const std::string&, const std::string&, const std::string&, const std::string&,
                        const std::string&) {
  say_missing(__FUNCTION__, __LINE__);
  return -1;
}

int rabbitmq_disconnect(merid_amqp_t* handle) {
  if (!handle) std::fprintf(stderr, "%s.%d no handle\n\r", __FUNCTION__, __LINE__);
  return -1;
}
