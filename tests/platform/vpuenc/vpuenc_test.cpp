// Software encoder engine: header call, forced key frames only, one access
// unit per call, parameters refused as the engine refuses them. The output is
// checked by ffprobe, not by our own parser.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "framemem.h"
#include "unit_test_support.h"
#include "vpuenc.h"

namespace {

// Feeds generated YUYV pictures from frame memory to the software encoder and checks the return
// code, flags and bytes of each call, with ffprobe as a second opinion on the finished stream.
// Engine supplies the memory blocks the encoder asks for, holds the handle and closes it before
// the blocks are freed; the other helpers build parameters, pictures and single encode calls.
// After an open, the first encode call yields only the stream header and leaves its input unused,
// so tests that count frames spend one call on it first. The last tests look at the encoder's
// worker threads through /proc.
struct Engine {
  VpuMemInfo mem{};
  std::vector<std::vector<uint8_t>> heap;
  std::vector<framemem_buf_t> phys;
  VpuEncHandle h = nullptr;

  // Queries the list of blocks, backs each one and opens. Physical blocks come from frame memory
  // and get both addresses, the others come from the heap and get a virtual one only. With alloc
  // false the list is passed on unfilled, which the open must refuse.
  VpuEncRetCode open(VpuEncOpenParamSimp p, bool alloc = true) {
    EXPECT_EQ(VPU_EncQueryMem(&mem), VPU_ENC_RET_SUCCESS);
    for (int i = 0; alloc && i < mem.nSubBlockNum; i++) {
      VpuMemSubBlockInfo& b = mem.MemSubBlock[i];
      if (b.MemType == VPU_MEM_PHYS) {
        framemem_buf_t fb{};
        EXPECT_EQ(framemem_alloc(static_cast<size_t>(b.nSize), &fb), 0);
        phys.push_back(fb);
        b.pVirtAddr = static_cast<uint8_t*>(fb.virt);
        b.nPhyAddr = fb.phys;
      } else {
        heap.emplace_back(static_cast<size_t>(b.nSize));
        // This pointer survives later growth of heap, because moving an inner vector keeps its
        // storage.
        b.pVirtAddr = heap.back().data();
      }
    }
    return VPU_EncOpenSimp(&h, &mem, &p);
  }
  // After a refused open the handle is null and only the blocks are released.
  ~Engine() {
    if (h) VPU_EncClose(h);
    for (auto& b : phys) framemem_free(b.phys);
  }
};

// A valid baseline that tests change in single fields. The rate buffer is the bit rate times 1000,
// one second of data at 1000 kbit/s.
VpuEncOpenParamSimp params(int fmt, int w, int h) {
  VpuEncOpenParamSimp p{};
  p.eFormat = fmt;
  p.nPicWidth = p.nWidth = w;
  p.nPicHeight = p.nHeight = h;
  p.nFrameRate = 25;
  p.nBitRate = 1000;
  p.nInitialQP = -1;
  p.nChromaInterleave = 1;
  p.eColorFormat = VPU_ENC_COLOR_YUYV;
  p.nRcBufferSize = 1000000;
  return p;
}

// Moving YUYV pattern with some noise so that frames differ.
void fill_yuyv(uint8_t* d, int w, int h, int n) {
  // The seed depends on the frame number alone, so frame n is the same in each run and encodes at
  // different settings can be compared by size.
  uint32_t seed = 12345u + static_cast<uint32_t>(n) * 7919u;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x += 2) {
      seed = seed * 1103515245u + 12345u;
      // Two pixels share four bytes, which is why x advances by 2. For w = 320, x = 2, y = 1 the
      // offset is (320 + 2) * 2 = 644.
      uint8_t* p = d + (static_cast<size_t>(y) * w + x) * 2;
      p[0] = static_cast<uint8_t>((x + y + n * 4) & 0xFF);
      p[1] = static_cast<uint8_t>(64 + ((y + n) & 0x7F));
      // The noise touches only the low four bits of the second luma sample.
      p[2] = static_cast<uint8_t>(((x + y + n * 4) & 0xFF) ^ ((seed >> 16) & 0x0F));
      p[3] = static_cast<uint8_t>(64 + (x & 0x7F));
    }
}

