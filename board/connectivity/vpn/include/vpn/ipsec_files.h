// The three strongSwan files of the IPsec tunnel: "/management/ipsec.conf"
// (one IKEv2 tunnel with a pre-shared key), "/management/ipsec.secrets" (the
// key, owner-only from creation) and "/management/strongswan.conf" (made once,
// never rewritten). The texts and the checks of the values that enter them.
#pragma once

#include <cstddef>
#include <string>

namespace vpn {

constexpr const char* IPSEC_CONF = "/management/ipsec.conf";
constexpr const char* IPSEC_SECRETS = "/management/ipsec.secrets";
constexpr const char* STRONGSWAN_CONF = "/management/strongswan.conf";
constexpr const char* IP_FORWARD = "/proc/sys/net/ipv4/ip_forward";
constexpr const char* DEFAULT_IPSEC_ID = "@vpnserver";
// The identity field holds 80 bytes with its terminator.
constexpr size_t kIpsecIdBytes = 80;
// A server text of this many characters or fewer is refused.
constexpr size_t kIpsecServerMinChars = 7;
// Host names are at most this long.
constexpr size_t kHostNameMaxChars = 253;
constexpr size_t kStrongswanConfBytes = 345;

// The whole of "/management/ipsec.conf" for the server and identity (19 lines).
std::string ipsec_conf_text(const std::string& server, const std::string& id);
// The one line of "/management/ipsec.secrets".
std::string ipsec_secrets_text(const std::string& id, const std::string& psk);
// The 345 bytes of a new "/management/strongswan.conf".
const std::string& strongswan_conf_text();

// Checks of the values (charon runs the files as root: a line break would add
// directives, a quote would end the key early).
// A dotted IPv4 address, or a host name of letters, digits, dots and hyphens.
bool ipsec_server_ok(const std::string& server);
// "@" followed by letters, digits and "._-@", shorter than the 80-byte field.
bool ipsec_id_ok(const std::string& id);
// Any key without a double quote, CR, LF or NUL.
bool ipsec_psk_ok(const std::string& psk);
// The identity the files carry: id when it has more than one character and
// begins with "@", "@vpnserver" otherwise.
std::string ipsec_identity(const std::string& id);

// Creates "/management/strongswan.conf" when it is missing: 1 when the file
// exists afterwards, 0 when it could not be written. An existing file is never
// touched.
int ensure_strongswan_conf();

// Writes bytes to the unit path abs through a temporary file in the same
// folder, created with mode, synced and renamed over abs. False on failure
// (nothing replaced). With exclusive, an existing abs is left alone and the
// call fails with EEXIST.
bool write_unit_file(const std::string& abs, const std::string& bytes, unsigned mode, bool exclusive = false);

}  // namespace vpn
