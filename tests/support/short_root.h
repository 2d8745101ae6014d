// The temporary root seen as "/srv": the recording tasks take index base
// names of at most 50 characters ("/sd1/mux2/<name>" fits, a long temporary
// root in front of it does not). The calling process enters a private mount
// namespace and bind-mounts the root at "/srv"; UNIT_ROOT becomes "/srv".
#pragma once
#include <string>

namespace unit_test {

constexpr const char* kShortRoot = "/srv";

// False with the reason when that cannot be done (not root, "/srv" missing
// or not empty, no mount namespace); the test then skips.
bool enter_short_root(const std::string& root, std::string* why);
// UNIT_ROOT back to the long root (the bind goes with the process).
void leave_short_root(const std::string& root);

}  // namespace unit_test
