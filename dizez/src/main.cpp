// zoved_aravar: the supervisor program of the unit.
#include "dizez/supervisor.h"

#include <cstdio>
#include <exception>

int main() {
  try {
    return dz::supervisor_main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s.%d ERROR %s\n\r", __FUNCTION__, __LINE__, e.what());
    return 1;
  }
}
