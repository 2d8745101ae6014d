// Time synchronisation with chrony: stop a running chronyd, step the clock
// once from the server, then leave chronyd running as the daemon.
#pragma once

// server: dotted IPv4 address (four decimal octets, nothing else);
// offset_seconds: added to the server's time (0 = no offset option).
// 0 once the commands were run; -1 (nothing run) for a server that is not an address.
int setup_ntp(const char* server, int offset_seconds);
bool file_exists(const char* path);
