// BoT-SORT on synthetic scenes, its tracks and its association costs.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <unistd.h>

#include "botsort/BoTSORT.h"
#include "botsort/matching.h"

namespace {

using TrackPtr = std::shared_ptr<Track>;
using Tracks = std::vector<TrackPtr>;

// Builds one detection from its top-left corner and size. The default score 0.9 lies above the
// start threshold of 0.7, so a scene that does not care about scores gets a track from such a box.
// The mux should match the tracker's, as ids are counted per mux.
TrackPtr det(float l, float t, float w, float h, float score = 0.9f, uint8_t cls = 1, int mux = 0,
             std::optional<FeatureVector> feat = std::nullopt)
{
    return std::make_shared<Track>(std::vector<float>{l, t, w, h}, score, cls, mux, feat, 50);
}

// One-hot embedding. Two of them with different k are orthogonal and already have length 1, which
// gives simple distances: 1 for cosine and sqrt(2) for Euclidean.
FeatureVector unit(int k)
{
    FeatureVector f = FeatureVector::Zero();
    f(k) = 1.0f;
    return f;
}

// Apart from the ReID switch these are the defaults of TrackerParams, so the ids and thresholds
// expected in the scenes depend on those defaults.
TrackerParams params(bool reid = false)
{
    TrackerParams p;
    p.enable_reid = reid;
    return p;
}

// Id of the returned track whose box centre is nearest (x, y) within radius, or -1.
int id_near(const Tracks& r, float x, float y, float radius = 15)
{
    int best = -1;
    float best_d = radius;
    for (const auto& t : r) {
        const auto b = t->get_tlwh();
        const float d = std::hypot(b[0] + b[2] / 2 - x, b[1] + b[3] / 2 - y);
        // Less-or-equal accepts a box exactly at the radius and lets the later of two equally near
        // boxes win. If no box qualifies, the result stays -1, which matches no real id and fails
        // the caller's comparison.
        if (d <= best_d) {
            best_d = d;
            best = t->track_id;
        }
    }
    return best;
}

class BoTSortScene : public ::testing::Test {
protected:
    // The id counters are static, one per mux, and outlive a tracker. Without this reset the
    // literal ids expected below would depend on which tests ran earlier in the process.
    void SetUp() override
    {
        for (int m = 0; m < Track::kMuxCount; m++) Track::reset_id(m);
    }
};

TEST_F(BoTSortScene, StraightLinesKeepTheirIds)
{
    BoTSORT tracker(0, params(), ReIDParams{});
    struct Mover {
        float x, y, vx, vy;
    };
    // The paths come close without touching: in the last step, f = 79, the second box covers x 300
    // to 340 and the third starts at 500 - 2 * 79 = 342.
    const Mover movers[] = {{50, 50, 3, 0}, {300, 100, 0, 2}, {500, 400, -2, -1.5f}};
    for (int f = 0; f < 80; f++) {
        Tracks dets;
        for (const auto& m : movers) dets.push_back(det(m.x + m.vx * f, m.y + m.vy * f, 40, 80));
        const Tracks r = tracker.track2(dets);
        ASSERT_EQ(r.size(), 3u) << "frame " << f + 1;
        for (int k = 0; k < 3; k++) {
            const auto& m = movers[k];
            // The boxes are 40 x 80, so the centre is the corner plus (20, 40). Radius 3 also
            // bounds how far the filter's estimate may lag behind the object. Ids follow the order
            // of the detections in the first frame, hence k + 1.
            EXPECT_EQ(id_near(r, m.x + m.vx * f + 20, m.y + m.vy * f + 40, 3), k + 1)
                << "object " << k << " frame " << f + 1;
        }
    }
}

TEST_F(BoTSortScene, CrossingObjectsKeepTheirIds)
{
    BoTSORT tracker(0, params(), ReIDParams{});
    for (int f = 0; f < 70; f++) {
        // Both boxes reach x = 270 at f = 34. They are 60 high and 30 px apart vertically, so they
        // then overlap with an IoU of 30/90. The centres stay 30 px apart, so radius 4 still tells
        // them apart.
        const float ax = 100 + 5.0f * f, bx = 440 - 5.0f * f;
        const Tracks r = tracker.track2({det(ax, 200, 40, 60), det(bx, 230, 40, 60)});
        ASSERT_EQ(r.size(), 2u) << "frame " << f + 1;
        EXPECT_EQ(id_near(r, ax + 20, 230, 4), 1) << "frame " << f + 1;
        EXPECT_EQ(id_near(r, bx + 20, 260, 4), 2) << "frame " << f + 1;
    }
}

TEST_F(BoTSortScene, DisappearAndReappearWithinAndBeyondTheBuffer)
{
    struct Case {
        const char* name;
        int64_t frame_rate, track_buffer;
        int reappear_frame;  // seen in frames 1..10
        // A shift of 200 px is four box widths, so the returning box has no overlap with the old
        // one and must start a new track.
        float shift;
        int expected_id;
    };
    // With limit 30 and the last sighting in frame 10, the track has age 30 after the empty frame
    // 40 and stays; an empty frame 41 makes it 31 and drops it. A box in frame 41 is matched
    // before that age check, so 41 still finds id 1 and 42 does not. With limit 144 the last
    // surviving empty frame is 154, which puts the border between 155 and 156.
    const Case cases[] = {
        {"one frame gap", 30, 30, 12, 0, 1},
        {"age equal to the limit survives", 30, 30, 41, 0, 1},
        {"one frame later it is gone", 30, 30, 42, 0, 2},
        {"60 fps, buffer 200: limit 144, inside", 60, 200, 155, 0, 1},
        {"60 fps, buffer 200: limit 144, past", 60, 200, 156, 0, 2},
        {"comes back elsewhere", 30, 30, 15, 200, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerParams p = params();
        p.frame_rate = c.frame_rate;
        p.track_buffer = c.track_buffer;
        // SetUp runs once for the whole test, not for each case. Expecting id 1 again relies on a
        // new tracker restarting the counter of its mux.
        BoTSORT tracker(0, p, ReIDParams{});
        int f = 1;
        for (; f <= 10; f++) ASSERT_EQ(tracker.track2({det(200, 200, 50, 100)}).size(), 1u);
        for (; f < c.reappear_frame; f++) tracker.track2({});
        tracker.track2({det(200 + c.shift, 200, 50, 100)});
        // A re-found track is returned at once, a new one from its next frame.
        const Tracks r = tracker.track2({det(200 + c.shift, 200, 50, 100)});
        const int id = id_near(r, 225 + c.shift, 250, 5);
        EXPECT_EQ(id, c.expected_id);
    }
}

TEST_F(BoTSortScene, LostTracksAreReportedForDisplayAfterLost)
{
    struct Case {
        // Number of frames a lost track is still returned. Last seen in frame 10, a value of 2
        // reports it in frames 11 and 12, 0 not at all, and -1 for as long as the track exists,
        // here up to frame 40.
        int64_t display_after_lost;
        int reported_until;  // last frame (after frame 10) that still reports the lost track
    };
    // The lost-frame limit is 30, so the track is removed in frame 41.
    for (const Case& c : {Case{2, 12}, Case{0, 10}, Case{-1, 40}}) {
        SCOPED_TRACE(c.display_after_lost);
        TrackerParams p = params();
        p.track_buffer = 30;
        p.display_after_lost = c.display_after_lost;
        BoTSORT tracker(0, p, ReIDParams{});
        for (int f = 1; f <= 10; f++) tracker.track2({det(200, 200, 50, 100)});
        // Running to frame 45 goes past the removal in frame 41, so the case with -1 also gets to
        // see empty results.
        for (int f = 11; f <= 45; f++) {
            const Tracks r = tracker.track2({});
            if (f <= c.reported_until) {
                ASSERT_EQ(r.size(), 1u) << "frame " << f;
                EXPECT_EQ(r[0]->state, Lost);
                EXPECT_EQ(r[0]->track_id, 1);
            } else {
                EXPECT_TRUE(r.empty()) << "frame " << f;
            }
        }
    }
}

TEST_F(BoTSortScene, ScoreThresholdsAtTheirExactValues)
{
    // Defaults: high 0.6, low 0.1, new track 0.7.
    {
        BoTSORT tracker(0, params(), ReIDParams{});
        const Tracks r = tracker.track2({det(0, 0, 40, 80, 0.7f), det(200, 0, 40, 80, 0.65f), det(400, 0, 40, 80, 0.3f)});
        ASSERT_EQ(r.size(), 1u) << "only a score at or above the start threshold starts a track";
        EXPECT_EQ(r[0]->track_id, 1);
    }
    struct Case {
        float score;
        bool kept_tracked;
    };
    // The lower bound is exclusive: 0.11 still extends the track, exactly 0.1 does not. The track
    // itself starts from the default score 0.9, so the score under test affects its continuation,
    // not its start.
    for (const Case& c : {Case{0.6f, true}, Case{0.11f, true}, Case{0.1f, false}, Case{0.05f, false}}) {
        SCOPED_TRACE(c.score);
        BoTSORT tracker(0, params(), ReIDParams{});
        tracker.track2({det(100, 100, 40, 80)});
        tracker.track2({det(101, 100, 40, 80, c.score)});
        // The sum is checked first, so that a removed or doubled track cannot pass as a lost one.
        ASSERT_EQ(tracker.tracked().size() + tracker.lost().size(), 1u);
        EXPECT_EQ(tracker.tracked().size(), c.kept_tracked ? 1u : 0u);
    }
}

TEST_F(BoTSortScene, NewTrackReturnedOnlyOnceConfirmedAndIdsNeverReused)
{
    BoTSORT tracker(0, params(), ReIDParams{});
    Tracks r = tracker.track2({det(100, 100, 40, 80)});
    ASSERT_EQ(r.size(), 1u);
    r = tracker.track2({det(100, 100, 40, 80), det(400, 300, 40, 80)});
    EXPECT_EQ(r.size(), 1u) << "a track started after frame 1 waits for confirmation";
    r = tracker.track2({det(100, 100, 40, 80)});
    EXPECT_EQ(r.size(), 1u);  // the newcomer missed its confirmation and is removed
    tracker.track2({det(100, 100, 40, 80), det(400, 300, 40, 80)});
    // The box has come back after its first track was removed, and this is its second sighting in
    // a row. That confirms the track, so it now appears in the result.
    r = tracker.track2({det(100, 100, 40, 80), det(401, 300, 40, 80)});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(id_near(r, 421, 340), 3) << "id 2 went with the removed track";
}

TEST_F(BoTSortScene, EmptyFrameLosesConfirmedAndRemovesUnconfirmed)
{
    BoTSORT tracker(0, params(), ReIDParams{});
    tracker.track2({det(100, 100, 40, 80)});
    tracker.track2({det(100, 100, 40, 80), det(400, 100, 40, 80)});
    // Holding the shared pointer keeps the newcomer readable after the tracker drops it from its
    // lists. New tracks are appended, so it is the last one.
    const TrackPtr newcomer = tracker.tracked().back();
    ASSERT_FALSE(newcomer->is_activated);
    const Tracks r = tracker.track2({});
    // One returned track does not mean one tracked object: with the default display setting a
    // freshly lost track is still reported, which is why the state is checked as well.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->state, Lost);
    EXPECT_EQ(newcomer->state, Removed);
    EXPECT_TRUE(tracker.tracked().empty());
    EXPECT_EQ(tracker.lost().size(), 1u);
}

TEST_F(BoTSortScene, LostTrackRefoundKeepsItsId)
{
    BoTSORT tracker(0, params(), ReIDParams{});
    for (int f = 0; f < 5; f++) tracker.track2({det(100, 100, 40, 80)});
    for (int f = 0; f < 5; f++) tracker.track2({});
    const Tracks r = tracker.track2({det(100, 100, 40, 80)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->track_id, 1);
    // Being found again must both set the state and take the track out of the lost list. If it
    // stayed there, the same id would be held in two lists.
    EXPECT_EQ(r[0]->state, Tracked);
    EXPECT_TRUE(tracker.lost().empty());
}

TEST_F(BoTSortScene, AppearanceDecidesBetweenOverlappingObjects)
{
    // Two overlapping objects swap places in frame 9. Box overlap alone
    // follows the positions; with embeddings the ids follow the objects.
    struct Case {
        bool reid;
        int id_at_103;
    };
    for (const Case& c : {Case{true, 1}, Case{false, 2}}) {
        SCOPED_TRACE(c.reid);
        Track::reset_id(0);
        BoTSORT tracker(0, params(c.reid), ReIDParams{});
        // With ReID off the detections carry no embedding at all, so the second case depends on
        // the boxes alone.
        auto feat = [&](int k) { return c.reid ? std::optional<FeatureVector>(unit(k)) : std::nullopt; };
        Tracks r;
        for (int f = 1; f <= 14; f++) {
            // The object with embedding 0 is first in the list and gets id 1. From frame 9 on it
            // sits at 103 instead of 100. The two boxes have an IoU of 37/43 = 0.86, so overlap
            // permits either pairing.
            const float ax = f <= 8 ? 100 : 103, bx = f <= 8 ? 103 : 100;
            r = tracker.track2({det(ax, 100, 40, 80, 0.9f, 1, 0, feat(0)), det(bx, 100, 40, 80, 0.9f, 1, 0, feat(1))});
            ASSERT_EQ(r.size(), 2u);
        }
        // The box at 103 has its centre at x = 123 and the other at 120. A radius of 1 is needed
        // to separate them.
        EXPECT_EQ(id_near(r, 123, 140, 1), c.id_at_103);
    }
}

TEST_F(BoTSortScene, ReidSwitchedOnWithoutModelKeepsBoxCosts)
{
    // Built with ReID off, the tracker holds no model. The runtime switch below sets the flag
    // without creating one, so the flag and the model have to be queried separately.
    BoTSORT tracker(0, params(false), ReIDParams{});
    EXPECT_FALSE(tracker.has_reid_model());
    tracker.update_runtime_params(true, 0.7f, 0.5f, 0.25f, 1.0f, 2, 0.6f, 0.1f, 0.7f);
    EXPECT_TRUE(tracker.reid_enabled());
    for (int f = 0; f < 5; f++) {
        const Tracks r = tracker.track2({det(100 + f, 100, 40, 80, 0.9f, 1, 0, unit(3))});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0]->track_id, 1);
    }
}

TEST_F(BoTSortScene, IdsArePerMuxAndRestartWithANewTracker)
{
    auto start_two = [](BoTSORT& t, int mux) {
        return t.track2({det(0, 0, 40, 80, 0.9f, 1, mux), det(300, 0, 40, 80, 0.9f, 1, mux)});
    };
    // This tracker stays alive while one for mux 1 is destroyed and another built. Its counter
    // must not notice either event.
    auto second = std::make_unique<BoTSORT>(2, params(), ReIDParams{});
    EXPECT_EQ(start_two(*second, 2).size(), 2u);
    {
        BoTSORT first(1, params(), ReIDParams{});
        const Tracks r = start_two(first, 1);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0]->track_id, 1);
        EXPECT_EQ(r[1]->track_id, 2);
    }
    BoTSORT again(1, params(), ReIDParams{});
    const Tracks r = start_two(again, 1);
    EXPECT_EQ(r[0]->track_id, 1) << "a new tracker of the mux counts from 1";
    // Mux 2 keeps counting.
    second->track2({det(0, 0, 40, 80, 0.9f, 1, 2), det(300, 0, 40, 80, 0.9f, 1, 2), det(600, 0, 40, 80, 0.9f, 1, 2)});
    // The third box is a newcomer after frame 1 and so is not returned yet. It has to be read from
    // the tracker's own list, where it is last.
    EXPECT_EQ(second->tracked().back()->track_id, 3);
}

