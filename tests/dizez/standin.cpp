// A harmless stand-in for a watched program: waits until it is killed.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
