#include "startup.h"

// libx265 keeps a few buffers of every encoder past its close; they are its
// own. Read only by the leak checker of a sanitizer build.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

int main(int argc, char** argv) { return qbrx_main(argc, argv); }
