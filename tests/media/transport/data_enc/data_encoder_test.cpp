// The data encoder element on its own: copies per output and into the side
// file, the time stamp of the copy, counters, the writer's queue limit.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data_enc/data_encoder.h"
#include "oslite.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

// The used length is set explicitly, and the caller picks the time stamp so that a test can tell
// it from the one on the copy.
block_t* data_block(const std::string& payload, int64_t pts) {
  block_t* b = block_Alloc(static_cast<int>(payload.size()));
  std::memcpy(b->p_buffer, payload.data(), payload.size());
  b->i_buffer = static_cast<int>(payload.size());
  b->pts = pts;
  return b;
}

// A file that cannot be opened gives an empty string, so callers must check the size before
// comparing contents.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

data_enc_counters_t counters(data_encoder_t* e) {
  data_enc_counters_t c{};
  e->get_counters(e, &c);
  return c;
}

// Bit 0 of the mode stands for the outputs and bit 1 for the file. An empty path leaves mode 2
// with nowhere to write.
struct mode_case {
  int mode;
  const char* path;
  bool to_outputs;
  bool to_file;
};

TEST(DataEncoder, ModesRouteEachBlockToOutputsAndFile) {
  const std::vector<mode_case> cases = {
      {0, "/data/m0.dat", false, false},
      {1, "/data/m1.dat", true, false},
      {2, "/data/m2.dat", false, true},
      {3, "/data/m3.dat", true, true},
      {2, "", false, false},
  };
  for (const mode_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.path);
    // Each row gets its own root, FIFOs and encoder, so files and counters cannot carry over
    // between modes.
    unit_test::TempRoot root;
    block_fifo_t* in = block_FifoNew();
    block_fifo_t* out1 = block_FifoNew();
    block_fifo_t* out2 = block_FifoNew();
    data_stream_open_t req{};
    req.stream_type = 3;
    req.mux = 0;
    req.codec = 7;
    req.input = in;
    req.mode = c.mode;
    std::snprintf(req.path, sizeof req.path, "%s", c.path);
    data_encoder_t* e = data_stream_open(req);
    ASSERT_NE(e, nullptr);
    e->connect(e, out1);
    e->connect(e, out2);
    e->connect(e, out1);  // never twice
    EXPECT_EQ(counters(e).fifo_count, 2u);
    ASSERT_EQ(e->start(e), 0);
    std::string all;
    for (int i = 0; i < 5; ++i) {
      const std::string p = "payload-" + std::to_string(i) + std::string(static_cast<size_t>(i * 37), 'x');
      all += p;
      // Read before the block is queued, so a stamp made while copying cannot be earlier; the
      // input's 42 is there to be replaced.
      const uint64_t before = OS_GetMHClock();
      block_FifoPut(in, data_block(p, 42));
      // Feeds one block at a time. Rows without outputs look into the FIFOs with no timeout, so
      // the block must have been taken before that look.
      ASSERT_TRUE(unit_test::wait_until([&] { return counters(e).blocks_in == static_cast<uint32_t>(i + 1); }, 5000));
      for (block_fifo_t* o : {out1, out2}) {
        block_t* b = block_FifoGetTimeout(o, c.to_outputs ? 2000 : 0);
        if (!c.to_outputs) {
          EXPECT_EQ(b, nullptr);
          continue;
        }
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b->p_buffer), static_cast<size_t>(b->i_buffer)), p);
        // data_block() sets neither stream field: the type comes from the open request, the id
        // from the encoder.
        EXPECT_EQ(b->stream_type, 3);
        EXPECT_EQ(b->stream_id, 2);
        EXPECT_EQ(b->user_w[4], 20) << "codec word 20 whatever was asked";
        EXPECT_GE(static_cast<uint64_t>(b->pts), before) << "the time of the copy, not the input's";
        block_Release(b);
      }
    }
    EXPECT_EQ(counters(e).blocks_in2, 5u);
    // Only out2 is disconnected; out1 stays connected to show that this element, unlike a capture
    // view, closes all the same.
    e->disconnect(e, out2);
    EXPECT_EQ(counters(e).fifo_count, 1u);
    e->close(e);
    EXPECT_EQ(e, nullptr);
    if (c.to_file) {
      // Read only after the close. The five payloads are 9, 46, 83, 120 and 157 bytes, 415
      // together, so the checks below allow just one size: 512 bytes, of which the last 97 are
      // zeros.
      const std::string file = read_all(root.at(c.path));
      ASSERT_EQ(file.size() % 512, 0u);
      ASSERT_GE(file.size(), all.size());
      EXPECT_EQ(file.substr(0, all.size()), all);
      EXPECT_EQ(file.find_first_not_of('\0', all.size()), std::string::npos) << "zeros after the data";
      EXPECT_LT(file.size() - all.size(), 512u);
    } else if (*c.path) {
      EXPECT_FALSE(std::filesystem::exists(root.at(c.path)));
    }
    // Blocks are taken from the input in every mode, even when they go nowhere, so a sender is not
    // held up.
    EXPECT_EQ(block_FifoCount(in), 0);
    block_FifoRelease(in);
    block_FifoRelease(out1);
    block_FifoRelease(out2);
  }
}

TEST(DataEncoder, PathIsBoundedAndOpenNeedsAnInput) {
  data_stream_open_t req{};
  // The zeroed request has no input FIFO, and that alone is refused; the path is still empty here
  // too, which the mode table shows to be acceptable.
  EXPECT_EQ(data_stream_open(req), nullptr);
  block_fifo_t* in = block_FifoNew();
  req.input = in;
  std::memset(req.path, 'p', sizeof req.path);  // no terminator
  data_encoder_t* e = data_stream_open(req);
  ASSERT_NE(e, nullptr);
  // Closing an encoder that was never started must work as well.
  e->close(e);
  block_FifoRelease(in);
}

}  // namespace
