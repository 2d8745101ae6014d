/*
 * Sound-card stand-in for machines without one: an ALSA PCM type "unitsim"
 * (an external plugin that ALSA loads through its configuration) that runs
 * at real time. Capture delivers the raw bytes of "infile" (read in a loop,
 * silence without it) and reports an overrun when the reader falls a whole
 * buffer behind; playback consumes at the stream's rate and appends what it
 * is given to "outfile".
 *
 *   pcm_type.unitsim { lib "<path of this module>" }
 *   pcm.!default { type unitsim infile "/path/tone.raw" outfile "/path/out.raw" }
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

/* Plays the part of a sound card by deriving the device position from the monotonic clock and
   moving bytes from or to plain files. ALSA calls the open function at the end, which reads the
   configuration, allocates this state and registers the callbacks. Starting zeroes the counters
   and arms a timer whose descriptor wakes the polling application; the pointer callback then turns
   elapsed time into frames, and the transfer callback copies the data. Closing releases the
   descriptors and the state. */
typedef struct {
  snd_pcm_ioplug_t io;
  int fd_in;
  int fd_out;
  int timer;
  int running;
  uint64_t last_ns;
  double frames_acc;           /* fractional frames since last_ns */
  snd_pcm_uframes_t produced;  /* capture: frames the device made; playback: frames consumed */
  snd_pcm_uframes_t taken;     /* capture: frames handed to the reader; playback: frames written */
} unitsim_t;

/* The monotonic clock is not moved by changes to the system time, so the stream position cannot
   jump with them. */
static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* Carries the fraction over so that the rate stays exact: at 44100 Hz, 5 ms are 220.5 frames,
   counted as 220 and then 221. last_ns must have been set by sim_start, or the first call would
   count the time since the clock's origin. */
static void advance(unitsim_t* s) {
  uint64_t t = now_ns();
  s->frames_acc += (double)(t - s->last_ns) * s->io.rate / 1e9;
  s->last_ns = t;
  snd_pcm_uframes_t whole = (snd_pcm_uframes_t)s->frames_acc;
  s->frames_acc -= (double)whole;
  s->produced += whole;
}

static int sim_start(snd_pcm_ioplug_t* io) {
  unitsim_t* s = io->private_data;
  struct itimerspec it;
  memset(&it, 0, sizeof it);
  /* Ticks every 5 ms. The first expiry must be nonzero too, since a zero it_value disarms a
     timerfd. */
  it.it_interval.tv_nsec = 5000000;
  it.it_value.tv_nsec = 5000000;
  timerfd_settime(s->timer, 0, &it, NULL);
  s->last_ns = now_ns();
  s->frames_acc = 0;
  s->produced = 0;
  s->taken = 0;
  s->running = 1;
  return 0;
}

static int sim_stop(snd_pcm_ioplug_t* io) {
  unitsim_t* s = io->private_data;
  struct itimerspec it;
  memset(&it, 0, sizeof it);
  /* An all-zero setting disarms the timer, so a stopped stream no longer wakes its poller. The
     counters keep their values for sim_pointer. */
  timerfd_settime(s->timer, 0, &it, NULL);
  s->running = 0;
  return 0;
}

static snd_pcm_sframes_t sim_pointer(snd_pcm_ioplug_t* io) {
  unitsim_t* s = io->private_data;
  if (!s->running) return (snd_pcm_sframes_t)(s->produced % io->buffer_size);
  advance(s);
  if (io->stream == SND_PCM_STREAM_CAPTURE) {
    /* The reader is more than one buffer behind: with a buffer of 4800 frames, 10000 produced and
       5000 read leave 5000 waiting, so ALSA is told of an overrun. */
    if (s->produced - io->appl_ptr > io->buffer_size) return -EPIPE;
  } else if (s->produced > io->appl_ptr) {
    /* Nothing left to play: the device idles instead of reporting an underrun. */
    s->produced = 0;
  s->taken = 0;
    s->frames_acc = 0;
  }
  return (snd_pcm_sframes_t)(s->produced % io->buffer_size);
}

/* Fills dst completely whatever happens. At the end of the file it rewinds and goes on from byte
   0, so the file should hold whole frames or the channels shift at the seam. An empty, unseekable
   or failing file, or none, leaves the rest as zero bytes. */
static void read_loop(unitsim_t* s, char* dst, size_t bytes) {
  while (bytes > 0) {
    ssize_t n = s->fd_in >= 0 ? read(s->fd_in, dst, bytes) : -1;
    if (n == 0 && s->fd_in >= 0 && lseek(s->fd_in, 0, SEEK_SET) == 0) {
      n = read(s->fd_in, dst, bytes);
    }
    if (n <= 0) {
      memset(dst, 0, bytes);
      return;
    }
    dst += n;
    bytes -= (size_t)n;
  }
}

static snd_pcm_sframes_t sim_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                      snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  unitsim_t* s = io->private_data;
  /* The physical width counts storage bits: 16-bit stereo gives 16 / 8 * 2 = 4 bytes per frame,
     packed 24-bit stereo 6. */
  const size_t frame_bytes = (size_t)snd_pcm_format_physical_width(io->format) / 8 * io->channels;
  /* ALSA gives first and step in bits, hence the division by 8. Using area 0 for all channels
     holds only for interleaved access, which set_constraints enforces. */
  char* buf = (char*)areas[0].addr + (areas[0].first + areas[0].step * offset) / 8;
  s->taken += size;
  if (io->stream == SND_PCM_STREAM_CAPTURE) {
    read_loop(s, buf, size * frame_bytes);
  } else if (s->fd_out >= 0) {
    size_t left = size * frame_bytes;
    while (left > 0) {
      ssize_t n = write(s->fd_out, buf, left);
      /* A failed write drops the rest of the block, yet the full size is still returned, so
         playback goes on. */
      if (n <= 0) break;
      buf += n;
      left -= (size_t)n;
    }
  }
  return (snd_pcm_sframes_t)size;
}