TEST_F(BoTSortScene, DegenerateBoxesAreIgnored)
{
    BoTSORT tracker(0, params(), ReIDParams{});
    // The filter's noise scales with the box size (see the S(x) formula in MotionGate), so a box
    // of zero width would have zero variance. Such boxes must be dropped before they reach the
    // filter.
    const Tracks r = tracker.track2({det(0, 0, 40, 0), det(10, 10, 0, 30), det(200, 200, 40, 80)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0]->mean.allFinite());
}

TEST(BoTSortSettings, LostFrameLimit)
{
    struct Case {
        int64_t fps, buffer;
        unsigned limit;
    };
    // The limit is fps / 30 * buffer, reduced to its low 8 bits. 25 fps with buffer 30 gives 25.
    // 60 fps with 200 gives 400 - 256 = 144, 300 gives 300 - 256 = 44, and 1100 gives 1100 - 1024
    // = 76.
    for (const Case& c : {Case{30, 30, 30}, Case{25, 30, 25}, Case{60, 200, 144}, Case{30, 300, 44},
                          Case{30, 1100, 76}}) {
        TrackerParams p = params();
        p.frame_rate = c.fps;
        p.track_buffer = c.buffer;
        BoTSORT t(0, p, ReIDParams{});
        EXPECT_EQ(t.lost_limit(), c.limit) << c.fps << "/" << c.buffer;
    }
    BoTSORT t(0, params(), ReIDParams{});
    t.update_runtime_frame_rate(25, 30);
    EXPECT_EQ(t.lost_limit(), 25u);
    // Tests outside the fixture have no SetUp, so they put back the counter of the mux they used.
    Track::reset_id(0);
}

