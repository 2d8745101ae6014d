// gtest main for test programs whose tests run in a private network
// namespace: the whole process enters its own namespace before any thread
// starts, so servers can bind the unit's fixed ports without touching the
// machine's network, and a mount namespace where /etc/resolv.conf is the
// namespace's own, as "ip netns exec" gives it.
#include <gtest/gtest.h>

namespace unit_test {
void netns_main_enter();
}

int main(int argc, char** argv) {
  unit_test::netns_main_enter();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