struct Call {
  VpuEncRetCode ret;
  int32_t flags;
  std::vector<uint8_t> out;
};

// Makes one encode call and returns a copy of just the bytes the engine reported. The request
// starts zeroed, so an output size the engine does not set reads as 0 and gives an empty result.
Call encode(Engine& e, uint32_t in_phys, int in_size, int w, int h, int force) {
  std::vector<uint8_t> out(4 << 20);
  VpuEncEncParam rq{};
  rq.nPicWidth = w;
  rq.nPicHeight = h;
  rq.nFrameRate = 25;
  rq.nInPhyInput = in_phys;
  rq.nInInputSize = in_size;
  rq.nInVirtOutput = out.data();
  rq.nInOutputBufLen = static_cast<int32_t>(out.size());
  rq.nForceIPicture = force;
  // Braced initialisers are evaluated from left to right, so the flags are read after the call has
  // filled them in.
  Call c{VPU_EncEncodeFrame(e.h, &rq), rq.eOutRetCode, {}};
  c.out.assign(out.begin(), out.begin() + rq.nOutOutputSize);
  return c;
}

bool has_nal(const std::vector<uint8_t>& b, int type, bool hevc) {
  // Writing the bound as i + 3 keeps a buffer shorter than four bytes from wrapping around. A
  // four-byte start code is found too, as it ends in the three-byte one.
  for (size_t i = 0; i + 3 < b.size(); i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      // HEVC keeps the type in the six bits above the lowest, so 0x42 gives 33; H.264 uses the low
      // five bits, so 0x67 gives 7.
      int t = hevc ? (b[i + 3] >> 1) & 0x3F : b[i + 3] & 0x1F;
      if (t == type) return true;
    }
  return false;
}

// Arguments are split at white space, so none of them may contain a space; the file name is added
// whole. The exit status is not looked at: a failed run shows as missing text in the caller's
// checks.
std::string probe(const std::string& file, const std::string& args) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &out;
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  std::istringstream is(args);
  for (std::string a; is >> a;) argv.push_back(a);
  argv.push_back(file);
  cmdr_run(argv, o);
  return out;
}

class VpuEnc : public ::testing::Test {
 protected:
  // Runs after the test body's locals are gone, so an Engine has already freed its blocks.
  void TearDown() override { framemem_remove(); }
  unit_test::TempRoot root;
};

// The name doubles as the file extension and as the codec name expected from ffprobe; sps_type is
// the NAL unit type of the sequence parameter set.
struct CodecCase {
  int fmt;
  const char* name;
  bool hevc;
  int sps_type;
};

