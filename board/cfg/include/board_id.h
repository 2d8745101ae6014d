// Board identity from the device tree.
#pragma once

// Reads "/proc/device-tree/drova_board_info/board-id" (4 bytes, big-endian)
// into id. 0 once the file opened (id unchanged when fewer than 4 bytes came),
// -1 when it cannot be opened.
int get_board_id(int& id);
