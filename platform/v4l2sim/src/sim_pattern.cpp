// Test pattern of the simulated camera: a scrolling base picture (drawn once
// per format), the frame number in digits and as a binary strip.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "aux_utils.h"
#include "v4l2sim.h"

namespace {

// Must pack characters in the same order as fourcc_of in sim_desc.cpp, since the codes parsed
// there are compared with the constants below. Being constexpr lets them serve as case labels.
constexpr uint32_t fcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<unsigned char>(a)) | static_cast<uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(c)) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(d)) << 24;
}

constexpr uint32_t F_YUYV = fcc('Y', 'U', 'Y', 'V');
constexpr uint32_t F_UYVY = fcc('U', 'Y', 'V', 'Y');
constexpr uint32_t F_NV12 = fcc('N', 'V', '1', '2');
constexpr uint32_t F_NM12 = fcc('N', 'M', '1', '2');
constexpr uint32_t F_GREY = fcc('G', 'R', 'E', 'Y');
constexpr uint32_t F_Y16 = fcc('Y', '1', '6', ' ');

// One cell for each bit of the 32-bit counter. draw_strip and v4l2sim_read_counter both divide the
// width into this many cells plus two dark guard cells, so they must change together.
constexpr int kStripBits = 32;

// 5 x 7 digits, one byte per row, bit 4 = leftmost column.
const uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

struct yuv {
  uint8_t y, u, v;
};

// Integer conversion to limited-range YUV, where black has luma 16 and white 235. The 128 added
// before the division rounds. For the grey bar (191, 191, 191), y is (220 * 191 + 128) / 256 + 16
// = 180 and both chroma values are 128.
yuv rgb2yuv(int r, int g, int b) {
  int y = (66 * r + 129 * g + 25 * b + 128) / 256 + 16;
  int u = (-38 * r - 74 * g + 112 * b + 128) / 256 + 128;
  int v = (112 * r - 94 * g - 18 * b + 128) / 256 + 128;
  auto clip = [](int x) { return static_cast<uint8_t>(std::clamp(x, 0, 255)); };
  return {clip(y), clip(u), clip(v)};
}

// Base picture colour at (x, y): colour bars in the upper half, a diagonal
// ramp in the lower half, so a vertical scroll is visible everywhere.
yuv base_colour(int x, int y, int w, int h) {
  static const int bars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                 {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {32, 32, 32}};
  if (y < h / 2) {
    const int* c = bars[std::min(7, x * 8 / std::max(1, w))];
    // Dark rulings across the bars make the vertical scroll visible there too.
    const int k = ((y / 8) % 6 == 0) ? 2 : 1;
    // Halving the colour in 8 of every 48 rows gives the rulings: rows 0 to 7, 48 to 55 and so on.
    return rgb2yuv(c[0] / k, c[1] / k, c[2] / k);
  }
  // A triangle wave along x + y: the mask wraps the value at 512 and the next line folds the upper
  // half back down. With w = 1280 and x + y = 400, v is 400 * 255 / 320 = 318, which folds to 193.
  // The max guards against a zero divisor on very narrow pictures.
  int v = ((x + y) * 255 / std::max(1, w / 4)) & 0x1FF;
  if (v > 255) v = 511 - v;
  return rgb2yuv(v, 255 - v, 128);
}

}  // namespace

// The semi-planar formats add one row of interleaved chroma for every two picture rows, rounded
// up: 1280x720 NV12 takes 921600 + 460800 = 1382400 bytes. A size that is not positive also gives
// 0.
size_t v4l2sim_frame_bytes(uint32_t fourcc, int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  switch (fourcc) {
    case F_YUYV:
    case F_UYVY:
    case F_Y16: return w * h * 2;
    case F_NV12:
    case F_NM12: return w * h + w * ((h + 1) / 2);
    case F_GREY: return w * h;
    default: return 0;
  }
}

v4l2sim_pattern::v4l2sim_pattern(uint32_t fourcc, int width, int height)
    : fourcc_(fourcc), width_(width & ~1), height_(height & ~1) {
  // Odd or too small sizes are refused rather than rounded, because the drawing code works on
  // pixel pairs and halved chroma rows. bytes_ then stays 0, so ok() is false and draw() does
  // nothing.
  if (width_ < 2 || height_ < 2 || width_ != width || height_ != height) return;
  bytes_ = v4l2sim_frame_bytes(fourcc, width, height);
  if (!bytes_) return;
  fill_base();
}

