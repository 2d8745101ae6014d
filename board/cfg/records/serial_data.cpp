// Serial, data and pan-tilt records.
#include "serial_data.h"

namespace {

using U = uart_cmd_cfg;
// The port number is both a stored key and the instance member, unlike in the other indexed
// records here. The speed default is written as a plain rate, while uart_to_eth and gps_device
// default to 2, so speed values cannot be carried over from one record to another.
constexpr cfg_key uart_cmd_cfg_keys[] = {
    k_int<&U::uart>("uart", 0, 1),  // the port itself
    k_int<&U::state>("state", 0),
    k_int<&U::speed>("speed", 115200),
    k_int<&U::data_size>("data_size", 8),
    k_int<&U::parity>("parity", 0),
    k_int<&U::flow_control>("flow_control", 0),
};
// The group name is formatted from the port number instead of being taken from a table: port 3
// gives uart_3. This descriptor therefore sets no upper limit on the port.
const cfg_class_desc uart_cmd_cfg_desc{
    .class_name = "uart_cmd_cfg",
    .path = cfg_path::top_format,
    .format = "uart_%d",
    .keys = uart_cmd_cfg_keys,
    .instance = f_int<&U::uart>(),
};

// These names repeat those of the command ports but do not clash with them, since they lie inside
// the uart_to_eth group.
constexpr const char* bridge_names[] = {"uart_0", "uart_1", "uart_2", "uart_3", "uart_4",
                                        "uart_5", "uart_6", "uart_7", "uart_8", "uart_9"};
using B = uart_to_eth;
constexpr cfg_key uart_to_eth_keys[] = {
    k_int<&B::state>("state", 0),
    k_int<&B::delay>("delay", 10),
    k_int<&B::data_size>("data_size", 8),
    k_int<&B::parity>("parity", 0),
    k_int<&B::baud_rate>("baud_rate", 2),
    k_int<&B::flow_control>("flow_control", 0),
    k_int<&B::net_protocol>("net_protocol", 0),
    k_int<&B::server_client>("server_client", 0),
    k_int<&B::addr_type>("addr_type", 0),
    k_int<&B::port>("port", 0),
    k_str<&B::ip>("ip", "0.0.0.0"),
};
const cfg_class_desc uart_to_eth_desc{
    .class_name = "uart_to_eth",
    .path = cfg_path::group_names,
    .group = "uart_to_eth",
    .names = bridge_names,
    .keys = uart_to_eth_keys,
    .instance = f_int<&B::index>(),
};

constexpr const char* data_names[] = {"data_0", "data_1", "data_2", "data_3"};
using DS = data_source;
// The spelling "buad_rate" is part of the stored format and has to stay in step with existing
// files.
constexpr cfg_key data_source_keys[] = {
    k_int<&DS::source_type>("source_type", 0),
    k_str<&DS::ip>("ip", "0.0.0.0"),
    k_int<&DS::port>("port", 200),
    k_int<&DS::net_protocol>("net_protocol", 0),
    k_int<&DS::uart_number>("uart_number", 0),
    k_int<&DS::buad_rate>("buad_rate", 6),
    k_int<&DS::flow_ctl>("flow_ctl", 0),
    k_int<&DS::record_opt>("record_opt", 1),
};
// The four names allow indexes 0 to 3, and index 2 is data_source.data_2.
const cfg_class_desc data_source_desc{
    .class_name = "data_source",
    .path = cfg_path::group_names,
    .group = "data_source",
    .names = data_names,
    .keys = data_source_keys,
    .instance = f_int<&DS::index>(),
};

// The port is a text here, a full device path, not a number as in uart_cmd_cfg. The data_size
// default is 1 where the other serial records have 8, so the two are not on the same scale.
constexpr cfg_key gps_device_keys[] = {
    k_str<&gps_device::uart>("uart", "/dev/ttymxc0"),
    k_int<&gps_device::state>("state", 0),
    k_int<&gps_device::delay>("delay", 100),
    k_int<&gps_device::speed>("speed", 2),
    k_int<&gps_device::data_size>("data_size", 1),
    k_int<&gps_device::parity>("parity", 0),
    k_int<&gps_device::flow_control>("flow_control", 0),
};
const cfg_class_desc gps_device_desc{.class_name = "gps_device", .group = "gps_device", .keys = gps_device_keys};

constexpr cfg_key pelco_d_keys[] = {
    k_int<&pelco_d::uart_speed>("uart_speed", 9600),
    k_int<&pelco_d::address>("address", 1),
    k_int<&pelco_d::enabled>("enabled", 0),
};
const cfg_class_desc pelco_d_desc{.class_name = "pelco_d", .group = "pelco_d", .keys = pelco_d_keys};

// The device name is given without its directory, unlike the path in gps_device. This group has
// its own enable flag, separate from "enabled" in pelco_d, and both start at 0.
constexpr cfg_key pelco_d_setup_keys[] = {
    k_str<&pelco_d_setup::dev_name>("dev_name", "ttymxc2"),
    k_int<&pelco_d_setup::PD_app_enable>("PD_app_enable", 0),
};
const cfg_class_desc pelco_d_setup_desc{
    .class_name = "pelco_d_setup", .group = "pelco_d_setup", .keys = pelco_d_setup_keys};

}  // namespace

// The port passed to init() selects the group and ends up in the uart member through the
// descriptor's instance entry.
uart_cmd_cfg::uart_cmd_cfg(libconfig::Config* cfg, int port) : cfg_record(cfg, uart_cmd_cfg_desc) { init(port); }
uart_to_eth::uart_to_eth(libconfig::Config* cfg, int idx) : cfg_record(cfg, uart_to_eth_desc) { init(idx); }
data_source::data_source(libconfig::Config* cfg, int idx) : cfg_record(cfg, data_source_desc) { init(idx); }
gps_device::gps_device(libconfig::Config* cfg) : cfg_record(cfg, gps_device_desc) { init(); }
pelco_d::pelco_d(libconfig::Config* cfg) : cfg_record(cfg, pelco_d_desc) { init(); }
pelco_d_setup::pelco_d_setup(libconfig::Config* cfg) : cfg_record(cfg, pelco_d_setup_desc) { init(); }

// Connects each class to its descriptor for the registry; a serial record added to this file has
// to be listed here too.
void cfg_register_serial_data(cfg_registry& r) {
  r.add<uart_cmd_cfg>(uart_cmd_cfg_desc);
  r.add<uart_to_eth>(uart_to_eth_desc);
  r.add<data_source>(data_source_desc);
  r.add<gps_device>(gps_device_desc);
  r.add<pelco_d>(pelco_d_desc);
  r.add<pelco_d_setup>(pelco_d_setup_desc);
}
