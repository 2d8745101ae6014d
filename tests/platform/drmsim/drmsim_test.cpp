// Display device interface: description files, dispatch to the simulated
// card, dumb buffers in frame memory, page flips paced by the refresh and
// the image file of what the card scans out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <thread>
#include <vector>

#include "drmdev.h"
#include "framemem.h"
#include "oslite.h"
#include "unit_test_support.h"

namespace {

namespace fs = std::filesystem;

// Fixture of the card tests. Each test has its own root, so a description written by one test is
// not there for the next, and frame memory is removed after every test.
class DrmSim : public ::testing::Test {
 protected:
  // The destructor body runs before the members are destroyed, so frame memory is removed while
  // the root directory still exists.
  ~DrmSim() override { framemem_remove(); }
  unit_test::TempRoot root;

  // Each mode goes through the parser as a one-line description, so the modes hold what a real
  // description file would give them. A text that does not parse fails the test and is left out of
  // the list.
  drmsim_card_desc_t card(std::vector<std::string> modes, int write_ms = 0) {
    drmsim_card_desc_t d;
    // The card must hold just the modes asked for, whatever a new description starts with.
    d.modes.clear();
    for (const std::string& m : modes) {
      drmsim_card_desc_t one;
      EXPECT_TRUE(drmsim_parse_card("mode = " + m + "\n", one)) << m;
      if (!one.modes.empty()) d.modes.push_back(one.modes[0]);
    }
    d.output = "/var/run/display/test.png";
    d.write_ms = write_ms;
    return d;
  }
};

struct FlipLog {
  int count = 0;
  void* data = nullptr;
};

// The flip hands back the pointer given with its request. It must point to a FlipLog that is still
// alive; keeping it in the log lets a test check that it came back unchanged.
void on_flip(int, unsigned, unsigned, unsigned, void* data) {
  auto* log = static_cast<FlipLog*>(data);
  log->count++;
  log->data = data;
}

TEST_F(DrmSim, DescriptionsParseAndRoundTrip) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"connected = 1\nmode = 1920x1080 60\nmode = 1280x720 50 HD720\noutput = /x/y.png\nwrite_ms = 20\n", true},
      {"# comment\n\nmode = 640x480 75\n", true},
      {"mode = 1920x1080\n", false},     // refresh missing
      {"mode = 0x1080 60\n", false},     // no width
      {"colour = blue\n", false},        // unknown key
      {"output = relative.png\n", false},
      {"output = /a/../../etc/x.png\n", false},
      {"just text\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    drmsim_card_desc_t d;
    ASSERT_EQ(drmsim_parse_card(c.text, d), c.ok);
    if (!c.ok) continue;
    drmsim_card_desc_t back;
    // Formatting a parsed description and parsing it again must give the same values, also for
    // fields the text left out.
    ASSERT_TRUE(drmsim_parse_card(drmsim_format_card(d), back));
    // The loop below indexes both lists with one counter, so different lengths have to end the
    // test here.
    ASSERT_EQ(back.modes.size(), d.modes.size());
    for (size_t i = 0; i < d.modes.size(); ++i) {
      EXPECT_EQ(back.modes[i].width, d.modes[i].width);
      EXPECT_EQ(back.modes[i].height, d.modes[i].height);
      EXPECT_EQ(back.modes[i].vrefresh, d.modes[i].vrefresh);
      EXPECT_EQ(back.modes[i].name, d.modes[i].name);
    }
    EXPECT_EQ(back.output, d.output);
    EXPECT_EQ(back.write_ms, d.write_ms);
  }
  drmsim_card_desc_t d;
  ASSERT_TRUE(drmsim_parse_card("mode = 1280x720 50 HD720\nmode = 800x600 60\n", d));
  // The optional word after the refresh rate names the mode; without it the name is made from the
  // size, as in 800x600.
  EXPECT_EQ(d.modes[0].name, "HD720");
  EXPECT_EQ(d.modes[1].name, "800x600");
}

