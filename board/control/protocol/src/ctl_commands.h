// The command handlers of this folder, one per command id.
#pragma once

#include "ctl_internal.h"

void cmd_power_off(ctl_ctx& c);
void cmd_reboot(ctl_ctx& c);
void cmd_factory_default(ctl_ctx& c);
void cmd_set_date_time(ctl_ctx& c);
void cmd_get_date_time(ctl_ctx& c);
void cmd_get_version(ctl_ctx& c);
void cmd_select_cfg_file(ctl_ctx& c);
void cmd_get_cfg_file(ctl_ctx& c);
void cmd_get_cfg_crc(ctl_ctx& c);
void cmd_set_log_params(ctl_ctx& c);
void cmd_get_log_params(ctl_ctx& c);
void cmd_delete_logs(ctl_ctx& c);
void cmd_get_log_class_name(ctl_ctx& c);
void cmd_set_web_login_enable(ctl_ctx& c);
void cmd_get_web_login_enable(ctl_ctx& c);
void cmd_set_web_password(ctl_ctx& c);
void cmd_check_web_login(ctl_ctx& c);
void cmd_set_net_interface(ctl_ctx& c);
void cmd_get_net_interface(ctl_ctx& c);
void cmd_get_interface_address(ctl_ctx& c);
void cmd_set_mac(ctl_ctx& c);
void cmd_set_net_address_dizez(ctl_ctx& c);
void cmd_set_networking_mode_dizez(ctl_ctx& c);
void cmd_set_uart(ctl_ctx& c);
void cmd_get_uart(ctl_ctx& c);
void cmd_get_uart_name(ctl_ctx& c);
void cmd_set_uart_bridge(ctl_ctx& c);
void cmd_get_uart_bridge(ctl_ctx& c);
void cmd_set_data_source(ctl_ctx& c);
void cmd_get_data_source(ctl_ctx& c);
void cmd_set_time_source(ctl_ctx& c);
void cmd_get_time_source(ctl_ctx& c);
void cmd_get_hw_error_count(ctl_ctx& c);
void cmd_get_hw_error_info(ctl_ctx& c);
void cmd_reset_hw_errors(ctl_ctx& c);
void cmd_get_temperature(ctl_ctx& c);
void cmd_get_system_info(ctl_ctx& c);
void cmd_get_led_state(ctl_ctx& c);
void cmd_get_app_name(ctl_ctx& c);
void cmd_set_application(ctl_ctx& c);
void cmd_get_application(ctl_ctx& c);
void cmd_reboot_dizez(ctl_ctx& c);
void cmd_sw_update(ctl_ctx& c);
void cmd_get_update_busy(ctl_ctx& c);
