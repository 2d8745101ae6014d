// Board services of the board program: one include for all of them.
//
//   uart.h            serial ports (raw, polled termios layer)
//   net_utils.h       interface rules, MAC files, interface set-up, dhcpd,
//                     access daemons, probes, text capture
//   gpio_leds.h       sysfs GPIO, LED/switch tables, application registers
//   sys_info.h        device-tree identity, system summary, USB inventory
//   time_sync.h       NTP set-up with chrony
//   minor_services.h  log_msg, update refusal, hardware stubs, watchdog,
//                     filter bridge, media library binding
#pragma once

#include "gpio_leds.h"
#include "minor_services.h"
#include "net_utils.h"
#include "sys_info.h"
#include "time_sync.h"
#include "uart.h"