TEST_F(DrmSim, OutputOfTheCardByDescription) {
  // Nothing at the path below a root: the default card.
  int fd = drmdev_open("/dev/dri/card1");
  ASSERT_GT(fd, 0);
  EXPECT_TRUE(drmdev_is_simulated(fd));
  EXPECT_TRUE(drmdev_has_dumb_buffers(fd));
  drmdev_output_t out;
  ASSERT_EQ(drmdev_get_output(fd, &out), 0);
  ASSERT_EQ(out.modes.size(), 2u);
  EXPECT_EQ(out.modes[0].width, 1920u);
  EXPECT_EQ(out.modes[1].height, 720u);
  drmdev_close(fd);

  drmsim_card_desc_t d = card({"800x600 60"});
  d.connected = false;
  // The description is replaced only while the card is closed, and the card is opened again to see
  // the new one.
  ASSERT_EQ(drmsim_write_card(1, d), 0);
  fd = drmdev_open("/dev/dri/card1");
  ASSERT_GT(fd, 0);
  // A card without a display still opens; only the query for its output tells that nothing is
  // connected.
  EXPECT_EQ(drmdev_get_output(fd, &out), DRMDEV_NO_CONNECTOR);
  drmdev_close(fd);

  d.connected = true;
  d.dumb = false;
  ASSERT_EQ(drmsim_write_card(1, d), 0);
  fd = drmdev_open("/dev/dri/card1");
  ASSERT_GT(fd, 0);
  EXPECT_FALSE(drmdev_has_dumb_buffers(fd));
  drmdev_dumb_t db{};
  db.width = 64;
  db.height = 64;
  db.bpp = 32;
  EXPECT_NE(drmdev_create_dumb(fd, &db), 0);
  drmdev_close(fd);

  // A description that does not parse makes the open fail, unlike a missing one, which gives the
  // default card.
  root.write("/dev/dri/card1", "this is no card\n");
  EXPECT_LT(drmdev_open("/dev/dri/card1"), 0);
}

TEST_F(DrmSim, NoRootNoCard) {
  // Without a root a missing device stays missing: nothing is written to the
  // machine's own paths.
  std::string probe = "/dev/dri/card" + std::to_string(900 + ::getpid() % 50);
  struct stat st{};
  if (::stat(probe.c_str(), &st) == 0) GTEST_SKIP() << probe << " exists on this machine";
  const char* old = std::getenv("UNIT_ROOT");
  // A copy is needed, because the pointer from getenv may no longer be valid once the variable is
  // removed.
  std::string keep = old ? old : "";
  ::unsetenv("UNIT_ROOT");
  const int fd = drmdev_open(probe.c_str());
  // Taken at once, since the setenv that follows may change errno.
  const int err = errno;
  ::setenv("UNIT_ROOT", keep.c_str(), 1);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(err, ENOENT);
}

TEST_F(DrmSim, FlipsArePacedAndTheShownPictureIsWritten) {
  ASSERT_EQ(drmsim_write_card(1, card({"320x240 50"})), 0);
  const int fd = drmdev_open("/dev/dri/card1");
  ASSERT_GT(fd, 0);
  drmdev_output_t out;
  ASSERT_EQ(drmdev_get_output(fd, &out), 0);
  ASSERT_EQ(out.modes.size(), 1u);

  drmdev_dumb_t db[2]{};
  uint32_t fb[2] = {};
  uint8_t* map[2] = {};
  for (int i = 0; i < 2; ++i) {
    db[i].width = 320;
    db[i].height = 240;
    db[i].bpp = 32;
    ASSERT_EQ(drmdev_create_dumb(fd, &db[i]), 0);
    // Rows are packed without padding: 320 pixels of 4 bytes make 1280 bytes, and 240 rows make
    // 307200. The painting loop below relies on this.
    EXPECT_EQ(db[i].pitch, 320u * 4);
    EXPECT_EQ(db[i].size, 320u * 240 * 4);
    // The buffer lies in frame memory, so the 2D engine can draw into it.
    ASSERT_NE(db[i].phys, 0u);
    EXPECT_TRUE(framemem_range_valid(static_cast<uint32_t>(db[i].phys), db[i].size));
    ASSERT_EQ(drmdev_add_fb(fd, db[i], &fb[i]), 0);
    map[i] = static_cast<uint8_t*>(drmdev_map_dumb(fd, db[i]));
    ASSERT_NE(map[i], nullptr);
    // Mapping through the card and translating the physical address must lead to the same memory,
    // so there is no second copy to keep in step.
    EXPECT_EQ(map[i], framemem_phys_to_virt(static_cast<uint32_t>(db[i].phys)));
  }
  // Buffer 0: left half blue, right half red (B, G, R, A in memory).
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      uint8_t* p = map[0] + (y * 320 + x) * 4;
      p[0] = x < 160 ? 255 : 0;
      p[1] = 0;
      p[2] = x < 160 ? 0 : 255;
      p[3] = 255;
    }
  std::memset(map[1], 0x80, db[1].size);  // buffer 1: gray
  // The gray buffer is shown first, so that the flip to buffer 0 really changes the picture.
  ASSERT_EQ(drmdev_set_crtc(fd, out.crtc_id, fb[1], out.connector_id, out.modes[0]), 0);

  FlipLog log;
  ASSERT_EQ(drmdev_page_flip(fd, out.crtc_id, fb[0], &log), 0);
  // Only one flip may be pending.
  EXPECT_NE(drmdev_page_flip(fd, out.crtc_id, fb[1], &log), 0);
  // A flip completes one refresh (20 ms) after the request, not at once.
  EXPECT_EQ(drmdev_handle_event(fd, on_flip), 0);
  // With no flip due, handling events succeeds but does not call the handler.
  EXPECT_EQ(log.count, 0);
  ASSERT_TRUE(drmdev_wait_event(fd, 500));
  ASSERT_EQ(drmdev_handle_event(fd, on_flip), 0);
  EXPECT_EQ(log.count, 1);
  EXPECT_EQ(log.data, &log);
  // Nothing pending: the wait times out.
  EXPECT_FALSE(drmdev_wait_event(fd, 30));

  // A request writes the shown picture (buffer 0) and is removed.
  const std::string png = root.at("/var/run/display/test.png");
  // The request is an empty file named after the output with .req added. It is answered in the
  // course of the next flip, so it is placed before that flip is asked for.
  root.write("/var/run/display/test.png.req", "");
  ASSERT_EQ(drmdev_page_flip(fd, out.crtc_id, fb[0], &log), 0);
  ASSERT_TRUE(drmdev_wait_event(fd, 500));
  ASSERT_EQ(drmdev_handle_event(fd, on_flip), 0);
  EXPECT_FALSE(root.exists("/var/run/display/test.png.req"));
  cv::Mat img = cv::imread(png, cv::IMREAD_COLOR);
  ASSERT_FALSE(img.empty());
  ASSERT_EQ(img.cols, 320);
  ASSERT_EQ(img.rows, 240);
  // at() takes the row first: column 40 lies in the blue left half, column 300 in the red right
  // half. imread also gives B, G, R.
  EXPECT_EQ(img.at<cv::Vec3b>(120, 40), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(img.at<cv::Vec3b>(120, 300), cv::Vec3b(0, 0, 255));

  // Closing the card writes its last picture: buffer 1 shown now.
  ASSERT_EQ(drmdev_page_flip(fd, out.crtc_id, fb[1], &log), 0);
  ASSERT_TRUE(drmdev_wait_event(fd, 500));
  ASSERT_EQ(drmdev_handle_event(fd, on_flip), 0);
  for (int i = 0; i < 2; ++i) {
    drmdev_unmap(map[i], db[i].size);
  }
  // Counted while the card is still open and both dumb buffers exist; closing must lower the count
  // by exactly two.
  framemem_info_t before{};
  ASSERT_EQ(framemem_info(&before), 0);
  EXPECT_EQ(drmdev_close(fd), 0);
  framemem_info_t after{};
  ASSERT_EQ(framemem_info(&after), 0);
  EXPECT_EQ(after.buffers + 2, before.buffers) << "dumb buffers not given back at close";
  img = cv::imread(png, cv::IMREAD_COLOR);
  ASSERT_FALSE(img.empty());
  EXPECT_EQ(img.at<cv::Vec3b>(10, 10), cv::Vec3b(0x80, 0x80, 0x80));
  // No partly written picture may stay beside the finished one.
  EXPECT_FALSE(fs::exists(png + ".part.png"));
}

