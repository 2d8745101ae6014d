// Root prefix: every absolute path the unit owns is resolved under UNIT_ROOT
// (unset or empty on the board itself).
#pragma once

#include <string>

// The current root prefix ("" when unset), read from the environment each call.
std::string unit_root();
// Maps an absolute unit path to UNIT_ROOT + path. Relative paths are returned unchanged.
std::string unit_path(const std::string& abs_path);