v4l2sim_pattern::base_mem::~base_mem() {
  if (p) ::munmap(p, size);
}

// Drops the old mapping before making the new one, so every pointer into it becomes invalid and
// the old contents are gone even on failure. The fresh pages read as zero.
bool v4l2sim_pattern::base_mem::resize(size_t n) {
  if (p) ::munmap(p, size);
  p = nullptr;
  size = 0;
  if (n == 0) return true;
  // Rounds up to whole 4096-byte pages: 1382400 bytes become 1384448, or 338 pages.
  const size_t sz = (n + 4095) & ~size_t{4095};
  void* m = MAP_FAILED;
  const int mfd = ::memfd_create(V4L2SIM_PATTERN_NAME, MFD_CLOEXEC);
  if (mfd >= 0) {
    // The mapping keeps the memory file alive, so the descriptor can be closed straight after
    // mmap. If any step here fails, m stays MAP_FAILED and anonymous memory is tried instead.
    if (::ftruncate(mfd, static_cast<off_t>(sz)) == 0)
      m = ::mmap(nullptr, sz, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
    ::close(mfd);
  }
  if (m == MAP_FAILED) m = ::mmap(nullptr, sz, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return false;
  p = static_cast<uint8_t*>(m);
  size = sz;
  return true;
}

// Draws the unscrolled picture for frame offset 0, without digits or strip, which draw() adds to
// each copy. It runs from the constructor and again when set_picture goes back from a still
// picture; the mapping is then already large enough and is reused.
void v4l2sim_pattern::fill_base() {
  const int w = width_, h = height_;
  switch (fourcc_) {
    case F_YUYV:
    case F_UYVY:
    case F_Y16: luma_row_ = static_cast<size_t>(w) * 2; break;
    default: luma_row_ = static_cast<size_t>(w); break;
  }
  const bool semi = fourcc_ == F_NV12 || fourcc_ == F_NM12;
  const size_t plane = luma_row_ * static_cast<size_t>(h);
  const size_t chroma = semi ? static_cast<size_t>(w) * static_cast<size_t>(h / 2) : 0;
  if (base_.size < plane + chroma || !base_.p) {
    // chroma_ points into the mapping that resize is about to release, so it is cleared first.
    chroma_ = nullptr;
    if (!base_.resize(plane + chroma)) {
      bytes_ = 0;  // no pattern: draw() draws nothing
      return;
    }
  }
  std::memset(base_.p, 0, plane + chroma);
  chroma_ = semi ? base_.p + plane : nullptr;
  for (int y = 0; y < h; ++y) {
    uint8_t* r0 = base_.p + luma_row_ * static_cast<size_t>(y);
    for (int x = 0; x < w; x += 2) {
      // Two pixels are handled at a time because a pair shares one U and one V; both are taken
      // from the left pixel.
      yuv a = base_colour(x, y, w, h), b = base_colour(x + 1, y, w, h);
      switch (fourcc_) {
        case F_YUYV: {
          uint8_t* p = r0 + x * 2;
          p[0] = a.y; p[1] = a.u; p[2] = b.y; p[3] = a.v;
          break;
        }
        case F_UYVY: {
          uint8_t* p = r0 + x * 2;
          p[0] = a.u; p[1] = a.y; p[2] = a.v; p[3] = b.y;
          break;
        }
        case F_Y16: {
          uint8_t* p = r0 + x * 2;
          // Puts the 8-bit luma in the high byte of a little-endian 16-bit sample, so luma 180
          // becomes 46080.
          p[0] = 0; p[1] = a.y; p[2] = 0; p[3] = b.y;
          break;
        }
        default:
          r0[x] = a.y;
          r0[x + 1] = b.y;
          // Chroma has half the rows, so only even picture rows write it: row 6 fills chroma row
          // 3.
          if (semi && (y & 1) == 0) {
            uint8_t* c0 = chroma_ + static_cast<size_t>(w) * static_cast<size_t>(y / 2);
            c0[x] = a.u;
            c0[x + 1] = a.v;
          }
          break;
      }
    }
  }
}

// Fills a rectangle with grey of the given luma, clipped to the picture, in a frame laid out like
// the base. The left edge is rounded down and the width up to even numbers so that no pixel pair
// is split: x0 = 5 with rw = 3 covers pixels 4 to 7. A rectangle wholly outside the picture draws
// nothing.
void v4l2sim_pattern::fill_rect(uint8_t* dst, int x0, int y0, int rw, int rh, uint8_t luma) const {
  const int w = width_, h = height_;
  x0 &= ~1;
  const int x1 = std::min(w, x0 + ((rw + 1) & ~1)), y1 = std::min(h, y0 + rh);
  const int xs = std::max(0, x0), ys = std::max(0, y0);
  if (xs >= x1 || ys >= y1) return;
  // The first row sample by sample, the others copied from it.
  uint8_t* first = dst + luma_row_ * static_cast<size_t>(ys);
  const bool packed = fourcc_ == F_YUYV || fourcc_ == F_UYVY || fourcc_ == F_Y16;
  for (int x = xs; x < x1; x += 2) {
    uint8_t* p = first + (packed ? x * 2 : x);
    switch (fourcc_) {
      case F_YUYV: p[0] = luma; p[1] = 128; p[2] = luma; p[3] = 128; break;
      case F_UYVY: p[0] = 128; p[1] = luma; p[2] = 128; p[3] = luma; break;
      case F_Y16: p[0] = 0; p[1] = luma; p[2] = 0; p[3] = luma; break;
      default: p[0] = luma; p[1] = luma; break;
    }
  }
  const size_t off = packed ? static_cast<size_t>(xs) * 2 : static_cast<size_t>(xs);
  const size_t len = packed ? static_cast<size_t>(x1 - xs) * 2 : static_cast<size_t>(x1 - xs);
  for (int y = ys + 1; y < y1; ++y) std::memcpy(dst + luma_row_ * static_cast<size_t>(y) + off, first + off, len);
  if (fourcc_ != F_NV12 && fourcc_ != F_NM12) return;
  // Neutral chroma on the chroma rows of the even picture rows.
  uint8_t* chroma = dst + static_cast<size_t>(w) * static_cast<size_t>(h);
  // Starts at the first even row inside the rectangle, since each chroma row belongs to an even
  // row and the odd one below it.
  for (int y = ys + (ys & 1); y < y1; y += 2)
    std::memset(chroma + static_cast<size_t>(w) * static_cast<size_t>(y / 2) + static_cast<size_t>(xs), 128,
                static_cast<size_t>(x1 - xs));
}

// Draws light digits on a dark box so they stay readable over any part of the pattern. At height
// 720 a font dot is 8 pixels, a digit advances 48 and the box is 72 high. The largest counter has
// 10 digits, which fits text; what goes past the right edge is clipped by fill_rect.
void v4l2sim_pattern::draw_digits(uint8_t* dst, uint32_t counter) const {
  char text[16];
  int n = std::snprintf(text, sizeof(text), "%u", counter);
  const int s = std::max(2, height_ / 90);  // pixels per font dot
  const int cw = 6 * s, chh = 9 * s;
  const int x0 = s * 4, y0 = s * 4;
  fill_rect(dst, x0 - s, y0 - s, n * cw + s, chh, 16);
  for (int i = 0; i < n; ++i) {
    const uint8_t* g = kDigits[text[i] - '0'];
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 5; ++c)
        if (g[r] & (0x10 >> c)) fill_rect(dst, x0 + i * cw + c * s, y0 + r * s, s, s, 235);
  }
}

void v4l2sim_pattern::draw_strip(uint8_t* dst, uint32_t counter) const {
  // At 1280x720 a cell is 1280 / 34 = 37 pixels wide and the strip covers the bottom 44 rows, from
  // row 676. Cell 0 stays dark as the left guard, the highest bit fills the cell at x = 37 and the
  // lowest the one at x = 1184.
  const int cell = width_ / (kStripBits + 2);
  const int sh = std::max(8, height_ / 16) & ~1;
  const int y0 = height_ - sh;
  fill_rect(dst, 0, y0, width_, sh, 16);
  for (int b = 0; b < kStripBits; ++b) {
    bool on = (counter >> (kStripBits - 1 - b)) & 1;
    if (on) fill_rect(dst, (b + 1) * cell, y0, cell, sh, 235);
  }
}

void v4l2sim_pattern::draw(uint8_t* dst, uint32_t counter) const {
  if (!bytes_) return;
  // --- therm ---
  if (draw_warm_field(dst)) return;
  // --- end therm ---
  if (still_) {
    // A still picture: no scroll, no digits; the strip still counts frames.
    std::memcpy(dst, base_.p, luma_row_ * static_cast<size_t>(height_));
    if (chroma_)
      std::memcpy(dst + luma_row_ * static_cast<size_t>(height_), chroma_,
                  static_cast<size_t>(width_) * static_cast<size_t>(height_ / 2));
    draw_strip(dst, counter);
    return;
  }
  const int h = height_;
  // The product is formed in 64 bits so a large counter does not overflow. With 720 rows, frame
  // 200 gives 800 % 720 = 80. The offset is kept even because the chroma plane moves by off / 2
  // rows and must stay aligned with the luma.
  const int off = static_cast<int>((static_cast<uint64_t>(counter) * V4L2SIM_SCROLL_ROWS) % static_cast<uint64_t>(h)) & ~1;
  // Scrolling down: row y of the picture shows base row (y - off) mod h, so
  // the base's last `off` rows come first, then its first h - off rows.
  // Copies `rows` rows of `row` bytes: the plane's bottom part, then its top.
  auto scroll = [](uint8_t* to, const uint8_t* from, size_t row, size_t rows, size_t shift) {
    std::memcpy(to, from + row * (rows - shift), row * shift);
    std::memcpy(to + row * shift, from, row * (rows - shift));
  };
  scroll(dst, base_.p, luma_row_, static_cast<size_t>(h), static_cast<size_t>(off));
  if (chroma_)
    scroll(dst + luma_row_ * static_cast<size_t>(h), chroma_, static_cast<size_t>(width_), static_cast<size_t>(h / 2),
           static_cast<size_t>(off / 2));
  // Digits and strip are drawn after the scroll so they stay in place. The strip comes last, so it
  // remains decodable even where the two overlap in a low picture.
  draw_digits(dst, counter);
  draw_strip(dst, counter);
}

// Samples the middle of each cell, so it must use the same cell width and strip height as
// draw_strip. At 1280x720 it reads row 698, with the first bit at x = 55. The cut at 128 lies
// between the drawn levels 16 and 235, which leaves room for encoding errors. counter is written
// only on success.
bool v4l2sim_read_counter(const uint8_t* y_plane, int width, int height, int step, int stride, uint32_t* counter) {
  if (!y_plane || width < 2 * (kStripBits + 2) || height < 16) return false;
  const int cell = (width & ~1) / (kStripBits + 2);
  const int sh = std::max(8, (height & ~1) / 16) & ~1;
  const int y = (height & ~1) - sh / 2;
  auto at = [&](int x) { return y_plane[static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x) * static_cast<size_t>(step)]; };
  // The guard cells left and right of the bits are dark.
  if (at(cell / 2) > 80) return false;
  uint32_t v = 0;
  for (int b = 0; b < kStripBits; ++b) v = (v << 1) | (at((b + 1) * cell + cell / 2) > 128 ? 1u : 0u);
  *counter = v;
  return true;
}

