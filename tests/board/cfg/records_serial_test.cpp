// Serial and data records: the control port whose "uart" key names its
// group, the bridge and data source sub-groups, GPS and Pelco-D.
#include "records_fixture.h"

namespace {
using rec_test::Unit;
}  // namespace

TEST(cfg_records_serial, ControlPortFollowsItsStoredNumber) {
  // The two groups cover both cases: uart_2 holds a number that differs from its group name, while
  // uart_7 has no "uart" key and so keeps its slot number 7.
  Unit u(R"(qbrx = { uart_2 = { uart = 5; state = 1; speed = 9600; };
                     uart_7 = { parity = 2; flow_control = 1; }; };)");
  for (int p = 0; p < 10; ++p) {
    const uart_cmd_cfg* c = u.at<uart_cmd_cfg>(SLOT_uart_cmd_cfg + p);
    ASSERT_NE(c, nullptr);
    // Port 2 is the one with changed values and is checked separately after the loop.
    if (p == 2) continue;
    EXPECT_EQ(c->uart, p);
    EXPECT_EQ(c->state, 0) << p;
    EXPECT_EQ(c->speed, 115200) << p;
    EXPECT_EQ(c->data_size, 8) << p;
    EXPECT_EQ(c->parity, p == 7 ? 2 : 0) << p;
    EXPECT_EQ(c->flow_control, p == 7 ? 1 : 0) << p;
  }
  uart_cmd_cfg* c2 = u.at<uart_cmd_cfg>(SLOT_uart_cmd_cfg + 2);
  EXPECT_EQ(c2->uart, 5);
  EXPECT_EQ(c2->state, 1);
  EXPECT_EQ(c2->speed, 9600);
  c2->data_size = 7;
  // The target group is built from the current value of uart, not from the slot. Slot 2 holds 5
  // here, so the record goes to qbrx.uart_5.
  ASSERT_EQ(c2->Write(), 0);
  auto doc = u.read_back();
  EXPECT_EQ(static_cast<int>(doc->lookup("qbrx.uart_5.data_size")), 7);
  // No uart_5 group existed before, so 9600 was carried over by the record from uart_2. Writing
  // stores the other fields as well as the changed one.
  EXPECT_EQ(static_cast<int>(doc->lookup("qbrx.uart_5.speed")), 9600);
  // The group it was read from is left as the file had it.
  EXPECT_FALSE(doc->exists("qbrx.uart_2.data_size"));
  EXPECT_EQ(static_cast<int>(doc->lookup("qbrx.uart_2.uart")), 5);
}

TEST(cfg_records_serial, BridgesAndDataSourcesUseTheirSubGroups) {
  Unit u(R"(qbrx = {
    uart_to_eth = { uart_9 = { state = 1; baud_rate = 921600; net_protocol = 1; ip = "224.1.1.1"; port = 4000; }; };
    data_source = { data_3 = { source_type = 2; buad_rate = 14; uart_number = 4; ip = "239.0.0.1"; }; };
    gps_device = { uart = "/dev/ttymxc3"; speed = 6; };
    pelco_d = { uart_speed = 2400; address = 7; enabled = 1; };
    pelco_d_setup = { dev_name = "ttymxc1"; PD_app_enable = 1; };
  };)");
  const uart_to_eth* b9 = u.at<uart_to_eth>(SLOT_uart_to_eth + 9);
  EXPECT_EQ(b9->index, 9);
  // The value is kept as given, with no conversion between a plain rate such as 921600 and a small
  // number such as the default 2.
  EXPECT_EQ(b9->baud_rate, 921600);
  EXPECT_EQ(b9->ip, "224.1.1.1");
  // The group has no "delay" key, so 10 is the default surviving beside the values that were read.
  EXPECT_EQ(b9->delay, 10);
  const uart_to_eth* b0 = u.at<uart_to_eth>(SLOT_uart_to_eth);
  EXPECT_EQ(b0->baud_rate, 2);  // the bare default
  EXPECT_EQ(b0->ip, "0.0.0.0");

  const data_source* d3 = u.at<data_source>(SLOT_data_source + 3);
  EXPECT_EQ(d3->source_type, 2);
  EXPECT_EQ(d3->buad_rate, 14);  // the speed code is stored unchanged
  EXPECT_EQ(d3->ip, "239.0.0.1");
  EXPECT_EQ(d3->record_opt, 1);
  // Item 0 has no group in the file and shows the default port.
  EXPECT_EQ(u.at<data_source>(SLOT_data_source)->port, 200);

  EXPECT_EQ(u.at<gps_device>(SLOT_gps_device)->uart, "/dev/ttymxc3");
  EXPECT_EQ(u.at<gps_device>(SLOT_gps_device)->delay, 100);
  EXPECT_EQ(u.at<pelco_d>(SLOT_pelco_d)->address, 7);
  EXPECT_EQ(u.at<pelco_d_setup>(SLOT_pelco_d_setup)->dev_name, "ttymxc1");

  // Neither uart_4 nor data_1 is in the file, so both writes have to add a new sub-group to a
  // parent that already exists.
  uart_to_eth* b4 = u.at<uart_to_eth>(SLOT_uart_to_eth + 4);
  b4->port = 1234;
  ASSERT_EQ(b4->Write(), 0);
  data_source* d1 = u.at<data_source>(SLOT_data_source + 1);
  d1->source_type = 5;
  ASSERT_EQ(d1->Write(), 0);
  auto doc = u.read_back();
  EXPECT_EQ(static_cast<int>(doc->lookup("qbrx.uart_to_eth.uart_4.port")), 1234);
  EXPECT_EQ(static_cast<int>(doc->lookup("qbrx.data_source.data_1.source_type")), 5);
  // The neighbour uart_9 has to survive the addition of uart_4 under the same parent.
  EXPECT_EQ(static_cast<int>(doc->lookup("qbrx.uart_to_eth.uart_9.baud_rate")), 921600);
}
