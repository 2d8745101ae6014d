// vexa_codec.out: "-s <any>" serves decode requests on "33333"/"33334";
// "-d <channel> -p <port> -u <url>" decodes one channel directly; "-d" and
// "-p" without a URL ask a running server for the channel and count frames.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decode_server.h"
#include "systemlog.h"

namespace {

void sighandler(int sig, siginfo_t* /*info*/, void* /*context*/) {
  if (sig == SIGPIPE) return;
  g_active = 0;
  char text[48];
  int n = 0;
  const char prefix[] = "Received signal ";
  memcpy(text, prefix, sizeof(prefix) - 1);
  n = sizeof(prefix) - 1;
  char digits[12];
  int d = 0;
  unsigned v = static_cast<unsigned>(sig);
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && d < 11);
  while (d) text[n++] = digits[--d];
  text[n++] = '\n';
  ssize_t w = write(STDOUT_FILENO, text, static_cast<size_t>(n));
  (void)w;
  // The mode that runs ends its workers and removes its queues, then main
  // returns 0.
}

// Waits until the element's task ended by itself or a stop signal came.
void wait_element(phsyq_t* q) {
  while (g_active && q->is_active(q)) usleep(50 * 1000);
}

// A whole decimal number in int range; false otherwise.
bool parse_int(const char* text, int* out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

void wrong_command_line() { printf("%s.%d Worng Command Line\n\r", "main", __LINE__); }

int run_one_channel(int channel, int port, const std::string& url) {
  phsyq_params_t p{};
  p.mode = PHSYQ_MODE_TX;
  p.channel = channel;
  p.url = url;
  p.port = port;
  phsyq_t* q = phsyq_open(&p);
  if (!q) return 0;
  q->start(q);
  wait_element(q);
  q->fclose(q);
  return 0;
}

int run_test_requester(int channel, int port) {
  phsyq_params_t p{};
  p.mode = PHSYQ_MODE_RX;
  p.channel = channel;
  p.port = port;
  p.url = "udp://@:123" + std::to_string(channel + 5);
  phsyq_t* q = phsyq_open(&p);
  if (!q) return 0;
  block_fifo_t* fifo = block_FifoNew();
  q->connect(q, fifo);
  printf("%s.%d start demux[%d]\n\r", __FUNCTION__, __LINE__, channel);
  q->start(q);
  int frames = 0;
  while (frames < 1000 && g_active) {
    block_t* b = block_FifoGetTimeout(fifo, 100);
    if (b) {
      frames++;
      block_Release(b);
    } else if (!q->is_active(q)) {
      break;  // the server did not answer: nothing will come
    }
  }
  q->fclose(q);
  block_FifoRelease(fifo);
  printf("%s.%d frames(%d)\n\r", __FUNCTION__, __LINE__, frames);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_sigaction = sighandler;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGPIPE, &sa, nullptr);
  systemlog_set_mask(0x19);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  int channel = -1, port = 0;
  std::string url;
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "s:d:p:u:")) != -1) {
    switch (c) {
      case 's':
        decode_server(PHSYQ_REQUEST_PORT);
        if (!g_active) return 0;  // stopped by a signal
        break;
      case 'd':
        if (!parse_int(optarg, &channel)) {
          wrong_command_line();
          channel = -1;
        }
        break;
      case 'p':
        if (!parse_int(optarg, &port)) {
          wrong_command_line();
          port = 0;
        }
        break;
      case 'u':
        url = optarg;
        break;
      default:
        wrong_command_line();
        break;
    }
  }
  if (channel >= 0 && port > 0) {
    if (!url.empty()) return run_one_channel(channel, port, url);
    return run_test_requester(channel, port);
  }
  return 0;
}
