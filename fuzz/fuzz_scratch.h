// Scratch folder of a fuzz target that writes files per input.
//
// Per-input files go to $TMPDIR when it is set, else to the memory file
// system /dev/shm when it is writable, else /tmp. On a disk file system every
// truncate and unlink of a file written per input costs block work (on this
// machine's ext4 with online discard, a synchronous discard per truncate):
// most of the time of the file-writing targets went there, none into our code.
// The folder is fresh (mkdtemp) and removed with everything in it at exit.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

inline std::string fuzz_scratch_dir(const char* prefix) {
  static std::vector<std::string>* made = nullptr;
  std::string base;
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') base = t;
  else base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/" + prefix + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  if (made == nullptr) {
    made = new std::vector<std::string>();
    std::atexit([] {
      for (const std::string& d : *made) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    });
  }
  made->push_back(tmpl);
  return tmpl;
}