// --- therm: flat thermal field with planted warm spots ---
void v4l2sim_pattern::set_warm_spots(int background, const std::vector<v4l2sim_spot_t>& spots) {
  background_ = background;
  spots_ = spots;
}

// Returns false when no field applies, and draw() then goes on to the picture or pattern. When it
// applies it wins over a still picture, and the frame gets neither digits nor counter strip. Spots
// are painted in list order, so a later one covers an earlier one. dst must be aligned for 16-bit
// access.
bool v4l2sim_pattern::draw_warm_field(uint8_t* dst) const {
  if (fourcc_ != F_Y16 || background_ < 0) return false;
  auto* px = reinterpret_cast<uint16_t*>(dst);
  std::fill(px, px + static_cast<size_t>(width_) * static_cast<size_t>(height_), static_cast<uint16_t>(background_));
  for (const v4l2sim_spot_t& s : spots_) {
    const int x0 = std::max(0, s.x), y0 = std::max(0, s.y);
    // For a spot beyond the left or right edge x1 can be below x0; the max in the fill then makes
    // the range empty. With width 160, a spot at x = 200 runs from 200 to 200.
    const int x1 = std::min(width_, s.x + s.w), y1 = std::min(height_, s.y + s.h);
    for (int y = y0; y < y1; ++y)
      std::fill(px + static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x0),
                px + static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(std::max(x0, x1)),
                static_cast<uint16_t>(s.value));
  }
  return true;
}
// --- end therm ---
namespace {

// Reads a binary PPM (P6, maxval 255): width, height and packed RGB.
bool read_ppm(const std::string& path, int& w, int& h, std::vector<uint8_t>& rgb) {
  std::string data;
  if (!read_whole_file(path, data)) return false;
  size_t pos = 0;
  // Next header number, skipping white space and comments.
  auto number = [&](long& out) {
    // Loops because a comment may be followed by more white space or another comment.
    for (;;) {
      while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
      if (pos < data.size() && data[pos] == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
        continue;
      }
      break;
    }
    long v = 0;
    size_t start = pos;
    while (pos < data.size() && std::isdigit(static_cast<unsigned char>(data[pos])) && pos - start < 6)
      v = v * 10 + (data[pos++] - '0');
    if (pos == start) return false;
    out = v;
    return true;
  };
  if (data.size() < 2 || data[0] != 'P' || data[1] != '6') return false;
  pos = 2;
  long pw = 0, ph = 0, maxval = 0;
  if (!number(pw) || !number(ph) || !number(maxval)) return false;
  if (pw <= 0 || ph <= 0 || pw > 8192 || ph > 8192 || maxval != 255) return false;
  if (pos >= data.size() || !std::isspace(static_cast<unsigned char>(data[pos]))) return false;
  // Exactly one white-space byte ends the header. Skipping more could swallow pixel bytes that
  // happen to have a white-space value.
  ++pos;
  const size_t need = static_cast<size_t>(pw) * static_cast<size_t>(ph) * 3;
  // Extra bytes after the pixels are tolerated; too few are refused. w, h and rgb are set only
  // after this check.
  if (data.size() - pos < need) return false;
  w = static_cast<int>(pw);
  h = static_cast<int>(ph);
  rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + need));
  return true;
}

}  // namespace