TEST(BoTSortSettings, FrameRateZeroStillTracks)
{
    TrackerParams p = params();
    p.frame_rate = 256;  // low 8 bits: 0
    BoTSORT tracker(0, p, ReIDParams{});
    EXPECT_EQ(tracker.lost_limit(), 0u);
    // A limit of 0 does no harm while the object is seen in each frame. The finite checks matter
    // because the filter works with a time step, 1.0 / 30 in the tests below, and a step taken
    // from a rate of 0 must not spread infinities.
    for (int f = 0; f < 10; f++) {
        const Tracks r = tracker.track2({det(100 + 2.0f * f, 100, 40, 80)});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0]->track_id, 1);
        EXPECT_TRUE(r[0]->mean.allFinite());
        EXPECT_TRUE(r[0]->covariance.allFinite());
    }
}

TEST(BoTSortSettings, ConstructionFromConfigs)
{
    // The tracker's own settings are mandatory: a file that is not there, or no settings at all,
    // throws. Mux ids outside the valid range throw a different type, for 8 as well as for -1.
    EXPECT_THROW(BoTSORT(0, std::string("/tmp/none.ini"), ReIDParams{}), std::runtime_error);
    EXPECT_THROW(BoTSORT(0, std::monostate{}, ReIDParams{}), std::runtime_error);
    EXPECT_THROW(BoTSORT(8, params(), ReIDParams{}), std::out_of_range);
    EXPECT_THROW(BoTSORT(-1, params(), ReIDParams{}), std::out_of_range);

    EXPECT_TRUE(BoTSORT(0, params(true), ReIDParams{}).has_reid_model());
    EXPECT_FALSE(BoTSORT(0, params(true), std::string()).reid_enabled());
    // Missing ReID settings are no error, in contrast to the tracker's. They switch ReID off even
    // though the parameters ask for it.
    EXPECT_FALSE(BoTSORT(0, params(true), std::monostate{}).reid_enabled());
    EXPECT_FALSE(BoTSORT(0, params(false), ReIDParams{}).has_reid_model());

    // mkstemp replaces the X characters in place, so the path must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/detrak_reid_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the tracker opens the file.
    std::ofstream(path) << "[ReID]\ndistance_metric = cosine\n";
    const BoTSORT from_file(0, params(true), std::string(path));
    EXPECT_TRUE(from_file.has_reid_model());
    unlink(path);
    Track::reset_id(0);
}

