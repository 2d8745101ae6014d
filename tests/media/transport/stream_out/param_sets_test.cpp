// Parameter sets kept from an Annex B stream and put in front of the access
// units that lack them.
#include <gtest/gtest.h>

#include <vector>

#include "stream_out/param_sets.h"

namespace {

using bytes = std::vector<uint8_t>;
using stream_out::param_sets;
using stream_out::ps_codec;

bytes cat(std::initializer_list<bytes> parts) {
  bytes r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// H.264 NAL units (first byte: nal_ref_idc and type).
const bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0xab};
const bytes kPps = {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
const bytes kSps3 = {0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0xab};  // 3-byte start code
const bytes kSei = {0, 0, 1, 0x06, 0x05, 0x01, 0x80};
const bytes kIdr = {0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x00, 0x03, 0x01};
const bytes kP = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x00};
const bytes kSps2 = {0, 0, 0, 1, 0x67, 0x4d, 0x00, 0x28, 0xcd};

TEST(ParamSets, H264PicturesWithoutSetsGetTheLastOnes) {
  param_sets ps(ps_codec::h264);
  bytes out = {9};
  // Nothing seen yet: a picture goes out as it is.
  EXPECT_FALSE(ps.complete(kP.data(), kP.size(), out));
  // A key frame with its sets (3- and 4-byte start codes, an SEI between).
  const bytes key = cat({kSps3, kPps, kSei, kIdr});
  EXPECT_FALSE(ps.complete(key.data(), key.size(), out));
  EXPECT_EQ(ps.kept(), cat({kSps, kPps}));
  // A later picture gets them in front, once.
  ASSERT_TRUE(ps.complete(kP.data(), kP.size(), out));
  EXPECT_EQ(out, cat({kSps, kPps, kP}));
  ASSERT_TRUE(ps.complete(kP.data(), kP.size(), out));
  EXPECT_EQ(out, cat({kSps, kPps, kP}));
  // New sets (a changed stream) replace the old ones.
  const bytes key2 = cat({kSps2, kPps, kIdr});
  EXPECT_FALSE(ps.complete(key2.data(), key2.size(), out));
  ASSERT_TRUE(ps.complete(kP.data(), kP.size(), out));
  EXPECT_EQ(out, cat({kSps2, kPps, kP}));
  // Nothing to complete in an empty unit.
  EXPECT_FALSE(ps.complete(kP.data(), 0, out));
}

TEST(ParamSets, HevcSetsAreVpsSpsAndPps) {
  // HEVC NAL header: type in bits 1..6 of the first byte.
  const bytes vps = {0, 0, 0, 1, 0x40, 0x01, 0x0c};
  const bytes sps = {0, 0, 0, 1, 0x42, 0x01, 0x01};
  const bytes pps = {0, 0, 0, 1, 0x44, 0x01, 0xc1};
  const bytes sei = {0, 0, 0, 1, 0x4e, 0x01, 0x05};
  const bytes idr = {0, 0, 0, 1, 0x26, 0x01, 0xaf};
  const bytes trail = {0, 0, 0, 1, 0x02, 0x01, 0xd0};
  param_sets ps(ps_codec::hevc);
  bytes out;
  const bytes key = cat({vps, sps, pps, sei, idr});
  EXPECT_FALSE(ps.complete(key.data(), key.size(), out));
  EXPECT_EQ(ps.kept(), cat({vps, sps, pps}));
  ASSERT_TRUE(ps.complete(trail.data(), trail.size(), out));
  EXPECT_EQ(out, cat({vps, sps, pps, trail}));
  // An H.264 reading of the same bytes finds no sets: the codec decides.
  param_sets h264(ps_codec::h264);
  EXPECT_FALSE(h264.complete(key.data(), key.size(), out));
  EXPECT_TRUE(h264.kept().empty());
}

// Start codes found in a long unit: slice data full of 01 bytes and near
// misses (one zero before a 01, an emulation-prevented 00 00 03 01) holds no
// start code, sets after it are still found, and a start code or a part of
// one at the very end of the unit is not read past.
TEST(ParamSets, StartCodesAmongSliceBytes) {
  bytes slice = {0, 0, 1, 0x65};
  for (int i = 0; i < 600; ++i) slice.push_back(static_cast<uint8_t>(i % 5 == 0 ? 1 : i % 3 == 0 ? 0 : 0x80 + i % 50));
  const bytes near_miss = {0x05, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x03, 0x01, 0x68, 0x01, 0x01};
  const bytes sets = cat({kSps, kPps});
  struct unit_case {
    const char* name;
    bytes unit;
    bytes kept;
  };
  const unit_case cases[] = {
      {"sets after slice data", cat({slice, near_miss, kSps3, kPps, kP}), sets},
      {"near misses only", cat({slice, near_miss, slice}), {}},
      {"start code as the last bytes", cat({kSps, kPps, slice, {0, 0, 1}}), sets},
      {"pps last, cut after one byte", cat({slice, kSps, {0, 0, 0, 1, 0x68}}), cat({kSps, {0, 0, 0, 1, 0x68}})},
      {"unit ends in 00 00", cat({kSps, kPps, slice, {0, 0}}), sets},
  };
  for (const unit_case& c : cases) {
    SCOPED_TRACE(c.name);
    param_sets ps(ps_codec::h264);
    bytes out;
    EXPECT_FALSE(ps.complete(c.unit.data(), c.unit.size(), out));
    EXPECT_EQ(ps.kept(), c.kept);
  }
}

}  // namespace