TEST_F(DrmSim, PeriodicWritesFollowTheFlips) {
  // At 100 Hz a flip takes 10 ms, so about four flips fit into the 40 ms write period.
  ASSERT_EQ(drmsim_write_card(1, card({"64x48 100"}, 40)), 0);
  const int fd = drmdev_open("/dev/dri/card1");
  ASSERT_GT(fd, 0);
  drmdev_output_t out;
  ASSERT_EQ(drmdev_get_output(fd, &out), 0);
  drmdev_dumb_t db{};
  db.width = 64;
  db.height = 48;
  db.bpp = 32;
  ASSERT_EQ(drmdev_create_dumb(fd, &db), 0);
  uint32_t fb = 0;
  ASSERT_EQ(drmdev_add_fb(fd, db, &fb), 0);
  auto* map = static_cast<uint8_t*>(drmdev_map_dumb(fd, db));
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(drmdev_set_crtc(fd, out.crtc_id, fb, out.connector_id, out.modes[0]), 0);
  const std::string png = root.at("/var/run/display/test.png");
  FlipLog log;
  // Each round paints a new shade; the file follows within a few writes.
  for (uint8_t shade : {uint8_t{40}, uint8_t{200}}) {
    std::memset(map, shade, db.size);
    bool seen = false;
    // 200 flips last about 2 s, many write periods, so a shade not seen by then counts as never
    // written.
    for (int i = 0; i < 200 && !seen; ++i) {
      ASSERT_EQ(drmdev_page_flip(fd, out.crtc_id, fb, &log), 0);
      // Only one flip may be pending, so the loop waits for this one however long it takes before
      // asking for another.
      while (!drmdev_wait_event(fd, 100)) {
      }
      ASSERT_EQ(drmdev_handle_event(fd, on_flip), 0);
      cv::Mat img = cv::imread(png, cv::IMREAD_COLOR);
      // The file may not exist yet in the first rounds, and an empty picture must not be indexed.
      // In the second round it shows shade 40 until the next write brings 200.
      seen = !img.empty() && img.at<cv::Vec3b>(5, 5) == cv::Vec3b(shade, shade, shade);
    }
    EXPECT_TRUE(seen) << "shade " << int(shade) << " never written";
  }
  drmdev_close(fd);
}

}  // namespace