TEST_F(VpuEnc, HeaderFirstThenOnlyForcedKeyFramesDecodable) {
  const int w = 320, h = 240, frames = 12;
  for (const CodecCase& cc : {CodecCase{VPU_ENC_FMT_AVC, "h264", false, 7}, CodecCase{VPU_ENC_FMT_HEVC, "hevc", true, 33}}) {
    SCOPED_TRACE(cc.name);
    Engine e;
    ASSERT_EQ(e.open(params(cc.fmt, w, h)), VPU_ENC_RET_SUCCESS);
    VpuEncInitInfo ii{};
    ASSERT_EQ(VPU_EncConfig(e.h, 0, nullptr), VPU_ENC_RET_SUCCESS);
    ASSERT_EQ(VPU_EncGetInitialInfo(e.h, &ii), VPU_ENC_RET_SUCCESS);
    framemem_buf_t in{};
    ASSERT_EQ(framemem_alloc(static_cast<size_t>(w * h * 2), &in), 0);
    fill_yuyv(static_cast<uint8_t*>(in.virt), w, h, 0);

    // Although a key frame is forced, this call returns the header alone, so picture 0 is encoded
    // by the first round of the loop.
    Call hdr = encode(e, in.phys, w * h * 2, w, h, 1);
    ASSERT_EQ(hdr.ret, VPU_ENC_RET_SUCCESS);
    EXPECT_EQ(hdr.flags & VPU_ENC_INPUT_USED, 0) << "the header call leaves the frame";
    EXPECT_NE(hdr.flags & VPU_ENC_OUTPUT_HEADER, 0);
    EXPECT_TRUE(has_nal(hdr.out, cc.sps_type, cc.hevc));

    std::string file = root.at("/out." + std::string(cc.name));
    std::ofstream f(file, std::ios::binary);
    // Key frames at 0, 6 and 10 are unevenly spaced, so an encoder placing them at a fixed
    // interval could not match.
    const std::vector<int> forced = {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0};
    for (int n = 0; n < frames; n++) {
      fill_yuyv(static_cast<uint8_t*>(in.virt), w, h, n);
      Call c = encode(e, in.phys, w * h * 2, w, h, forced[static_cast<size_t>(n)]);
      ASSERT_EQ(c.ret, VPU_ENC_RET_SUCCESS) << n;
      EXPECT_NE(c.flags & VPU_ENC_INPUT_USED, 0) << n;
      ASSERT_FALSE(c.out.empty()) << "one access unit per consumed frame, frame " << n;
      EXPECT_EQ((c.flags & VPU_ENC_OUTPUT_KEY) != 0, forced[static_cast<size_t>(n)] != 0) << n;
      if (forced[static_cast<size_t>(n)]) {
        EXPECT_TRUE(has_nal(c.out, cc.sps_type, cc.hevc)) << "parameter sets in front of key frame " << n;
      } else {
        EXPECT_FALSE(has_nal(c.out, cc.sps_type, cc.hevc)) << n;
      }
      // The header call's output is not written; the file can be decoded because key frame 0
      // brings its own parameter sets.
      f.write(reinterpret_cast<const char*>(c.out.data()), static_cast<std::streamsize>(c.out.size()));
    }
    // Closing flushes the stream, so ffprobe sees the whole file.
    f.close();
    framemem_free(in.phys);

    std::string s = probe(file, "-select_streams v:0 -show_entries stream=codec_name,width,height,pix_fmt,has_b_frames -of default=nw=1");
    EXPECT_NE(s.find("codec_name=" + std::string(cc.name)), std::string::npos) << s;
    EXPECT_NE(s.find("width=320"), std::string::npos) << s;
    EXPECT_NE(s.find("height=240"), std::string::npos) << s;
    EXPECT_NE(s.find("pix_fmt=yuv420p"), std::string::npos) << s;
    EXPECT_NE(s.find("has_b_frames=0"), std::string::npos) << s;
    std::istringstream ks(probe(file, "-select_streams v:0 -show_entries frame=key_frame -of csv=p=0"));
    std::vector<int> keys;
    for (std::string line; std::getline(ks, line);)
      if (!line.empty() && (line[0] == '0' || line[0] == '1')) keys.push_back(line[0] - '0');
    // Compares the number of decoded frames as well as the key frame positions.
    EXPECT_EQ(keys, forced);
  }
}