TEST(BoTSortLists, MergeRemoveAndDuplicates)
{
    // Sets id and frames directly instead of calling activate, which would take an id from the
    // counter and make repeated ids impossible to build.
    auto make = [](int id, uint32_t start, uint32_t last, float x) {
        auto t = det(x, 0, 40, 80);
        t->track_id = id;
        t->start_frame = start;
        t->last_frame = last;
        return t;
    };
    Tracks a = {make(5, 1, 1, 0), make(2, 1, 1, 100), make(5, 1, 1, 200)};
    Tracks b = {make(9, 1, 1, 0), make(2, 1, 1, 0)};
    const Tracks merged = BoTSORT::_merge_track_lists(a, b);
    // Ids 5, 2, 5 from the first list plus 9 from the second. The second list's 2 is skipped by
    // id, although its box is elsewhere, and the repeated 5 within the first list stays.
    ASSERT_EQ(merged.size(), 4u);
    EXPECT_EQ(merged[3]->track_id, 9);
    const Tracks removed = BoTSORT::_remove_from_list(a, b);
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0]->track_id, 5);
    EXPECT_EQ(removed[1]->track_id, 5);

    struct Case {
        const char* name;
        uint32_t tracked_start, lost_start;
        bool tracked_kept, lost_kept;
    };
    // Age is last frame minus start frame: starts 1 and 5 with last frame 10 give 9 against 5, and
    // the longer-lived track stays. Starts 3 and 3 give 7 each, and then the lost one is kept.
    const Case cases[] = {
        {"younger lost dropped", 1, 5, true, false},
        {"younger tracked dropped", 5, 1, false, true},
        {"equal ages drop the tracked one", 3, 3, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Tracks 1 and 2 share one box and compete. Track 3 at x = 500 overlaps neither, so it
        // must survive in each case, and it keeps the output non-empty for back().
        Tracks tracked = {make(1, c.tracked_start, 10, 50), make(3, 1, 10, 500)};
        Tracks lost = {make(2, c.lost_start, 10, 50)};
        Tracks out_t, out_l;
        BoTSORT::_remove_duplicate_tracks(out_t, out_l, tracked, lost);
        EXPECT_EQ(out_t.size(), c.tracked_kept ? 2u : 1u);
        EXPECT_EQ(out_l.size(), c.lost_kept ? 1u : 0u);
        EXPECT_EQ(out_t.back()->track_id, 3);
    }
}

