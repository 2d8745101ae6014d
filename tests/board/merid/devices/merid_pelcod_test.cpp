// The Merid Pelco-D wrapper: settings group "pelcodsetup" to the driver on
// "/dev/ttymxc2", direction numbers to frames, failures of start.
#include <gtest/gtest.h>

#include <cstdlib>

#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_devices/merid_pelco_d.h"
#include "pelcod_head.h"

using namespace pty_test;

namespace {

class MeridPelcodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("UNIT_CMD_DRY", "1", 1);
    setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
    root.write("/management/APP_RUN", "PYRRIN");
  }
  void TearDown() override {
    unsetenv("UNIT_CMD_DRY");
    unsetenv("UNIT_CMD_LOG");
  }
  pelcoDCfg* group(MeridCFG& cfg) {
    CfgItem* it = nullptr;
    return cfg.getCFGGroupPTR("pelcodsetup", it) == 0 ? static_cast<pelcoDCfg*>(it) : nullptr;
  }
  unit_test::TempRoot root;
};

}  // namespace

TEST_F(MeridPelcodTest, settings_choose_speed_and_address_and_directions_map_to_moves) {
  PelcoDHead head(root);
  ASSERT_TRUE(head.ready());
  MeridCFG cfg;
  ASSERT_EQ(cfg.load(), 0);
  pelcoDCfg* g = group(cfg);
  ASSERT_NE(g, nullptr);
  {
    auto lk = cfg.guard();
    g->baud_rate = 4800;
    g->address = 5;
    g->dev_name = "ttymxc4";  // not consulted: the head is always on ttymxc2
  }
  MeridPelcoD ptz(cfg);
  ASSERT_EQ(ptz.start(), 0);
  struct Case {
    int action, direction;
    const char* frame;
  };
  const Case cases[] = {
      {1, 0, "FF050004202049"},  // left
      {1, 1, "FF050002202047"},  // right
      {1, 2, "FF05000820204D"},  // up
      {1, 3, "FF050010202055"},  // down
      {1, 4, "FF050020202065"},  // zoom in
      {1, 5, "FF050040202085"},  // zoom out
      {1, 9, "FF050000202045"},  // unknown direction: no move bits
      {0, 2, "FF050000000005"},  // action 0 stops whatever the direction
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    EXPECT_EQ(ptz.control(c.action, c.direction), 0);
    want.push_back(std::string("4800 ") + c.frame);
  }
  ASSERT_TRUE(wait_until([&] { return head.frames_at_speed().size() >= want.size(); }, 10000));
  EXPECT_EQ(head.frames_at_speed(), want);

  // A settings change: stop, then start with the new values.
  ptz.stop();
  {
    auto lk = cfg.guard();
    g->baud_rate = 9600;
    g->address = 1;
  }
  ASSERT_EQ(ptz.start(), 0);
  ptz.control(1, 0);
  ASSERT_TRUE(wait_until([&] { return head.frames_at_speed().size() == want.size() + 1; }, 10000));
  EXPECT_EQ(head.frames_at_speed().back(), "9600 FF010004202045");
  ptz.stop();
}

TEST_F(MeridPelcodTest, start_fails_without_the_group_or_the_port) {
  // A store that was never loaded holds no groups.
  {
    MeridCFG cfg;
    MeridPelcoD ptz(cfg);
    EXPECT_EQ(ptz.start(), -1);
  }
  // The group is there but no device answers at "/dev/ttymxc2".
  MeridCFG cfg;
  ASSERT_EQ(cfg.load(), 0);
  MeridPelcoD ptz(cfg);
  EXPECT_EQ(ptz.start(), -1);
  ptz.stop();
}