static int sim_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
  unitsim_t* s = io->private_data;
  uint64_t ticks;
  (void)pfd;
  (void)nfds;
  /* Reading clears the expiry count; otherwise the descriptor would stay readable and poll would
     return at once. The timer is non-blocking, so this does not hang when no tick is pending. */
  if (read(s->timer, &ticks, sizeof ticks) < 0) ticks = 0;
  *revents = io->stream == SND_PCM_STREAM_CAPTURE ? POLLIN : POLLOUT;
  return 0;
}

static int sim_close(snd_pcm_ioplug_t* io) {
  unitsim_t* s = io->private_data;
  if (s->fd_in >= 0) close(s->fd_in);
  if (s->fd_out >= 0) close(s->fd_out);
  if (s->timer >= 0) close(s->timer);
  free(s);
  return 0;
}

static const snd_pcm_ioplug_callback_t sim_callbacks = {
    .start = sim_start,
    .stop = sim_stop,
    .pointer = sim_pointer,
    .transfer = sim_transfer,
    .close = sim_close,
    .poll_revents = sim_poll_revents,
};

/* Limits what an application can negotiate. The smallest buffer, 128 bytes, is two of the smallest
   periods of 64, matching the minimum of 2 periods. */
static int set_constraints(snd_pcm_ioplug_t* io) {
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {
      SND_PCM_FORMAT_S16_LE,  SND_PCM_FORMAT_S16_BE,     SND_PCM_FORMAT_U16_LE,     SND_PCM_FORMAT_U16_BE,
      SND_PCM_FORMAT_S8,      SND_PCM_FORMAT_U8,         SND_PCM_FORMAT_MU_LAW,     SND_PCM_FORMAT_A_LAW,
      SND_PCM_FORMAT_S32_LE,  SND_PCM_FORMAT_S32_BE,     SND_PCM_FORMAT_U32_LE,     SND_PCM_FORMAT_U32_BE,
      SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S24_3BE,    SND_PCM_FORMAT_U24_3LE,    SND_PCM_FORMAT_U24_3BE,
      SND_PCM_FORMAT_FLOAT_BE, SND_PCM_FORMAT_FLOAT_LE,  SND_PCM_FORMAT_FLOAT64_BE, SND_PCM_FORMAT_FLOAT64_LE};
  int err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, sizeof formats / sizeof formats[0],
                                           formats)) < 0)
    return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0) return err;
  return snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 1 << 22);
}

SND_PCM_PLUGIN_DEFINE_FUNC(unitsim) {
  snd_config_iterator_t i, next;
  const char* infile = NULL;
  const char* outfile = NULL;
  unitsim_t* s;
  int err;
  (void)root;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
    if (!strcmp(id, "infile")) {
      if (snd_config_get_string(n, &infile) < 0) return -EINVAL;
      continue;
    }
    if (!strcmp(id, "outfile")) {
      if (snd_config_get_string(n, &outfile) < 0) return -EINVAL;
      continue;
    }
    /* Unknown keys fail the open, so a misspelt "infile" does not pass as silence. Nothing is
       allocated yet, so a plain return is enough. */
    SNDERR("Unknown field %s", id);
    return -EINVAL;
  }
  s = calloc(1, sizeof *s);
  if (!s) return -ENOMEM;
  /* All three descriptors are set before the first jump to fail: calloc left them 0, and the
     cleanup there would close descriptor 0. */
  s->fd_in = infile ? open(infile, O_RDONLY | O_CLOEXEC) : -1;
  s->fd_out = outfile ? open(outfile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  s->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  /* An infile that cannot be opened is an error, whereas an outfile that cannot be opened leaves
     fd_out at -1 and playback is discarded. */
  if ((infile && s->fd_in < 0) || s->timer < 0) {
    err = -ENOENT;
    goto fail;
  }
  s->io.version = SND_PCM_IOPLUG_VERSION;
  s->io.name = "unit sound-card stand-in";
  s->io.mmap_rw = 0;
  s->io.callback = &sim_callbacks;
  s->io.private_data = s;
  s->io.poll_fd = s->timer;
  s->io.poll_events = POLLIN; /* the timer is readable; poll_revents turns that into POLLOUT for playback */
  if ((err = snd_pcm_ioplug_create(&s->io, name, stream, mode)) < 0) goto fail;
  if ((err = set_constraints(&s->io)) < 0) {
    /* Deleting the plugin closes the PCM and thereby runs sim_close, which frees s. Going to fail
       here would release everything twice. */
    snd_pcm_ioplug_delete(&s->io);
    return err;
  }
  *pcmp = s->io.pcm;
  return 0;
fail:
  if (s->fd_in >= 0) close(s->fd_in);
  if (s->fd_out >= 0) close(s->fd_out);
  if (s->timer >= 0) close(s->timer);
  free(s);
  return err;
}

/* Exports the versioned symbol by which ALSA recognises the open function of this type. */
SND_PCM_PLUGIN_SYMBOL(unitsim);
