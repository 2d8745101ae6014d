// The associations score only the pairs of boxes that may overlap: the gate
// that lists them against brute force, the sparse solver against the whole
// matrix, and both trackers against their whole-matrix computation on a
// crowded scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "botsort/BoTSORT.h"
#include "botsort/matching.h"
#include "byte_track/BYTETracker.h"
#include "lap_core.h"
#include "pair_gate.h"

namespace {

using detrak_gate::Box;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TrackList bot_boxes(const std::vector<Box>& boxes)
{
    TrackList out;
    for (const Box& b : boxes) out.push_back(std::make_shared<Track>(std::vector<float>{b.x, b.y, b.w, b.h}, 0.9f, 1, 0));
    return out;
}

// Every pair that either tracker's IoU sees overlapping must be listed, and
// no pair twice.
void expect_gate_covers(const std::vector<Box>& a, const std::vector<Box>& b)
{
    std::vector<std::pair<int, int>> listed;
    detrak_gate::overlap_pairs(a, b, listed);
    const std::set<std::pair<int, int>> seen(listed.begin(), listed.end());
    EXPECT_EQ(seen.size(), listed.size()) << "a pair listed twice";
    const CostMatrix bot = iou_distance(bot_boxes(a), bot_boxes(b));
    for (std::size_t i = 0; i < a.size(); i++) {
        for (std::size_t j = 0; j < b.size(); j++) {
            const byte_track::Rect<float> ra(a[i].x, a[i].y, a[i].w, a[i].h), rb(b[j].x, b[j].y, b[j].w, b[j].h);
            const float byte_cost = 1.0f - rb.calcIoU(ra);
            const float bot_cost = bot(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
            // NaN compares unequal, so it must be listed too.
            if (byte_cost != 1.0f || bot_cost != 1.0f) {
                EXPECT_TRUE(seen.count({static_cast<int>(i), static_cast<int>(j)}))
                    << "pair " << i << "," << j << " dropped: a " << a[i].x << " " << a[i].y << " " << a[i].w << " "
                    << a[i].h << " b " << b[j].x << " " << b[j].y << " " << b[j].w << " " << b[j].h << " costs "
                    << byte_cost << " " << bot_cost;
            }
        }
    }
}

TEST(PairGate, ListsEveryOverlappingPair)
{
    // Extents count one more than width and height: boxes 1 apart just touch
    // (no overlap), boxes closer than 1 apart overlap.
    const std::vector<Box> edge_a = {{0, 0, 10, 10}, {100, 100, 0, 0}, {1e6f, 1e6f, 20, 20}, {-50, -50, 5, 5},
                                     {200, 200, 5, 0}};
    const struct {
        const char* what;
        std::vector<Box> b;
    } cases[] = {
        {"apart by the inclusive pixel", {{11, 0, 10, 10}, {0, 11, 10, 10}, {-11, -11, 10, 10}}},
        {"overlap below one pixel", {{10.5f, 0, 10, 10}, {0, 10.25f, 4, 4}, {-10.75f, 3, 10, 1}, {101, 100.5f, 0, 0}}},
        {"zero-size boxes", {{100, 100, 0, 0}, {100.9f, 99.1f, 0, 0}, {5, 5, 0, 0}}},
        {"far coordinates", {{1e6f + 20.5f, 1e6f, 5, 5}, {1e6f - 21, 1e6f + 3, 20, 20}, {-1e6f, 0, 2e6f, 20}}},
        {"whole-frame box", {{-1000, -1000, 3000, 3000}}},
        {"not finite or negative", {{kNaN, 0, 5, 5}, {0, 0, kInf, 5}, {-kInf, 0, kInf, 5}, {3, 3, -2, 5}, {0, 0, 5, -0.5f}}},
        // far apart, but BoT-SORT's union of the two areas is 0, so its IoU is NaN
        {"areas that cancel", {{500, 500, -3, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_gate_covers(edge_a, c.b);
        expect_gate_covers(c.b, edge_a);
    }
    // Crowds of random boxes, on integer and fractional coordinates.
    std::mt19937 rng(7);
    for (const float grid : {1.0f, 0.0f}) {
        std::uniform_real_distribution<float> pos(0, 300), size(0, 40);
        std::vector<Box> a, b;
        for (int k = 0; k < 250; k++) {
            Box x{pos(rng), pos(rng), size(rng), size(rng)};
            if (grid > 0) x = {std::round(x.x), std::round(x.y), std::round(x.w), std::round(x.h)};
            (k % 2 ? a : b).push_back(x);
        }
        SCOPED_TRACE(grid > 0 ? "integer crowd" : "fractional crowd");
        expect_gate_covers(a, b);
    }
}

// While it lives, solve_sparse solves every part by shortest paths over
// its listed pairs, however small.
class PathsForEveryPart {
public:
    PathsForEveryPart() : saved_(detrak_lap::path_part_min()) { detrak_lap::set_path_part_min(0); }
    ~PathsForEveryPart() { detrak_lap::set_path_part_min(saved_); }
    PathsForEveryPart(const PathsForEveryPart&) = delete;
    PathsForEveryPart& operator=(const PathsForEveryPart&) = delete;

private:
    std::size_t saved_;
};

// rowsol and colsol name each other.
void expect_assignment(const std::vector<int>& rowsol, const std::vector<int>& colsol)
{
    for (std::size_t i = 0; i < rowsol.size(); i++)
        if (rowsol[i] >= 0) {
            EXPECT_EQ(colsol[static_cast<std::size_t>(rowsol[i])], static_cast<int>(i));
        }
    for (std::size_t j = 0; j < colsol.size(); j++)
        if (colsol[j] >= 0) {
            EXPECT_EQ(rowsol[static_cast<std::size_t>(colsol[j])], static_cast<int>(j));
        }
}

// The cost of an assignment in the square problem: its pairs, and a fill for
// every row and column left out.
double total(const std::vector<double>& whole, std::size_t cols, double fill, const std::vector<int>& rowsol)
{
    double sum = 0;
    std::size_t matched = 0;
    for (std::size_t i = 0; i < rowsol.size(); i++) {
        if (rowsol[i] < 0) continue;
        sum += whole[i * cols + static_cast<std::size_t>(rowsol[i])];
        matched++;
    }
    return sum + fill * static_cast<double>(rowsol.size() + cols - 2 * matched);
}

// solve_sparse gives what solve_limited gives on the whole matrix, with
// every unlisted cell at `others`, whether a part is solved as a square or
// by paths.
TEST(PairGate, SparseSolverEqualsTheWholeMatrix)
{
    std::mt19937 rng(11);
    const struct {
        std::size_t rows, cols;
        double fill;
        double density;  // listed share of the cells
        bool ties;       // costs on a coarse grid, some exactly at the limit
    } cases[] = {
        {40, 35, 0.4, 0.10, false}, {35, 40, 0.4, 0.10, true}, {60, 60, 0.25, 0.05, true},
        {12, 30, 0.35, 0.5, false}, {30, 1, 0.4, 0.3, true},  {1, 1, 0.4, 1.0, true},
        {300, 280, 0.4, 0.02, false}, {200, 260, 0.3, 0.04, false},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 20; round++) {
            std::vector<double> whole(c.rows * c.cols, 1.0);
            std::vector<detrak_lap::Pair> pairs;
            std::uniform_real_distribution<double> U(0, 1);
            for (std::size_t i = 0; i < c.rows; i++) {
                for (std::size_t j = 0; j < c.cols; j++) {
                    if (U(rng) >= c.density) continue;
                    double v = c.ties ? std::round(U(rng) * 10) / 10 : U(rng);
                    if (round == 3 && i == 0) v = std::nan("");
                    whole[i * c.cols + j] = v;
                    pairs.push_back({static_cast<int>(i), static_cast<int>(j), v});
                }
            }
            std::shuffle(pairs.begin(), pairs.end(), rng);
            std::vector<int> r1(c.rows), c1(c.cols), r2(c.rows), c2(c.cols), r3(c.rows), c3(c.cols);
            ASSERT_EQ(detrak_lap::solve_limited(c.rows, c.cols, whole.data(), c.fill, r1.data(), c1.data()),
                      detrak_lap::kSolveOk);
            ASSERT_EQ(detrak_lap::solve_sparse(c.rows, c.cols, pairs.data(), pairs.size(), 1.0, c.fill, r2.data(),
                                               c2.data()),
                      detrak_lap::kSolveOk);
            EXPECT_EQ(r1, r2) << c.rows << "x" << c.cols << " round " << round;
            EXPECT_EQ(c1, c2) << c.rows << "x" << c.cols << " round " << round;
            // Every part solved by paths: the same assignment where the
            // optimum is unique; on a coarse grid of costs, an assignment
            // of the same total.
            {
                PathsForEveryPart paths;
                ASSERT_EQ(detrak_lap::solve_sparse(c.rows, c.cols, pairs.data(), pairs.size(), 1.0, c.fill, r3.data(),
                                                   c3.data()),
                          detrak_lap::kSolveOk);
            }
            expect_assignment(r3, c3);
            if (!c.ties) {
                EXPECT_EQ(r1, r3) << "paths, " << c.rows << "x" << c.cols << " round " << round;
            } else if (r3 != r1) {
                EXPECT_NEAR(total(whole, c.cols, c.fill, r3), total(whole, c.cols, c.fill, r1), 1e-9)
                    << "paths, " << c.rows << "x" << c.cols << " round " << round;
            }
        }
    }
    // Unlisted cells that could match, or a pair outside the matrix, are refused.
    std::vector<int> r(2), col(2);
    const detrak_lap::Pair in{0, 0, 0.1}, out{2, 0, 0.1};
    EXPECT_EQ(detrak_lap::solve_sparse(2, 2, &in, 1, 0.8, 0.4, r.data(), col.data()), detrak_lap::kSolveBadSparse);
    EXPECT_EQ(detrak_lap::solve_sparse(2, 2, &out, 1, 1.0, 0.4, r.data(), col.data()), detrak_lap::kSolveBadSparse);
}

// A crowded scene: objects that move, turn, cross, hide for a while, leave
// and come in, with jittered boxes and scores from weak to confident.
struct SceneBox {
    float x, y, w, h, score;
};
std::vector<std::vector<SceneBox>> crowd(uint32_t seed, int objects, int frames)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> U(0, 1);
    std::normal_distribution<float> jitter(0, 1.5f);
    struct Obj {
        float x, y, vx, vy, w, h;
        int born, dies, hidden_until;
    };
    std::vector<Obj> obj;
    auto spawn = [&](int frame) {
        Obj o{};
        o.w = 15 + 35 * U(rng);
        o.h = 25 + 50 * U(rng);
        o.x = U(rng) * 600;
        o.y = U(rng) * 440;
        o.vx = (U(rng) - 0.5f) * 10;
        o.vy = (U(rng) - 0.5f) * 10;
        o.born = frame;
        o.dies = frame + 20 + static_cast<int>(U(rng) * 150);
        o.hidden_until = -1;
        obj.push_back(o);
    };
    for (int k = 0; k < objects; k++) spawn(0);
    std::vector<std::vector<SceneBox>> out(static_cast<std::size_t>(frames));
    for (int f = 0; f < frames; f++) {
        for (int k = 0; k < 3; k++)
            if (U(rng) < 0.4f) spawn(f);
        for (auto& o : obj) {
            if (f < o.born || f >= o.dies) continue;
            if (U(rng) < 0.03f) o.vx = (U(rng) - 0.5f) * 10, o.vy = (U(rng) - 0.5f) * 10;
            o.x += o.vx;
            o.y += o.vy;
            if (o.x < 0 || o.x > 620) o.vx = -o.vx;
            if (o.y < 0 || o.y > 460) o.vy = -o.vy;
            if (U(rng) < 0.02f) o.hidden_until = f + 2 + static_cast<int>(U(rng) * 25);
            if (f < o.hidden_until || U(rng) < 0.05f) continue;
            const float r = U(rng);
            const float score = r < 0.7f ? 0.7f + 0.3f * U(rng) : r < 0.85f ? 0.5f + 0.2f * U(rng) : 0.05f + 0.45f * U(rng);
            out[static_cast<std::size_t>(f)].push_back(
                {o.x + jitter(rng), o.y + jitter(rng), o.w + jitter(rng), o.h + jitter(rng), score});
        }
        // false boxes
        for (int k = 0; k < 3; k++)
            out[static_cast<std::size_t>(f)].push_back({U(rng) * 620, U(rng) * 460, 10 + 40 * U(rng), 10 + 40 * U(rng),
                                                        0.3f + 0.6f * U(rng)});
    }
    return out;
}

// One frame's result: id, box, score of every returned track, in order.
using Frame = std::vector<std::vector<double>>;

std::vector<Frame> run_byte(const std::vector<std::vector<SceneBox>>& scene, float match_thresh)
{
    byte_track::BYTETracker tracker(30, 30, 0.5f, 0.6f, match_thresh);
    std::vector<Frame> out;
    for (const auto& dets : scene) {
        std::vector<byte_track::Object> objects;
        for (const auto& d : dets) objects.emplace_back(byte_track::Rect<float>(d.x, d.y, d.w, d.h), 1, d.score, 1);
        Frame fr;
        for (const auto& t : tracker.update(objects)) {
            const auto& r = t->getRect();
            fr.push_back({double(t->getTrackId()), r.x(), r.y(), r.width(), r.height(), t->getScore()});
        }
        out.push_back(std::move(fr));
    }
    return out;
}

std::vector<Frame> run_bot(const std::vector<std::vector<SceneBox>>& scene, float match_thresh, float proximity)
{
    TrackerParams p;
    p.enable_reid = false;
    p.match_thresh = match_thresh;
    p.proximity_thresh = proximity;
    p.track_buffer = 60;
    std::vector<Frame> out;
    BoTSORT tracker(0, p, ReIDParams{});
    for (const auto& dets : scene) {
        TrackList in;
        for (const auto& d : dets)
            in.push_back(std::make_shared<Track>(std::vector<float>{d.x, d.y, d.w, d.h}, d.score, 1, 0));
        Frame fr;
        for (const auto& t : tracker.track2(in)) {
            const auto b = t->get_tlwh();
            fr.push_back({double(t->track_id), b[0], b[1], b[2], b[3], t->get_score(), double(t->state)});
        }
        out.push_back(std::move(fr));
    }
    return out;
}

void expect_same_frames(const std::vector<Frame>& gated, const std::vector<Frame>& whole)
{
    ASSERT_EQ(gated.size(), whole.size());
    std::size_t tracks = 0;
    for (std::size_t f = 0; f < gated.size(); f++) {
        ASSERT_EQ(gated[f], whole[f]) << "frame " << f + 1 << " differs";
        tracks += gated[f].size();
    }
    // The scene keeps the tracker busy: a tracker that lost everything would
    // compare equal too.
    EXPECT_GT(tracks, gated.size() * 60);
}

// Pairs are listed for every association here, whatever its size, and each
// scene runs once with the parts solved as squares and once by paths.
TEST(PairGate, TrackersGiveTheWholeMatrixAnswers)
{
    const auto scene = crowd(2024, 120, 160);
    // Limits below 1 score only overlapping pairs; 1 and above take the
    // whole matrix in both runs.
    for (const float match : {0.8f, 0.3f, 0.95f, 1.0f}) {
        SCOPED_TRACE(::testing::Message() << "ByteTrack match_thresh " << match);
        std::vector<Frame> gated, by_paths, whole;
        {
            detrak_gate::ScoringScope scope(detrak_gate::Scoring::kListedPairs);
            gated = run_byte(scene, match);
            PathsForEveryPart paths;
            by_paths = run_byte(scene, match);
        }
        {
            detrak_gate::ScoringScope scope(detrak_gate::Scoring::kWholeMatrix);
            whole = run_byte(scene, match);
        }
        expect_same_frames(gated, whole);
        expect_same_frames(by_paths, whole);
    }
    const struct {
        float match, proximity;
    } bot_cases[] = {{0.7f, 0.5f}, {0.9f, 1.0f}, {0.4f, 0.8f}};
    for (const auto& c : bot_cases) {
        SCOPED_TRACE(::testing::Message() << "BoT-SORT match_thresh " << c.match << " proximity " << c.proximity);
        std::vector<Frame> gated, by_paths, whole;
        {
            detrak_gate::ScoringScope scope(detrak_gate::Scoring::kListedPairs);
            gated = run_bot(scene, c.match, c.proximity);
            PathsForEveryPart paths;
            by_paths = run_bot(scene, c.match, c.proximity);
        }
        {
            detrak_gate::ScoringScope scope(detrak_gate::Scoring::kWholeMatrix);
            whole = run_bot(scene, c.match, c.proximity);
        }
        expect_same_frames(gated, whole);
        expect_same_frames(by_paths, whole);
    }
}

// A crowd as dense as the tracker bench's largest (boxes covering the frame
// several times over), where the matched boxes join into parts of hundreds
// of rows and columns that the default bound sends to the path solver.
TEST(PairGate, DenseCrowdGivesTheWholeMatrixAnswers)
{
    const auto scene = crowd(77, 700, 24);
    std::vector<Frame> gated, whole;
    {
        detrak_gate::ScoringScope scope(detrak_gate::Scoring::kListedPairs);
        gated = run_byte(scene, 0.8f);
    }
    {
        detrak_gate::ScoringScope scope(detrak_gate::Scoring::kWholeMatrix);
        whole = run_byte(scene, 0.8f);
    }
    expect_same_frames(gated, whole);
}

}  // namespace
