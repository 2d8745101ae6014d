// aravis's fake GigE Vision camera (arv-fake-gv-camera-0.8) as a peer of the
// GigE tests: one process per camera, listening on an interface or address
// of the test's private network namespace.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd_runner.h"
#include "test_peer.h"

namespace unit_test {

class FakeGigeCamera {
 public:
  FakeGigeCamera() = default;
  FakeGigeCamera(const FakeGigeCamera&) = delete;
  FakeGigeCamera& operator=(const FakeGigeCamera&) = delete;
  ~FakeGigeCamera() { kill_now(); }

  // Starts the camera "Aravis-Fake-<serial>" on `where` (interface name or
  // address); `xml` replaces its GenICam description.
  bool start(const std::string& where, const std::string& serial, const std::string& xml = "") {
    serial_ = serial;
    std::vector<std::string> a = {"arv-fake-gv-camera-0.8", "-i", where, "-s", serial};
    if (!xml.empty()) {
      a.push_back("-g");
      a.push_back(xml);
    }
    pid_ = unit_test::start_peer(a);
    return pid_ > 0;
  }
  // The aravis device id the camera answers with.
  std::string device_id() const { return "Aravis-Fake-" + serial_; }
  void kill_now() { unit_test::stop_peer(pid_, 0); }

 private:
  pid_t pid_ = -1;
  std::string serial_;
};

// A veth pair whose two ends carry the two addresses (both local to the
// namespace, so traffic between them stays inside it).
inline bool add_veth_pair(const std::string& name, const std::string& a_cidr, const std::string& b_cidr) {
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  const std::string peer = name + "p";
  return cmdr_run({"ip", "link", "add", name, "type", "veth", "peer", "name", peer}, q) == 0 &&
         cmdr_run({"ip", "addr", "add", a_cidr, "dev", name}, q) == 0 &&
         cmdr_run({"ip", "addr", "add", b_cidr, "dev", peer}, q) == 0 &&
         cmdr_run({"ip", "link", "set", name, "up"}, q) == 0 && cmdr_run({"ip", "link", "set", peer, "up"}, q) == 0;
}

}  // namespace unit_test
