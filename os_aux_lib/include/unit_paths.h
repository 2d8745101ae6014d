// Root prefix: every absolute path the unit owns is resolved under UNIT_ROOT
// (unset or empty on the board itself).
#pragma once

#include <string>

// The current root prefix ("" when unset), read from the environment each call.
std::string unit_root();
// Maps an absolute unit path to UNIT_ROOT + path. Relative paths are returned unchanged.
std::string unit_path(const std::string& abs_path);
// The inverse of unit_path: a path below UNIT_ROOT back to the unit's own
// absolute path ("/srv/sda1/a" gives "/sda1/a" with UNIT_ROOT=/srv); any other
// path is returned unchanged.
std::string unit_board_path(const std::string& real_path);
// Name of a machine-wide object of the unit (a shared-memory object or a
// message queue): `base` itself on the board (UNIT_ROOT unset or empty);
// under UNIT_ROOT, `base` followed by "_" and a tag derived from the root, so
// units with different roots on one machine never share one.
std::string unit_shared_name(const std::string& base);