// Reads and checks the whole file before touching the base picture, so a failure leaves the
// current one intact. On success the base is overwritten in place, so this must not overlap a
// draw() on the same object. An empty path redraws the pattern only if a still picture was
// showing.
bool v4l2sim_pattern::set_picture(const std::string& ppm_path) {
  if (!bytes_) return false;
  if (ppm_path.empty()) {
    if (still_) {
      still_ = false;
      fill_base();
    }
    return true;
  }
  int pw = 0, ph = 0;
  std::vector<uint8_t> rgb;
  if (!read_ppm(ppm_path, pw, ph, rgb)) return false;
  const int w = width_, h = height_;
  auto colour = [&](int x, int y) {
    // Nearest sample of the picture scaled to the frame.
    const size_t sx = static_cast<size_t>(static_cast<int64_t>(x) * pw / w);
    // Since y is below h, sy stays below ph. A 360-row picture shown at 720 rows uses source row
    // 250 for rows 500 and 501.
    const size_t sy = static_cast<size_t>(static_cast<int64_t>(y) * ph / h);
    const uint8_t* p = rgb.data() + (sy * static_cast<size_t>(pw) + sx) * 3;
    return rgb2yuv(p[0], p[1], p[2]);
  };
  const bool semi = fourcc_ == F_NV12 || fourcc_ == F_NM12;
  for (int y = 0; y < h; ++y) {
    uint8_t* r = base_.p + luma_row_ * static_cast<size_t>(y);
    for (int x = 0; x < w; x += 2) {
      yuv a = colour(x, y), b = colour(x + 1, y);
      switch (fourcc_) {
        case F_YUYV: r[x * 2] = a.y; r[x * 2 + 1] = a.u; r[x * 2 + 2] = b.y; r[x * 2 + 3] = a.v; break;
        case F_UYVY: r[x * 2] = a.u; r[x * 2 + 1] = a.y; r[x * 2 + 2] = a.v; r[x * 2 + 3] = b.y; break;
        case F_Y16: r[x * 2] = 0; r[x * 2 + 1] = a.y; r[x * 2 + 2] = 0; r[x * 2 + 3] = b.y; break;
        default:
          r[x] = a.y;
          r[x + 1] = b.y;
          if (semi && (y & 1) == 0) {
            uint8_t* c = chroma_ + static_cast<size_t>(w) * static_cast<size_t>(y / 2);
            c[x] = a.u;
            c[x + 1] = a.v;
          }
          break;
      }
    }
  }
  still_ = true;
  return true;
}
