// Scan outputs in the format of `iw dev wlan0 scan` (standard output and
// error together), for the parser and the stub iw of the manager tests.
#pragma once

namespace wifi_fixtures {

// Three access points: "Office" twice (open -70 dBm, then secured -55 dBm),
// "Cafe" open without a signal line, a hidden network, one named "Hidden",
// and "Lab" with WPA.
inline const char* const kScanMixed =
    "BSS 00:11:22:33:44:01(on wlan0)\n"
    "\tlast seen: 1201.448s [boottime]\n"
    "\tTSF: 1193412270 usec (0d, 00:19:53)\n"
    "\tfreq: 2412\n"
    "\tbeacon interval: 100 TUs\n"
    "\tcapability: ESS ShortSlotTime (0x0401)\n"
    "\tsignal: -70.00 dBm\n"
    "\tlast seen: 12 ms ago\n"
    "\tSSID: Office\n"
    "\tSupported rates: 1.0* 2.0* 5.5* 11.0* 6.0 9.0 12.0 18.0 \n"
    "\tDS Parameter set: channel 1\n"
    "BSS 00:11:22:33:44:02(on wlan0) -- associated\n"
    "\tfreq: 2437\n"
    "\tcapability: ESS Privacy ShortSlotTime (0x0411)\n"
    "\tsignal: -55.00 dBm\n"
    "\tSSID: Office\n"
    "\tRSN:\t * Version: 1\n"
    "\t\t * Group cipher: CCMP\n"
    "\t\t * Pairwise ciphers: CCMP\n"
    "\t\t * Authentication suites: PSK\n"
    "\tBSS Load:\n"
    "\t\t * station count: 3\n"
    "BSS 00:11:22:33:44:03(on wlan0)\n"
    "\tfreq: 2462\n"
    "\tSSID: Cafe\n"
    "BSS 00:11:22:33:44:04(on wlan0)\n"
    "\tfreq: 2412\n"
    "\tsignal: -40.00 dBm\n"
    "\tSSID: \n"
    "BSS 00:11:22:33:44:05(on wlan0)\n"
    "\tsignal: -41.00 dBm\n"
    "\tSSID: Hidden\n"
    "BSS 00:11:22:33:44:06(on wlan0)\n"
    "\tfreq: 5180\n"
    "\tsignal: -49.00 dBm\n"
    "\tSSID: Lab\n"
    "\tWPA:\t * Version: 1\n";

// The network is down.
inline const char* const kScanDown = "command failed: Network is down (-100)\n";

}  // namespace wifi_fixtures