TEST(BoTSortTrack, ClassVoteWeightedByScore)
{
    bot_kalman::KalmanFilter kf(1.0 / 30);
    struct Step {
        uint8_t cls;
        float score;
        uint8_t expected;
    };
    struct Case {
        const char* name;
        Step first;
        std::vector<Step> steps;
    };
    // A class seen for the first time takes over at once. For a known class the summed scores are
    // cut to integers and the earlier entry wins a tie. In the second case class 5 reaches 1.9 +
    // 0.05 = 1.95, which counts as 1, like the 1.4 of class 2, so class 2 returns. In the third,
    // 2.5 counts as 2 and beats 1.2.
    const Case cases[] = {
        {"small scores: newest class, then integer sum wins", {2, 0.9f, 2}, {{5, 0.8f, 5}, {2, 0.9f, 2}}},
        {"integer parts tie: earlier entry wins", {2, 1.4f, 2}, {{5, 1.9f, 5}, {5, 0.05f, 2}}},
        {"larger sum wins", {2, 1.0f, 2}, {{5, 1.0f, 5}, {5, 1.5f, 5}, {2, 0.2f, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Track t({0, 0, 10, 10}, c.first.score, c.first.cls, 7);
        EXPECT_EQ(t.get_class_id(), c.first.expected);
        t.activate(kf, 1);
        uint32_t frame = 2;
        for (const auto& s : c.steps) {
            Track d({0, 0, 10, 10}, s.score, s.cls, 7);
            t.update(kf, d, frame++);
            EXPECT_EQ(t.get_class_id(), s.expected);
        }
    }
    Track::reset_id(7);
}

TEST(BoTSortTrack, EmbeddingsAreNormalisedSmoothedAndBounded)
{
    bot_kalman::KalmanFilter kf(1.0 / 30);
    FeatureVector f = FeatureVector::Zero();
    f(0) = 3;
    f(1) = 4;
    Track t({0, 0, 10, 10}, 0.9f, 1, 7, f, 50);
    ASSERT_TRUE(t.smooth_feature);
    EXPECT_NEAR((*t.smooth_feature)(0), 0.6f, 1e-6);
    EXPECT_NEAR((*t.smooth_feature)(1), 0.8f, 1e-6);
    t.activate(kf, 1);

    // A detection's embedding is normalised in place and smoothed in with 0.1.
    auto d = det(0, 0, 10, 10, 0.9f, 1, 7, unit(2) * 5);
    EXPECT_NEAR(d->current_feature->norm(), 1.0f, 1e-6);
    t.update(kf, *d, 2);
    // The vector (3, 4) has length 5 and was stored as (0.6, 0.8). The blend is 0.9 of the old
    // plus 0.1 of the new, (0.54, 0.72, 0.1), and has to be normalised again because its length is
    // about 0.906.
    FeatureVector expected = FeatureVector::Zero();
    expected(0) = 0.9f * 0.6f;
    expected(1) = 0.9f * 0.8f;
    expected(2) = 0.1f;
    expected /= expected.norm();
    EXPECT_LT((*t.smooth_feature - expected).norm(), 1e-5);
    EXPECT_EQ(t.current_feature, d->current_feature);

    // With the embeddings from construction and the update above, this makes 62 in total, enough
    // to run past the history of 50.
    for (int k = 0; k < 60; k++) {
        auto dk = det(0, 0, 10, 10, 0.9f, 1, 7, unit(k % 10));
        t.update(kf, *dk, 3 + k);
        EXPECT_LE(t.history_length(), 50u);
    }
    EXPECT_EQ(t.history_length(), 50u);

    // Started without an embedding: no smoothed one, history size 0; later
    // embeddings still work and keep the history short.
    Track bare({0, 0, 10, 10}, 0.9f, 1, 7);
    EXPECT_FALSE(bare.smooth_feature);
    EXPECT_EQ(bare.history_size(), 0);
    bare.activate(kf, 1);
    for (int k = 0; k < 3; k++) {
        auto dk = det(0, 0, 10, 10, 0.9f, 1, 7, unit(k));
        bare.update(kf, *dk, 2 + k);
    }
    ASSERT_TRUE(bare.smooth_feature);
    EXPECT_NEAR(bare.smooth_feature->norm(), 1.0f, 1e-5);
    // With history size 0 the length settles at 1, not at 0: the newest embedding is still held.
    EXPECT_EQ(bare.history_length(), 1u);

    // A zero embedding leaves no NaN behind.
    auto zero = det(0, 0, 10, 10, 0.9f, 1, 7, FeatureVector::Zero());
    // Normalising a zero vector would divide 0 by 0. The check covers the detection and then the
    // track, since one NaN blended into the smoothed embedding would stay there.
    EXPECT_TRUE(zero->current_feature->allFinite());
    t.update(kf, *zero, 100);
    EXPECT_TRUE(t.smooth_feature->allFinite());
    Track::reset_id(7);
}

TEST(BoTSortTrack, PredictionAndBoxRefresh)
{
    bot_kalman::KalmanFilter kf(1.0 / 30);
    Track t({100, 200, 20, 40}, 0.9f, 1, 7);
    t.activate(kf, 5);
    // Activation in a frame other than 1 leaves the track unconfirmed.
    EXPECT_FALSE(t.is_activated);
    EXPECT_EQ(t.mean(0), 110.0f);
    EXPECT_EQ(t.mean(1), 220.0f);
    EXPECT_EQ(t.get_tlwh(), (std::vector<float>{100, 200, 20, 40}));

    // The state holds centre, width and height, followed by their velocities per second. At 30
    // px/s and a step of 1/30 s the centre moves from 110 to 111. For a lost track the size
    // velocities 6 and 9 are zeroed first, so the box keeps 20 x 40.
    t.mean << 110, 220, 20, 40, 30, 0, 6, 9;
    t.mark_lost();
    t.predict(kf);
    EXPECT_FLOAT_EQ(t.mean(0), 111.0f);
    EXPECT_FLOAT_EQ(t.mean(2), 20.0f);
    EXPECT_FLOAT_EQ(t.mean(3), 40.0f);
    EXPECT_EQ(t.mean(6), 0.0f);
    EXPECT_EQ(t.mean(7), 0.0f);
    EXPECT_FLOAT_EQ(t.get_tlwh()[0], 101.0f);

    // A pure shift by (5, -3): the centre goes from 111 to 116 and from 220 to 217.
    Eigen::Matrix3f h = Eigen::Matrix3f::Identity();
    h(0, 2) = 5;
    h(1, 2) = -3;
    t.apply_camera_motion(h);
    EXPECT_FLOAT_EQ(t.mean(0), 116.0f);
    EXPECT_FLOAT_EQ(t.mean(1), 217.0f);
    Track::reset_id(7);
}

TEST(BoTSortCosts, FuseScore)
{
    CostMatrix c(1, 3);
    c << 0.2f, 0.2f, 1.0f;
    const Tracks dets = {det(0, 0, 1, 1, 0.5f), det(0, 0, 1, 1, 1.0f), det(0, 0, 1, 1, 0.3f)};
    fuse_score(c, dets);
    // The fused cost is 1 - (1 - cost) * score: 1 - 0.8 * 0.5 = 0.6. Score 1 leaves the cost
    // alone, and a cost of 1 stays 1 whatever the score.
    EXPECT_NEAR(c(0, 0), 0.6f, 1e-6);
    EXPECT_NEAR(c(0, 1), 0.2f, 1e-6);
    EXPECT_NEAR(c(0, 2), 1.0f, 1e-6);
}

TEST(BoTSortCosts, EmbeddingDistanceMetrics)
{
    FeatureVector ab = FeatureVector::Zero();
    ab(0) = 1;
    ab(1) = 1;
    const Tracks tracks = {det(0, 0, 10, 10, 0.9f, 1, 0, unit(0)), det(0, 0, 10, 10)};
    const Tracks dets = {det(0, 0, 10, 10, 0.9f, 1, 0, unit(0)), det(0, 0, 10, 10, 0.9f, 1, 0, unit(1)),
                         det(0, 0, 10, 10, 0.9f, 1, 0, ab)};
    {
        const auto [mask, cost] = embedding_distance(tracks, dets, 0.25f, "euclidean");
        // Normalised, ab has a dot product of sqrt(0.5) with unit(0), and the Euclidean distance
        // is sqrt(2 - 2 * dot), about 0.765. A pair without an embedding costs the threshold plus
        // 1, here 1.25, and is masked. Mask value 1 means rejected.
        EXPECT_NEAR(cost(0, 0), 0.0f, 1e-6);
        EXPECT_NEAR(cost(0, 1), std::sqrt(2.0f), 1e-5);
        EXPECT_NEAR(cost(0, 2), std::sqrt(2 - std::sqrt(2.0f)), 1e-5);
        EXPECT_EQ(mask(0, 0), 0.0f);
        EXPECT_EQ(mask(0, 1), 1.0f);
        for (int j = 0; j < 3; j++) {
            EXPECT_FLOAT_EQ(cost(1, j), 1.25f) << "no smoothed embedding on the track";
            EXPECT_EQ(mask(1, j), 1.0f);
        }
    }
    {
        const auto [mask, cost] = embedding_distance(tracks, dets, 0.25f, "cosine");
        EXPECT_NEAR(cost(0, 0), 0.0f, 1e-4);
        EXPECT_NEAR(cost(0, 1), 1.0f, 1e-4);
        EXPECT_NEAR(cost(0, 2), 1 - std::sqrt(0.5f), 1e-4);
        // The cosine distance 1 - 0.707 = 0.293 lies just above the threshold 0.25.
        EXPECT_EQ(mask(0, 2), 1.0f);
    }
    EXPECT_THROW(embedding_distance(tracks, dets, 0.25f, "manhattan"), std::invalid_argument);
    // Metric names are case-sensitive and are checked even when both lists are empty.
    EXPECT_THROW(embedding_distance({}, {}, 0.25f, "Euclidean"), std::invalid_argument);
}

TEST(BoTSortCosts, MotionGate)
{
    bot_kalman::KalmanFilter kf(1.0 / 30);
    auto track = det(100, 100, 20, 40);
    track->activate(kf, 1);
    // S(x) = (2*0.05*20)^2 + (0.05*20)^2 = 5: 5 px gives 5, 10 px gives 20 (gated).
    const Tracks dets = {det(100, 100, 20, 40), det(105, 100, 20, 40), det(110, 100, 20, 40)};
    struct Case {
        float lambda;
        float expected[3];
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The result is lambda * cost + (1 - lambda) * distance: 0.5 * 0.3 + 0.5 * 5 = 2.65. The gate
    // lies somewhere between 5 and 20, and a gated pair stays infinite for these weights.
    for (const Case& c : {Case{1.0f, {0.3f, 0.3f, inf}}, Case{0.5f, {0.15f, 2.65f, inf}}, Case{0.0f, {0, 5, inf}}}) {
        SCOPED_TRACE(c.lambda);
        CostMatrix cost = CostMatrix::Constant(1, 3, 0.3f);
        fuse_motion(kf, cost, {track}, dets, c.lambda, false);
        for (int j = 0; j < 3; j++) {
            // With lambda 0 an infinite cost multiplied by the weight would become NaN. Infinities
            // are compared separately because their difference is NaN too.
            EXPECT_FALSE(std::isnan(cost(0, j)));
            if (std::isinf(c.expected[j])) {
                EXPECT_TRUE(std::isinf(cost(0, j)));
            } else {
                EXPECT_NEAR(cost(0, j), c.expected[j], 1e-4);
            }
        }
    }
    Track::reset_id(0);
}

TEST(BoTSortCosts, FuseIouWithEmbedding)
{
    CostMatrix iou(1, 3), iou_mask(1, 3), emb(1, 3), emb_mask(1, 3);
    iou << 0.3f, 0.3f, 0.1f;
    iou_mask << 0, 0, 1;
    emb << 0.1f, 0.5f, 0.05f;
    emb_mask << 0, 1, 0;
    {
        // The fusion takes its cost matrices by reference and may overwrite them, so it works on
        // copies and the second block starts from the original values.
        CostMatrix i2 = iou, e2 = emb;
        const CostMatrix r = fuse_iou_with_emb(i2, e2, iou_mask, emb_mask);
        EXPECT_FLOAT_EQ(r(0, 0), 0.1f) << "the smaller of the two";
        EXPECT_FLOAT_EQ(r(0, 1), 0.3f) << "masked appearance keeps the box cost";
        EXPECT_FLOAT_EQ(r(0, 2), 0.1f) << "masked box: appearance became 1, box cost remains";
    }
    {
        // An empty matrix stands for appearance switched off. The box mask then does count: the
        // third pair costs 1 here, against 0.1 above.
        CostMatrix i2 = iou, none;
        const CostMatrix r = fuse_iou_with_emb(i2, none, iou_mask, none);
        EXPECT_FLOAT_EQ(r(0, 0), 0.3f);
        EXPECT_FLOAT_EQ(r(0, 2), 1.0f) << "appearance off: a masked pair costs 1";
    }
}

}  // namespace
