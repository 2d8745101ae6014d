// The outside process of the frame queue tests: a separate program that knows
// only the documented layout. It maps the frame-memory object (physical
// address = 0x40000000 + offset in the object; the frame area is 0x7FFF000
// bytes from 0x43801000), creates "qfrm_b2u_<channel>", takes `frames`
// messages and writes each one as a line "offset size width height format
// channel" to <dir>/msgs.txt and the first three frames to <dir>/frame_<i>.bin.
// With "return" it answers every frame on "qfrm_u2b_<channel>" with a 640x480
// YUYV picture of the simulated camera's pattern, counter 900000 + i, at
// offset 0x7000000 or 1 MiB above it in turn; with "hostile" it first sends messages that leave the area
// or are too short. Exit 0 when all frames came, 1 otherwise.
//   fq_peer <object name> <channel> <frames> <dir> [return] [hostile]
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "v4l2sim.h"
#include "unit_paths.h"

namespace bip = boost::interprocess;
namespace bpt = boost::posix_time;

namespace {

struct msg_t {
  uint32_t offset, size;
  int32_t width, height;
  uint32_t format;
  int32_t channel;
};
static_assert(sizeof(msg_t) == 24);

constexpr uint64_t kRegionBase = 0x40000000u;
constexpr uint64_t kAreaBase = 0x43801000u;
constexpr uint32_t kAreaSize = 0x7FFF000u;
constexpr uint32_t kReturnOffset = 0x7000000u;
constexpr uint32_t kYUYV = 'Y' | ('U' << 8) | ('Y' << 16) | (static_cast<uint32_t>('V') << 24);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: fq_peer <object> <channel> <frames> <dir> [return] [hostile]\n");
    return 2;
  }
  const std::string object = argv[1];
  const int channel = std::atoi(argv[2]);
  const int frames = std::atoi(argv[3]);
  const std::string dir = argv[4];
  bool ret = false, hostile = false;
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "return") == 0) ret = true;
    if (std::strcmp(argv[i], "hostile") == 0) hostile = true;
  }
  try {
    bip::shared_memory_object shm(bip::open_only, object.c_str(), bip::read_write);
    bip::mapped_region region(shm, bip::read_write, static_cast<bip::offset_t>(kAreaBase - kRegionBase), kAreaSize);
    auto* area = static_cast<uint8_t*>(region.get_address());

    const std::string b2u = unit_shared_name("qfrm_b2u_" + std::to_string(channel));
    const std::string u2b = unit_shared_name("qfrm_u2b_" + std::to_string(channel));
    bip::message_queue::remove(b2u.c_str());
    bip::message_queue in(bip::create_only, b2u.c_str(), 10, sizeof(msg_t));
    std::unique_ptr<bip::message_queue> out;
    if (ret) {
      for (int t = 0; t < 200 && !out; ++t) {
        try {
          out = std::make_unique<bip::message_queue>(bip::open_only, u2b.c_str());
        } catch (const bip::interprocess_exception&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      if (!out) {
        std::fprintf(stderr, "fq_peer: no %s\n", u2b.c_str());
        bip::message_queue::remove(b2u.c_str());
        return 1;
      }
    }
    v4l2sim_pattern pat(kYUYV, 640, 480);
    std::ofstream log(dir + "/msgs.txt");
    int got = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got < frames && std::chrono::steady_clock::now() < end) {
      msg_t m{};
      bip::message_queue::size_type n = 0;
      unsigned prio = 0;
      if (!in.timed_receive(&m, sizeof m, n, prio, bpt::microsec_clock::universal_time() + bpt::milliseconds(200)))
        continue;
      if (n != sizeof m) continue;
      log << m.offset << ' ' << m.size << ' ' << m.width << ' ' << m.height << ' ' << m.format << ' ' << m.channel
          << '\n';
      log.flush();
      if (got < 3 && static_cast<uint64_t>(m.offset) + m.size <= kAreaSize) {
        std::ofstream f(dir + "/frame_" + std::to_string(got) + ".bin", std::ios::binary);
        f.write(reinterpret_cast<const char*>(area + m.offset), m.size);
      }
      if (out) {
        if (hostile && got == 0) {
          const msg_t bad[] = {
              {kAreaSize - 16, 614400, 640, 480, kYUYV, channel},  // runs past the area
              {0xFFFFF000u, 614400, 640, 480, kYUYV, channel},     // far outside
              {kReturnOffset, 1000, 640, 480, kYUYV, channel},     // too short
          };
          for (const msg_t& b : bad) out->send(&b, sizeof b, 0);
        }
        // Two pictures in turn, so the one being drawn is not the one the unit reads.
        const uint32_t at = kReturnOffset + static_cast<uint32_t>(got % 2) * 0x100000u;
        pat.draw(area + at, 900000u + static_cast<uint32_t>(got));
        const msg_t r{at, static_cast<uint32_t>(pat.bytes()), 640, 480, kYUYV, channel};
        out->try_send(&r, sizeof r, 0);
      }
      ++got;
    }
    bip::message_queue::remove(b2u.c_str());
    return got >= frames ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fq_peer: %s\n", e.what());
    return 1;
  }
}
