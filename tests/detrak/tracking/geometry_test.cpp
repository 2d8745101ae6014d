// Box geometry of the ByteTrack tracker and the box overlap of the BoT-SORT
// association costs.
#include <gtest/gtest.h>

#include "botsort/matching.h"
#include "byte_track/Object.h"
#include "byte_track/Rect.h"

using byte_track::Rect;

namespace {

// Expected values count each side as its length plus one, so a 10 by 10 box has area 11 * 11 =
// 121.
struct IouCase {
    const char* name;
    Rect<float> a;
    Rect<float> b;
    float expected;
};

TEST(RectGeometry, FloatIouWithInclusiveExtents)
{
    // Half shifted: the overlap is 15 - 5... no wider than 10 - 5 + 1 = 6 columns by 11 rows, 66,
    // and the union is 121 + 121 - 66 = 176. With a gap of one, the width is 10 - 11 + 1 = 0, the
    // boundary between overlap and none. A zero sized box still has area 1, so two at one point
    // give 1 / 1.
    const IouCase cases[] = {
        {"touching edges overlap by one", {0, 0, 10, 10}, {10, 0, 10, 10}, 11.0f / 231.0f},
        {"gap of two", {0, 0, 10, 10}, {12, 0, 10, 10}, 0.0f},
        {"gap of one (iw exactly 0)", {0, 0, 10, 10}, {11, 0, 10, 10}, 0.0f},
        {"identical", {3, 4, 20, 10}, {3, 4, 20, 10}, 1.0f},
        {"half shifted", {0, 0, 10, 10}, {5, 0, 10, 10}, 66.0f / 176.0f},
        {"contained", {0, 0, 9, 9}, {2, 2, 4, 4}, 25.0f / 100.0f},
        {"vertical gap", {0, 0, 10, 10}, {0, 20, 10, 10}, 0.0f},
        {"zero sized boxes at the same point", {5, 5, 0, 0}, {5, 5, 0, 0}, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(c.a.calcIoU(c.b), c.expected, 1e-6);
        // The swapped call checks that the result does not depend on which box is the receiver.
        EXPECT_NEAR(c.b.calcIoU(c.a), c.expected, 1e-6);
    }
}

TEST(RectGeometry, IntIouUsesIntegerAreas)
{
    const Rect<int> a(0, 0, 10, 10);
    // Areas are integers but the ratio must not be: 11 / 231 in integer division would be 0.
    EXPECT_FLOAT_EQ(a.calcIoU(Rect<int>(10, 0, 10, 10)), 11.0f / 231.0f);
    EXPECT_FLOAT_EQ(a.calcIoU(Rect<int>(12, 0, 10, 10)), 0.0f);
    EXPECT_FLOAT_EQ(a.calcIoU(a), 1.0f);
}

TEST(RectGeometry, ConversionsAndAccessors)
{
    const Rect<float> r(10, 20, 30, 60);
    EXPECT_EQ(r.br_x(), 40);
    EXPECT_EQ(r.br_y(), 80);
    const auto tlbr = r.getTlbr();
    EXPECT_EQ(tlbr, (byte_track::Tlbr<float>(10, 20, 40, 80)));
    // Centre 10 + 30 / 2 = 25 and 20 + 60 / 2 = 50, aspect 30 / 60 = 0.5. These values are exact
    // in float, so plain equality holds here and in the round trips below.
    const auto xyah = r.getXyah();
    EXPECT_EQ(xyah, (byte_track::Xyah<float>(25, 50, 0.5f, 60)));

    const Rect<float> back = byte_track::generate_rect_by_xyah<float>(xyah);
    EXPECT_EQ(back.tlwh, r.tlwh);
    const Rect<float> from_tlbr = byte_track::generate_rect_by_tlbr<float>(tlbr);
    EXPECT_EQ(from_tlbr.tlwh, r.tlwh);

    // The accessors hand out references: writes through x() and height() must land in tlwh and
    // leave the other two values alone.
    Rect<float> w(1, 2, 3, 4);
    w.x() = 7;
    w.height() = 9;
    EXPECT_EQ(w.tlwh, (byte_track::Tlwh<float>(7, 2, 3, 9)));
}

TEST(RectGeometry, IntegerXyahTruncatesAndGuardsZeroHeight)
{
    struct Case {
        Rect<int> r;
        byte_track::Xyah<int> xyah;
    };
    // Integer halves are cut before they are added: for the last row, -3 + 3 / 2 = -2, whereas
    // cutting -1.5 would give -1. A height of 0 gives aspect 0 instead of a division by zero.
    const Case cases[] = {
        {{0, 0, 5, 0}, {2, 0, 0, 0}},
        {{1, 1, 5, 2}, {3, 2, 2, 2}},
        {{-3, 0, 3, 7}, {-2, 3, 0, 7}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.r.getXyah(), c.xyah) << c.r.tlwh;
    // Width is 2 * 5 = 10, left 10 - 10 / 2 = 5, top 10 - 5 / 2 = 8.
    const auto r = byte_track::generate_rect_by_xyah<int>(byte_track::Xyah<int>(10, 10, 2, 5));
    EXPECT_EQ(r.tlwh, (byte_track::Tlwh<int>(5, 8, 10, 5)));
}

TEST(RectGeometry, ObjectCopiesItsValues)
{
    // Label and class id differ so that swapping the two arguments would fail.
    const byte_track::Object o(Rect<float>(1, 2, 3, 4), 7, 0.75f, 9);
    EXPECT_EQ(o.rect.tlwh, Rect<float>(1, 2, 3, 4).tlwh);
    EXPECT_EQ(o.label, 7);
    EXPECT_FLOAT_EQ(o.prob, 0.75f);
    EXPECT_EQ(o.class_id, 9);
}

std::shared_ptr<Track> box(float l, float t, float w, float h, float score = 1.0f)
{
    return std::make_shared<Track>(std::vector<float>{l, t, w, h}, score, 1, 0);
}

TEST(AssociationBoxCost, IouDistanceTable)
{
    // Tracks are the rows and detections the columns. The second track is far from every
    // detection, so its whole row must stay at 1.
    const TrackList tracks = {box(0, 0, 10, 10), box(100, 100, 20, 20)};
    const TrackList dets = {box(0, 0, 10, 10), box(5, 0, 10, 10), box(10, 0, 10, 10), box(300, 300, 5, 5)};
    const CostMatrix c = iou_distance(tracks, dets);
    ASSERT_EQ(c.rows(), 2);
    ASSERT_EQ(c.cols(), 4);
    EXPECT_FLOAT_EQ(c(0, 0), 0.0f);
    EXPECT_NEAR(c(0, 1), 0.625f, 1e-6);
    EXPECT_LT(c(0, 2), 1.0f);  // touching boxes still overlap by one column
    EXPECT_NEAR(c(0, 2), 1.0f - 11.0f / 231.0f, 1e-6);
    EXPECT_FLOAT_EQ(c(0, 3), 1.0f);
    for (int j = 0; j < 4; j++) EXPECT_FLOAT_EQ(c(1, j), 1.0f);
}

TEST(AssociationBoxCost, MaskAtTheProximityLimit)
{
    // Cost 0.625 against limits just below, at and above it.
    const TrackList tracks = {box(0, 0, 10, 10)};
    const TrackList dets = {box(5, 0, 10, 10)};
    struct Case {
        float limit;
        float mask;
    };
    // A mask of 1 marks a cost above the limit; a cost equal to it still passes. The overlap 66 /
    // 176 is exactly 0.375, so 0.625 has no rounding error to blur the middle case.
    for (const Case& c : {Case{0.5f, 1.0f}, Case{0.625f, 0.0f}, Case{0.7f, 0.0f}}) {
        const auto [mask, cost] = iou_distance(tracks, dets, c.limit);
        EXPECT_FLOAT_EQ(mask(0, 0), c.mask) << c.limit;
        // The limit affects the mask alone; the cost is returned unchanged even where the pair is
        // masked.
        EXPECT_NEAR(cost(0, 0), 0.625f, 1e-6);
    }
}

TEST(AssociationBoxCost, EmptySidesGiveEmptyMatrices)
{
    const TrackList none;
    const TrackList some = {box(0, 0, 1, 1), box(2, 2, 1, 1), box(4, 4, 1, 1)};
    // An empty side must not collapse the other dimension: the result is 0 by 3 here and 3 by 0
    // below.
    const CostMatrix a = iou_distance(none, some);
    EXPECT_EQ(a.rows(), 0);
    EXPECT_EQ(a.cols(), 3);
    const CostMatrix b = iou_distance(some, none);
    EXPECT_EQ(b.rows(), 3);
    EXPECT_EQ(b.cols(), 0);
}

}  // namespace