TEST_F(VpuEnc, RefusedOpenParameters) {
  struct Case {
    const char* what;
    void (*edit)(VpuEncOpenParamSimp&);
    bool alloc;
  };
  // Each entry departs from a valid setup in one respect, so the refusal can be put down to that.
  // The last keeps the parameters and withholds the memory.
  const Case cases[] = {
      {"format code 12", [](VpuEncOpenParamSimp& p) { p.eFormat = VPU_ENC_FMT_JPEG_CODE; }, true},
      {"unknown format", [](VpuEncOpenParamSimp& p) { p.eFormat = 99; }, true},
      {"odd width", [](VpuEncOpenParamSimp& p) { p.nPicWidth = 321; }, true},
      {"zero height", [](VpuEncOpenParamSimp& p) { p.nPicHeight = 0; }, true},
      {"unknown colour format", [](VpuEncOpenParamSimp& p) { p.eColorFormat = 7; }, true},
      {"rotation", [](VpuEncOpenParamSimp& p) { p.nRotAngle = 90; }, true},
      {"memory blocks missing", [](VpuEncOpenParamSimp&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e;
    VpuEncOpenParamSimp p = params(VPU_ENC_FMT_AVC, 320, 240);
    c.edit(p);
    EXPECT_NE(e.open(p, c.alloc), VPU_ENC_RET_SUCCESS);
    EXPECT_EQ(e.h, nullptr);
  }
}

TEST_F(VpuEnc, BadInputIsRefusedAndNotConsumed) {
  const int w = 160, h = 120;
  Engine e;
  ASSERT_EQ(e.open(params(VPU_ENC_FMT_AVC, w, h)), VPU_ENC_RET_SUCCESS);
  framemem_buf_t in{};
  ASSERT_EQ(framemem_alloc(static_cast<size_t>(w * h * 2), &in), 0);
  ASSERT_EQ(encode(e, in.phys, w * h * 2, w, h, 1).ret, VPU_ENC_RET_SUCCESS);  // header
  struct Case {
    const char* what;
    uint32_t phys;
    int size, w, h;
  };
  // A 160x120 YUYV picture needs 38400 bytes; the short input offers 19200.
  const Case cases[] = {
      {"short input", in.phys, w * h, w, h},
      {"address outside frame memory", 0x1000, w * h * 2, w, h},
      {"size other than the opened one", in.phys, w * h * 2, w, h + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Call r = encode(e, c.phys, c.size, c.w, c.h, 0);
    EXPECT_NE(r.ret, VPU_ENC_RET_SUCCESS);
    EXPECT_EQ(r.flags & VPU_ENC_INPUT_USED, 0);
    EXPECT_TRUE(r.out.empty());
  }
  // The same handle must still encode after three refusals.
  Call ok = encode(e, in.phys, w * h * 2, w, h, 1);
  EXPECT_EQ(ok.ret, VPU_ENC_RET_SUCCESS);
  EXPECT_NE(ok.flags & VPU_ENC_OUTPUT_KEY, 0);
  framemem_free(in.phys);
}

// The bit rate reaches the encoder's rate control; without a bit rate the
// initial quantiser is the constant one.
TEST_F(VpuEnc, RateControlFollowsBitRateAndQuantiser) {
  const int w = 320, h = 240, frames = 25;
  // Encodes 25 pictures, one second at 25 frames per second, and adds up their bytes. The header
  // call is made but not counted.
  auto total = [&](int kbps, int init_qp) {
    Engine e;
    VpuEncOpenParamSimp p = params(VPU_ENC_FMT_AVC, w, h);
    p.nBitRate = kbps;
    p.nInitialQP = init_qp;
    p.nRcBufferSize = kbps * 1000;
    EXPECT_EQ(e.open(p), VPU_ENC_RET_SUCCESS);
    framemem_buf_t in{};
    EXPECT_EQ(framemem_alloc(static_cast<size_t>(w * h * 2), &in), 0);
    size_t bytes = 0;
    encode(e, in.phys, w * h * 2, w, h, 1);
    for (int n = 0; n < frames; n++) {
      fill_yuyv(static_cast<uint8_t*>(in.virt), w, h, n);
      bytes += encode(e, in.phys, w * h * 2, w, h, n == 0).out.size();
    }
    framemem_free(in.phys);
    return bytes;
  };
  // One second at these rates is nominally 12500 and 500000 bytes, so a factor of 3 leaves ample
  // room for rate control that is still settling.
  size_t low = total(100, -1), high = total(4000, -1);
  EXPECT_LT(low * 3, high) << "100 kbit/s: " << low << " bytes, 4000 kbit/s: " << high;
  // A higher quantiser is coarser and gives fewer bytes.
  size_t fine = total(0, 12), coarse = total(0, 45);
  EXPECT_LT(coarse * 3, fine) << "qp 45: " << coarse << " bytes, qp 12: " << fine;
}

// Names of this process's threads.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "comm");
    std::string n;
    // A thread may end between the listing and this read; it is then skipped. A multiset keeps the
    // count of equal names.
    if (std::getline(f, n)) names.insert(n);
  }
  return names;
}

// The encoder's worker threads carry the encoder's name, so a profile tells
// them from the element task that opened the engine; that task keeps its own.
TEST_F(VpuEnc, EncoderWorkersNamedAfterTheEncoderOpenerKeepsItsName) {
  for (const CodecCase& cc : {CodecCase{VPU_ENC_FMT_AVC, "h264", false, 7}, CodecCase{VPU_ENC_FMT_HEVC, "hevc", true, 33}}) {
    SCOPED_TRACE(cc.name);
    const std::string workers = cc.hevc ? VPUENC_X265_THREAD_NAME : VPUENC_X264_THREAD_NAME;
    Engine e;
    std::string opener;
    std::multiset<std::string> names;
    // On Linux a new thread inherits its creator's name, so a worker left unnamed would appear as
    // a second enc_opener.
    std::thread t([&] {
      prctl(PR_SET_NAME, "enc_opener", 0, 0, 0);
      if (e.open(params(cc.fmt, 320, 240)) != VPU_ENC_RET_SUCCESS) return;
      // Linux thread names take up to 16 bytes with the terminating zero.
      char own[16] = {};
      prctl(PR_GET_NAME, own, 0, 0, 0);
      opener = own;
      // Collected while the opener is still running, so its own name is expected exactly once.
      names = thread_names();
    });
    t.join();
    ASSERT_NE(e.h, nullptr);
    EXPECT_EQ(opener, "enc_opener");
    EXPECT_GE(names.count(workers), 1u) << "no thread named " << workers;
    EXPECT_EQ(names.count("enc_opener"), 1u) << "encoder threads named after the element task";
  }
}

// libx265 lowers its workers by 10 nice steps as they start; the engine's
// workers run at the level of the thread that encodes (here 5, so that a
// level brought to 0 instead would show too).
TEST_F(VpuEnc, H265WorkersRunAtTheLevelOfTheThreadThatEncodes) {
  if (!unit_test::is_root()) GTEST_SKIP() << "raising a thread back needs root";
  std::vector<int> levels;
  // Lies outside the nice range of -20 to 19, so it shows if the thread never read its level.
  int own = -100;
  std::thread t([&] {
    // On Linux this changes the calling thread only, so the other tests keep their level.
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
    own = getpriority(PRIO_PROCESS, 0);
    Engine e;
    ASSERT_EQ(e.open(params(VPU_ENC_FMT_HEVC, 320, 240)), VPU_ENC_RET_SUCCESS);
    framemem_buf_t in{};
    ASSERT_EQ(framemem_alloc(320 * 240 * 2, &in), 0);
    // Call 0 gives the header, so call 1 is the first to encode a picture and is the one that
    // forces a key frame.
    for (int n = 0; n < 4; n++) encode(e, in.phys, 320 * 240 * 2, 320, 240, n == 1);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream f(task.path() / "comm");
      std::string name;
      if (!std::getline(f, name) || name != VPUENC_X265_THREAD_NAME) continue;
      // The directory name under task is the thread ID, which getpriority accepts on Linux.
      levels.push_back(getpriority(PRIO_PROCESS, static_cast<id_t>(std::stol(task.path().filename().string()))));
    }
    framemem_free(in.phys);
  });
  t.join();
  EXPECT_EQ(own, 5);
  ASSERT_FALSE(levels.empty()) << "no thread named " << VPUENC_X265_THREAD_NAME;
  // A worker left at its lowered level would show 5 + 10 = 15 here.
  for (int level : levels) EXPECT_EQ(level, 5);
}

}  // namespace
