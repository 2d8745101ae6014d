// The Merid editions' network settings come from their own settings store
// ("/management/kolvat1.cfg" for id 8, "/management/pyrrin1.cfg" for id 6).
#include "dizez/merid_settings.h"
#include "dizez/network.h"

#include "unit_test_support.h"

#include <gtest/gtest.h>

using unit_test::TempRoot;

TEST(DizezMeridSettings, KolvetTakesItsNetworkFromItsStore) {
  TempRoot root;
  root.write("/management/APP_RUN", "KOLVET");
  root.write("/management/kolvat1.cfg", R"({
    "mtu": {"enable": 1, "mtu": 1400},
    "network_setup0": {"net_type": 0, "net_enable": 1, "net_mode": 1, "ip_address": "10.1.0.30",
                       "mask_address": "255.255.0.0", "gateway_address": "10.1.0.1", "subnet": "10.1.0.0",
                       "range_min": "10.1.0.31", "range_max": "10.1.0.200"},
    "network_setup3": {"net_type": 1, "net_enable": 1, "net_mode": 2, "ip_address": "10.3.0.30",
                       "mask_address": "255.255.255.0", "gateway_address": "10.3.0.1", "subnet": "10.3.0.0",
                       "range_min": "10.3.0.31", "range_max": "10.3.0.200"}
  })");
  // A pyrrin store beside it is not read for id 8.
  root.write("/management/pyrrin1.cfg", R"({"mtu": {"enable": 0, "mtu": 900}})");
  const dz::net_params_t p = dz::get_network_params_by_app(8);
  EXPECT_EQ(p.mtu_enable, 1);
  EXPECT_EQ(p.mtu_val, 1400);
  EXPECT_EQ(p.e[0].address, "10.1.0.30");
  EXPECT_EQ(p.e[0].netmask, "255.255.0.0");
  EXPECT_EQ(p.e[0].gateway, "10.1.0.1");
  EXPECT_EQ(p.e[0].mode, 1);
  EXPECT_EQ(p.e[3].enabled, 1);
  EXPECT_EQ(p.e[3].mode, 2);
  EXPECT_EQ(p.e[3].range_max, "10.3.0.200");
  // The supervisor never writes the store.
  EXPECT_EQ(root.read("/management/pyrrin1.cfg"), R"({"mtu": {"enable": 0, "mtu": 900}})");
}
