// Checks an update archive before anything of it is unpacked or written: its
// signature (SHA-256, RSA or EC P-256 public key in PEM) and the names of its
// members, so that unpacking stays inside the target directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dz {

// Path of the public key that signs update archives (a unit path). The image
// carries the product's key there.
#ifndef DIZEZ_UPDATE_KEY
#define DIZEZ_UPDATE_KEY "/etc/update_pub.pem"
#endif
constexpr const char* UPDATE_KEY_PATH = DIZEZ_UPDATE_KEY;
// Every signed file has its signature beside it, under its own name plus this.
constexpr const char* UPDATE_SIG_SUFFIX = ".sig";
// A refused archive is renamed to its name plus this, so the next one is found.
constexpr const char* UPDATE_REJECTED_SUFFIX = ".rejected";

// 0 when `sig` holds the signature over the whole of `file` (as
// `openssl dgst -sha256 -sign` writes it) made with the private key of the
// PEM public key `key_pem`; -1 otherwise (reason in *why).
int verify_file_signature(const std::string& file, const std::string& sig, const std::string& key_pem,
                          std::string* why = nullptr);
// `file` against file + ".sig" and the update key; 0 when it verifies.
int verify_update_file(const std::string& file, std::string* why = nullptr);

// Reads up to `n` bytes into `buf`; returns the count, 0 at the end, -1 on error.
using byte_reader = std::function<long(uint8_t* buf, size_t n)>;

// Whether the members of an archive stay inside the directory it is unpacked
// into: no absolute name, no ".." component, nothing at or below a member that
// is a symbolic link, no hard link to a name that is not an earlier member.
// Collects the top-level entries (first name component) in archive order.
class member_checker {
 public:
  // False (reason in why()) when the member is refused.
  bool add(const std::string& name, bool is_symlink, bool is_hardlink, const std::string& link_target);
  const std::vector<std::string>& top_level() const { return top_; }
  const std::string& why() const { return why_; }

 private:
  bool normalise(const std::string& name, std::string* out);
  std::vector<std::string> symlinks_, members_, top_;
  std::string why_;
};

// Lists a tar stream (uncompressed bytes from `read`) and checks every member.
// 0 when all are accepted; -1 with the reason in *why.
int check_tar_stream(const byte_reader& read, std::vector<std::string>* top, std::string* why);
// Lists a "newc" cpio stream (the initramfs format) and checks every member.
int check_cpio_stream(const byte_reader& read, std::vector<std::string>* top, std::string* why);

// The same over files: a bzip2-compressed tar archive and an uncompressed cpio archive.
int check_tar_bz2_file(const std::string& path, std::vector<std::string>* top, std::string* why);
int check_cpio_file(const std::string& path, std::vector<std::string>* top, std::string* why);

}  // namespace dz
