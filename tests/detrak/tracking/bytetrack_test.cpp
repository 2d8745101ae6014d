// ByteTrack on synthetic scenes.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "byte_track/BYTETracker.h"

using byte_track::BYTETracker;
using byte_track::Object;
using byte_track::Rect;
using byte_track::STrack;
using byte_track::STrackState;

namespace {

using Result = std::vector<BYTETracker::STrackPtr>;

// The default score 0.9 is above the start threshold used in these tests, so a plain box can start
// a track. The class is passed twice because Object takes two integers around the score.
Object det(float x, float y, float w, float h, float score = 0.9f, int cls = 1)
{
    return Object(Rect<float>(x, y, w, h), cls, score, cls);
}

// Id of the returned track whose box centre is nearest (x, y), or -1 when no
// track is within `radius`.
long id_near(const Result& r, float x, float y, float radius = 15)
{
    long best = -1;
    float best_d = radius;
    for (const auto& t : r) {
        const auto& b = t->getRect();
        const float d = std::hypot(b.x() + b.width() / 2 - x, b.y() + b.height() / 2 - y);
        if (d <= best_d) {
            best_d = d;
            // Track ids are unsigned. The signed result leaves room for -1, which the scenes
            // reject or compare against a real id.
            best = static_cast<long>(t->getTrackId());
        }
    }
    return best;
}

TEST(ByteTrackScene, StraightLinesKeepTheirIds)
{
    // The arguments are frame rate, track buffer, the score that separates weak from confident
    // detections (0.5), the score needed to start a track (0.6) and the highest matching cost, 1 -
    // IoU (0.8). The scenes below build on these values.
    BYTETracker tracker(30, 30, 0.5f, 0.6f, 0.8f);
    struct Mover {
        float x, y, vx, vy;
    };
    const Mover movers[] = {{50, 50, 3, 0}, {300, 100, 0, 2}, {500, 400, -2, -1.5f}};
    std::map<int, long> ids;
    for (int f = 0; f < 80; f++) {
        std::vector<Object> objs;
        for (const auto& m : movers) objs.push_back(det(m.x + m.vx * f, m.y + m.vy * f, 40, 80));
        const Result r = tracker.update(objs);
        ASSERT_EQ(r.size(), 3u) << "frame " << f + 1;
        for (int k = 0; k < 3; k++) {
            const auto& m = movers[k];
            const long id = id_near(r, m.x + m.vx * f + 20, m.y + m.vy * f + 40, 3);
            ASSERT_GE(id, 1) << "object " << k << " frame " << f + 1;
            if (f == 0) {
                EXPECT_EQ(id, k + 1) << "first-frame ids follow input order";
                ids[k] = id;
            } else {
                EXPECT_EQ(id, ids[k]) << "object " << k << " frame " << f + 1;
            }
        }
    }
    // The tracks started in frame 1, which confirms at once, and none may have been replaced by an
    // unconfirmed newcomer since.
    for (const auto& t : tracker.trackedStracks()) EXPECT_TRUE(t->isActivated());
}

TEST(ByteTrackScene, CrossingObjectsKeepTheirIds)
{
    BYTETracker tracker(30, 30, 0.5f, 0.6f, 0.8f);
    long id_a = -1, id_b = -1;
    for (int f = 0; f < 70; f++) {
        // The boxes meet at x = 270 when f = 34. The vertical offset of 30 px then leaves half of
        // each box overlapping, while the centres remain far enough apart for radius 4.
        const float ax = 100 + 5.0f * f, bx = 440 - 5.0f * f;
        const Result r = tracker.update({det(ax, 200, 40, 60), det(bx, 230, 40, 60)});
        ASSERT_EQ(r.size(), 2u) << "frame " << f + 1;
        const long a = id_near(r, ax + 20, 230, 4), b = id_near(r, bx + 20, 260, 4);
        if (f == 0) {
            id_a = a;
            id_b = b;
            // Also fails if neither box was found, as both ids would then be -1.
            ASSERT_NE(id_a, id_b);
        }
        EXPECT_EQ(a, id_a) << "frame " << f + 1;
        EXPECT_EQ(b, id_b) << "frame " << f + 1;
    }
}

struct ReappearCase {
    const char* name;
    int frame_rate;
    int track_buffer;
    int reappear_frame;  // seen in frames 1..10, absent until this frame
    float shift;         // where it comes back, relative to where it left
    // 1 means the old track was found again, 2 that a new one was started.
    long expected_id;
};

TEST(ByteTrackScene, DisappearAndReappearWithinAndBeyondTheBuffer)
{
    // With limit 30 and the last sighting in frame 10, the track expires in frame 41 at age 31. It
    // stays in the lost list for one more matching round, so a box in frame 42 still gets id 1 and
    // one in frame 43 gets id 2. At 15 fps the limit is 15 / 30 * 30 = 15: it expires in frame 26,
    // is found in 27 and is gone in 28.
    const ReappearCase cases[] = {
        {"one frame gap", 30, 30, 12, 0, 1},
        {"gap of 29 frames", 30, 30, 40, 0, 1},
        {"expires in the frame it is found", 30, 30, 41, 0, 1},
        {"expired, still in the lost list", 30, 30, 42, 0, 1},
        {"past the buffer", 30, 30, 43, 0, 2},
        {"shorter buffer at 15 fps, inside", 15, 30, 27, 0, 1},
        {"shorter buffer at 15 fps, past", 15, 30, 28, 0, 2},
        {"comes back elsewhere", 30, 30, 15, 200, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BYTETracker tracker(c.frame_rate, c.track_buffer, 0.5f, 0.6f, 0.8f);
        int f = 1;
        for (; f <= 10; f++) ASSERT_EQ(tracker.update({det(200, 200, 50, 100)}).size(), 1u);
        for (; f < c.reappear_frame; f++) EXPECT_TRUE(tracker.update({}).empty()) << "lost tracks are not reported";
        // A new track is returned in the very frame that starts it, even though it is unconfirmed,
        // so one result is expected both for id 1 and for id 2.
        const Result r = tracker.update({det(200 + c.shift, 200, 50, 100)});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(static_cast<long>(r[0]->getTrackId()), c.expected_id);
        // Identity holds on the following frames too.
        for (int k = 0; k < 3; k++) {
            const Result r2 = tracker.update({det(200 + c.shift, 200, 50, 100)});
            ASSERT_EQ(r2.size(), 1u);
            EXPECT_EQ(static_cast<long>(r2[0]->getTrackId()), c.expected_id);
        }
    }
}

TEST(ByteTrackScene, WeakDetectionsOnlyExtendTrackedTracks)
{
    BYTETracker tracker(30, 30, 0.5f, 0.6f, 0.8f);
    // A weak detection alone starts nothing.
    EXPECT_TRUE(tracker.update({det(100, 100, 40, 80, 0.3f)}).empty());
    EXPECT_TRUE(tracker.update({det(100, 100, 40, 80, 0.55f)}).empty()) << "below the start threshold";

    // Confident for five frames, then weak: the second association keeps it.
    float x = 100;
    long id = -1;
    for (int f = 0; f < 5; f++, x += 2) {
        const Result r = tracker.update({det(x, 100, 40, 80, 0.9f)});
        ASSERT_GE(r.size(), 1u);
        // Frames 1 and 2 started nothing, so this track begins in frame 3 and still gets through
        // its unconfirmed first frame, because the next box matches it.
        id = static_cast<long>(r.back()->getTrackId());
    }
    // The scores alternate between 0.05 and 0.3. Even 0.05 keeps the track alive, and the track
    // reports the score of its latest detection, not an average.
    for (int f = 0; f < 10; f++, x += 2) {
        const Result r = tracker.update({det(x, 100, 40, 80, f % 2 ? 0.3f : 0.05f)});
        ASSERT_EQ(r.size(), 1u) << "weak frame " << f;
        EXPECT_EQ(static_cast<long>(r[0]->getTrackId()), id);
        EXPECT_FLOAT_EQ(r[0]->getScore(), f % 2 ? 0.3f : 0.05f);
    }

    // Lost, then only weak detections: they do not re-find it.
    for (int f = 0; f < 3; f++) EXPECT_TRUE(tracker.update({}).empty());
    // Three empty and three weak frames leave the track lost for six frames, well inside the limit
    // of 30. What keeps it lost is the score of the boxes, not its age.
    for (int f = 0; f < 3; f++) EXPECT_TRUE(tracker.update({det(x, 100, 40, 80, 0.3f)}).empty());
    // A confident one does, under the old id.
    const Result r = tracker.update({det(x, 100, 40, 80, 0.9f)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(static_cast<long>(r[0]->getTrackId()), id);
}

TEST(ByteTrackScene, WeakDetectionNeedsHalfOverlap)
{
    struct Case {
        float shift;  // of a 40 x 80 box
        bool kept;
    };
    // IoU with inclusive extents: shift 10 -> 31/51 = 0.61; shift 18 -> 23/59 = 0.39.
    for (const Case& c : {Case{10, true}, Case{18, false}}) {
        BYTETracker tracker(30, 30, 0.5f, 0.6f, 0.8f);
        tracker.update({det(100, 100, 40, 80)});
        // Score 0.3 goes to the second association, which accepts a cost up to 0.5 whatever the
        // matching threshold is. Shift 10 costs 0.39 and passes. Shift 18 costs 0.61, which the
        // first association with its 0.8 would have accepted.
        const Result r = tracker.update({det(100 + c.shift, 100, 40, 80, 0.3f)});
        EXPECT_EQ(r.size(), c.kept ? 1u : 0u) << c.shift;
    }
}

TEST(ByteTrackScene, MidScoreExtendsAndRefindsButNeverStarts)
{
    BYTETracker tracker(30, 30, 0.5f, 0.6f, 0.8f);
    tracker.update({det(100, 100, 40, 80, 0.9f)});
    // 0.55 is above 0.5, so the box takes part in the first association and extends track 1. It is
    // below 0.6, so the second box, which matches nothing, starts no track.
    Result r = tracker.update({det(101, 100, 40, 80, 0.55f), det(400, 100, 40, 80, 0.55f)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->getTrackId(), 1u);
    tracker.update({});
    r = tracker.update({det(101, 100, 40, 80, 0.55f)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->getTrackId(), 1u) << "re-found by a detection between the two thresholds";
}

TEST(ByteTrackScene, NewTrackIsConfirmedOnlyByItsNextFrameAndIdsAreNeverReused)
{
    BYTETracker tracker(30, 30, 0.5f, 0.6f, 0.8f);
    Result r = tracker.update({det(100, 100, 40, 80)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0]->isActivated()) << "frame 1 confirms at once";

    // Frame 2: a newcomer is returned at once, unconfirmed.
    r = tracker.update({det(100, 100, 40, 80), det(400, 300, 40, 80)});
    ASSERT_EQ(r.size(), 2u);
    // Looked up by position, since the order of the returned tracks is not what this test is
    // about.
    const long newcomer = id_near(r, 420, 340);
    EXPECT_EQ(newcomer, 2);
    for (const auto& t : r) {
        if (static_cast<long>(t->getTrackId()) == newcomer) {
            EXPECT_FALSE(t->isActivated());
        }
    }

    // Frame 3: it is missing, so it is removed (not lost).
    r = tracker.update({det(100, 100, 40, 80)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(tracker.lostStracks().empty());

    // Frame 4: it comes back as a new track; id 2 is not handed out again.
    r = tracker.update({det(100, 100, 40, 80), det(400, 300, 40, 80)});
    EXPECT_EQ(id_near(r, 420, 340), 3);

    // Frame 5: matched again, now confirmed.
    r = tracker.update({det(100, 100, 40, 80), det(401, 300, 40, 80)});
    for (const auto& t : r) EXPECT_TRUE(t->isActivated());
}

TEST(ByteTrackScene, RefoundAfterExpiryVanishesWithoutLostPeriod)
{
    BYTETracker tracker(30, 30, 0.5f, 0.6f, 0.8f);
    for (int f = 1; f <= 10; f++) tracker.update({det(200, 200, 50, 100)});
    // The last empty frame is 41, where the age 41 - 10 = 31 first exceeds the limit of 30.
    for (int f = 11; f < 42; f++) tracker.update({});
    Result r = tracker.update({det(200, 200, 50, 100)});  // frame 42: re-found after it expired
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->getTrackId(), 1u);
    // Being found again does not undo the expiry. One missed frame is enough to drop the track,
    // and the box that follows gets id 2.
    r = tracker.update({});
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(tracker.lostStracks().empty()) << "no lost period for a re-found expired track";
    r = tracker.update({det(200, 200, 50, 100)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->getTrackId(), 2u);
}

TEST(ByteTrackScene, RemovedListStaysBoundedUnderChurn)
{
    BYTETracker tracker(30, 30, 0.5f, 0.6f, 0.8f);
    tracker.update({det(10, 10, 20, 20)});
    for (int f = 0; f < 300; f++) {
        // A steady object plus a one-frame newcomer somewhere else each frame.
        const float nx = 100 + (f % 10) * 50, ny = 300 + (f % 7) * 40;
        // From one frame to the next the newcomer moves by at least 50 px in x with a box 30 wide,
        // so it does not match its predecessor, which is removed unconfirmed. About 300 removals
        // pass through the list, and it must not keep them.
        tracker.update({det(10, 10, 20, 20), det(nx, ny, 30, 30)});
    }
    EXPECT_LT(tracker.removedStracks().size(), 10u);
    EXPECT_EQ(tracker.trackedStracks().size(), 2u);  // the steady one and this frame's newcomer
}

TEST(ByteTrackScene, EmptyFrameLosesConfirmedAndRemovesUnconfirmed)
{
    BYTETracker tracker(30, 30, 0.5f, 0.6f, 0.8f);
    tracker.update({det(100, 100, 40, 80)});
    tracker.update({det(100, 100, 40, 80), det(400, 100, 40, 80)});
    // A copy of the shared pointer, so the state can still be read once the tracker has dropped
    // the track. The newest track is last in the list.
    const auto newcomer = tracker.trackedStracks().back();
    EXPECT_TRUE(tracker.update({}).empty());
    ASSERT_EQ(tracker.lostStracks().size(), 1u);
    EXPECT_EQ(tracker.lostStracks()[0]->getTrackId(), 1u);
    EXPECT_EQ(tracker.lostStracks()[0]->getSTrackState(), STrackState::Lost);
    EXPECT_EQ(newcomer->getSTrackState(), STrackState::Removed);
}

TEST(ByteTrackScene, ClassFollowsTheLatestDetection)
{
    BYTETracker tracker(30, 30, 0.5f, 0.6f, 0.8f);
    tracker.update({det(100, 100, 40, 80, 0.9f, 3)});
    const Result r = tracker.update({det(101, 100, 40, 80, 0.9f, 7)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->getTrackId(), 1u);
    // There is no vote over earlier detections: one box of class 7 replaces class 3 at once.
    EXPECT_EQ(r[0]->getClassId(), 7);
}

TEST(ByteTrackScene, DegenerateBoxesAreIgnored)
{
    BYTETracker tracker(30, 30, 0.5f, 0.6f, 0.8f);
    // The NAN width has to be caught explicitly, as a comparison with NaN is false and could let
    // it slip through a simple size test. The good box getting id 1 shows that the ignored ones
    // use up no ids.
    const Result r = tracker.update({det(100, 100, 40, 0), det(10, 10, NAN, 5), det(200, 200, 40, 80)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0]->mean().allFinite());
    EXPECT_EQ(r[0]->getTrackId(), 1u);
}

TEST(ByteTrackSettings, LostLimitFromFrameRateAndBuffer)
{
    struct Case {
        int fps, buffer;
        std::size_t limit;
    };
    // The limit is fps / 30 * buffer, rounded down: 20 / 30 * 1100 = 733.3 gives 733. Buffer 0
    // gives a limit of 0.
    for (const Case& c : {Case{30, 30, 30}, Case{25, 30, 25}, Case{20, 1100, 733}, Case{30, 0, 0}}) {
        BYTETracker t(c.fps, c.buffer, 0.5f, 0.6f, 0.8f);
        EXPECT_EQ(t.maxTimeLost(), c.limit) << c.fps << "/" << c.buffer;
    }
    BYTETracker t(30, 30, 0.5f, 0.6f, 0.8f);
    // The new rate is stored but takes effect when the buffer is set: 60 / 30 * 30 = 60. A caller
    // that changes both must set the rate first.
    t.setTrackFrameRate(60);
    EXPECT_EQ(t.maxTimeLost(), 30u) << "the frame rate alone changes nothing";
    t.setTrackBuffer(30);
    EXPECT_EQ(t.maxTimeLost(), 60u);
}

TEST(ByteTrackSettings, MatchThresholdAppliesFromTheNextFrame)
{
    // A jump of 20 px on a 40-wide box: IoU 21/61 = 0.34.
    struct Case {
        float match_thresh;
        unsigned long id_after_jump;
    };
    // The jump costs 1 - 0.34 = 0.66, which is within 0.8 and beyond 0.5. In the second case the
    // old track becomes lost and is not returned, so there is still a single result.
    for (const Case& c : {Case{0.8f, 1}, Case{0.5f, 2}}) {
        BYTETracker tracker(30, 30, 0.5f, 0.6f, 0.8f);
        tracker.update({det(100, 100, 40, 80)});
        tracker.update({det(100, 100, 40, 80)});
        tracker.setMatchThresh(c.match_thresh);
        const Result r = tracker.update({det(120, 100, 40, 80)});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0]->getTrackId(), c.id_after_jump) << c.match_thresh;
    }
}

TEST(ByteTrackLists, JoinSubtractAndDuplicates)
{
    BYTETracker tracker;
    auto make = [](std::size_t id, std::size_t start, std::size_t frame, float x) {
        auto t = std::make_shared<STrack>(Rect<float>(x, 0, 40, 80), 0.9f, 1);
        t->activate(start, id);
        // A track whose last frame differs from its start gets there through an update with the
        // same box, so its position does not change.
        if (frame != start) t->update(STrack(Rect<float>(x, 0, 40, 80), 0.9f, 1), frame);
        return t;
    };
    const auto a = make(5, 1, 1, 0), b = make(2, 1, 1, 100), c = make(5, 1, 1, 200), d = make(9, 1, 1, 300);

    const auto joined = tracker.jointStracks({a, b, c}, {c, d, b});
    // All three tracks of the first list come first, then those of the second whose id is not
    // there yet. Of c, d and b this leaves d.
    ASSERT_EQ(joined.size(), 4u);
    EXPECT_EQ(joined[2], c) << "repeated ids of the first list stay";
    EXPECT_EQ(joined[3], d);

    // Unlike joining, subtracting also removes repeats: a and c share id 5 and the first one
    // stays. The result is sorted by id, so d, first in the input, comes last.
    const auto sub = tracker.subStracks({d, a, b, c}, {b});
    ASSERT_EQ(sub.size(), 2u);
    EXPECT_EQ(sub[0], a) << "ascending ids, first of each id";
    EXPECT_EQ(sub[1], d);

    struct Case {
        const char* name;
        std::size_t tracked_start, lost_start;
        bool tracked_kept, lost_kept;
    };
    // Age is the last frame minus the start frame: 10 - 1 = 9 beats 10 - 5 = 5. At 7 against 7 the
    // lost track stays.
    const Case cases[] = {
        {"older tracked wins", 1, 5, true, false},
        {"older lost wins", 5, 1, false, true},
        {"equal ages drop the tracked one", 3, 3, false, true},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        const auto tr = make(1, cs.tracked_start, 10, 50);
        const auto lo = make(2, cs.lost_start, 10, 50);
        // Overlaps neither of the other two, so it must come through in each case and keeps tr_out
        // non-empty for back().
        const auto far = make(3, 1, 10, 500);
        std::vector<BYTETracker::STrackPtr> tr_out, lo_out;
        tracker.removeDuplicateStracks({tr, far}, {lo}, tr_out, lo_out);
        EXPECT_EQ(tr_out.size(), cs.tracked_kept ? 2u : 1u);
        EXPECT_EQ(lo_out.size(), cs.lost_kept ? 1u : 0u);
        EXPECT_EQ(tr_out.back(), far);
    }
}

TEST(ByteTrackTrack, ActivationReactivationAndPrediction)
{
    STrack t(Rect<float>(100, 100, 40, 80), 0.8f, 2);
    EXPECT_EQ(t.getSTrackState(), STrackState::New);
    // The arguments are the frame and then the id: started in frame 4 as track 7.
    t.activate(4, 7);
    EXPECT_FALSE(t.isActivated()) << "only frame 1 confirms at activation";
    EXPECT_EQ(t.getStartFrameId(), 4u);
    t.predict();
    t.update(STrack(Rect<float>(104, 100, 40, 80), 0.7f, 3), 5);
    EXPECT_TRUE(t.isActivated());
    EXPECT_EQ(t.getTrackletLength(), 1u);
    EXPECT_EQ(t.getClassId(), 3);
    // The box is the filter's estimate, between the old and the new one.
    EXPECT_GT(t.getRect().x(), 100.0f);
    EXPECT_LT(t.getRect().x(), 104.0f);

    // Lost: predictions move the filter, not the box; height velocity is zeroed.
    t.markAsLost();
    // Taken before the predictions, as the comparison below needs the box as it was when the track
    // became lost.
    const auto box = t.getRect().tlwh;
    for (int i = 0; i < 5; i++) {
        t.predict();
        EXPECT_EQ(t.mean()[7], 0.0f);
    }
    EXPECT_EQ(t.getRect().tlwh, box);
    // The update from 100 to 104 gave the filter a velocity to the right, so its centre runs ahead
    // of the frozen box. Matching a lost track has to take this gap into account.
    EXPECT_GT(t.mean()[0], box[0] + box[2] / 2);

    // With -1 the track keeps its own id 7. The start frame 4 also survives, so its age goes on
    // from there, while the tracklet length starts again at 0.
    t.reActivate(STrack(Rect<float>(120, 100, 40, 80), 0.9f, 3), 12, -1);
    EXPECT_EQ(t.getTrackId(), 7u);
    EXPECT_EQ(t.getStartFrameId(), 4u);
    EXPECT_EQ(t.getFrameId(), 12u);
    EXPECT_EQ(t.getTrackletLength(), 0u);
    EXPECT_EQ(t.getSTrackState(), STrackState::Tracked);
}

}  // namespace
