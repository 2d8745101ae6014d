/*
 * Follows objects from frame to frame by matching new boxes to known tracks. The work happens in
 * update, which splits detections by score, runs three associations in turn, starts new tracks,
 * marks expired ones and rebuilds the tracked, lost and removed lists; these share track objects
 * by pointer. An association scores pairs by 1 - IoU and solves a limited assignment, over the
 * overlapping pairs alone or over the full matrix. The mutex covers the adjustable settings only,
 * so calls to update on one tracker must not overlap.
 */
#include "byte_track/BYTETracker.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "byte_track/lapjv.h"
#include "lap_core.h"
#include "pair_gate.h"
#include "track_ids.h"

namespace byte_track {
namespace {

// Scales the buffer from a base of 30 frames per second: a rate of 15 with a buffer of 25 gives
// 12.5, cut to 12. A negative product becomes 0, since converting it to an unsigned type would not
// give a usable limit.
std::size_t lost_limit(int frame_rate, int track_buffer)
{
    const double frames = frame_rate / 30.0 * track_buffer;
    return frames > 0 ? static_cast<std::size_t>(frames) : 0;
}

// This is the one key by which the list helpers and the live set in update tell tracks apart, so
// they have to go on sharing it.
int32_t id32(const BYTETracker::STrackPtr& t) { return static_cast<int32_t>(t->getTrackId()); }

// Boxes that the filter cannot work with (no height, negative width, not finite).
bool usable_box(const Rect<float>& r)
{
    // The height must be above zero because the filter scales most of its noise by it; a width of
    // zero is accepted.
    return std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width()) && std::isfinite(r.height()) &&
           r.height() > 0 && r.width() >= 0;
}

// Cost (1 - IoU) of a track and a detection whose boxes do not overlap.
constexpr float kApart = 1.0f;

// Entry i of both outputs belongs to tracks[i], so the index pairs found from the boxes can be
// used on the rectangles and on the tracks. Clearing keeps the capacity for the next frame.
void gate_boxes(const std::vector<BYTETracker::STrackPtr>& tracks, std::vector<Rect<float>>& rects,
                std::vector<detrak_gate::Box>& boxes)
{
    rects.clear();
    boxes.clear();
    for (const auto& t : tracks) {
        rects.push_back(t->getRect());
        const Rect<float>& r = rects.back();
        boxes.push_back({r.x(), r.y(), r.width(), r.height()});
    }
}

// The pairs of a and b that may overlap, with their distance (1 - IoU) as
// calcIouDistance gives it. The list lives in a buffer of the calling
// thread (so that a crowded frame does not map and fault in fresh pages at
// every association), valid until its next call.
const std::vector<detrak_lap::Pair>& overlap_costs(const std::vector<BYTETracker::STrackPtr>& a,
                                                   const std::vector<BYTETracker::STrackPtr>& b)
{
    struct Work {
        std::vector<Rect<float>> a_rects, b_rects;
        std::vector<detrak_gate::Box> a_boxes, b_boxes;
        std::vector<std::pair<int, int>> near;
        std::vector<detrak_lap::Pair> pairs;
    };
    thread_local Work w;
    gate_boxes(a, w.a_rects, w.a_boxes);
    gate_boxes(b, w.b_rects, w.b_boxes);
    w.near.clear();
    detrak_gate::overlap_pairs(w.a_boxes, w.b_boxes, w.near);
    w.pairs.clear();
    w.pairs.reserve(w.near.size());
    // The IoU is taken with the same receiver and argument as in calcIous, so both routes compute
    // a pair's distance in the same way; an IoU of 0.8 gives about 0.2.
    for (const auto& [i, j] : w.near) w.pairs.push_back({i, j, 1.0f - w.b_rects[j].calcIoU(w.a_rects[i])});
    return w.pairs;
}

// The matched pairs and the unmatched rows and columns of a solved assignment.
void split_assignment(const std::vector<int>& rowsol, const std::vector<int>& colsol,
                      std::vector<std::vector<int>>& matches, std::vector<int>& a_unmatched,
                      std::vector<int>& b_unmatched)
{
    // Results are appended in ascending order and nothing is cleared, so callers pass empty lists.
    // A match is stored as {row, column}, and a negative entry means unmatched.
    for (std::size_t i = 0; i < rowsol.size(); i++) {
        if (rowsol[i] >= 0) {
            matches.push_back({static_cast<int>(i), rowsol[i]});
        } else {
            a_unmatched.push_back(static_cast<int>(i));
        }
    }
    for (std::size_t j = 0; j < colsol.size(); j++)
        if (colsol[j] < 0) b_unmatched.push_back(static_cast<int>(j));
}

// calcIouDistance and linearAssignment with the limit `thresh`: only the
// pairs that overlap are scored when a pair apart cannot match.
void associate(const BYTETracker& tracker, const std::vector<BYTETracker::STrackPtr>& a,
               const std::vector<BYTETracker::STrackPtr>& b, float thresh, std::vector<std::vector<int>>& matches,
               std::vector<int>& a_unmatched, std::vector<int>& b_unmatched)
{
    // Leaving a row and a column unmatched costs two fills, which add up to thresh. With 0.7 the
    // fill is 0.35, so a pair at distance 0.6 is worth matching and one at 0.8 is not.
    const float fill = thresh / 2.0f;
    // The short list is valid only if a pair without overlap, at cost 1, is dearer than two fills;
    // solve_sparse rejects the problem otherwise. A thresh of 1 or more therefore takes the full
    // matrix, and so does a NaN, because the comparison is negated.
    if (detrak_gate::whole_matrix() || !detrak_gate::worth_listing(a.size(), b.size()) ||
        !(static_cast<double>(kApart) > 2.0 * static_cast<double>(fill))) {
        const auto dists = tracker.calcIouDistance(a, b);
        tracker.linearAssignment(dists, static_cast<int>(a.size()), static_cast<int>(b.size()), thresh, matches,
                                 a_unmatched, b_unmatched);
        return;
    }
    // With one side empty, the whole other side is unmatched, just as linearAssignment reports it
    // for an empty matrix.
    if (a.empty() || b.empty()) {
        for (std::size_t i = 0; i < a.size(); i++) a_unmatched.push_back(static_cast<int>(i));
        for (std::size_t j = 0; j < b.size(); j++) b_unmatched.push_back(static_cast<int>(j));
        return;
    }
    const auto& pairs = overlap_costs(a, b);
    std::vector<int> rowsol(a.size()), colsol(b.size());
    // The solver sets both arrays to -1 before matching, so entries it leaves alone read as
    // unmatched. Path failures throw inside lapjv_result; the test here catches the remaining
    // codes.
    if (lapjv_result(detrak_lap::solve_sparse(a.size(), b.size(), pairs.data(), pairs.size(), kApart, fill,
                                              rowsol.data(), colsol.data())) != 0)
        throw std::runtime_error("The result of lapjv_internal() is invalid.");
    split_assignment(rowsol, colsol, matches, a_unmatched, b_unmatched);
}

}  // namespace

// Both counters are raised before use, so the first frame and the first track id are 1. Frame 1
// matters to STrack::activate, which confirms tracks at once only then.
BYTETracker::BYTETracker(const int& frame_rate, const int& track_buffer, const float& track_thresh,
                         const float& high_thresh, const float& match_thresh)
    : track_thresh_(track_thresh),
      high_thresh_(high_thresh),
      match_thresh_(match_thresh),
      max_time_lost_(lost_limit(frame_rate, track_buffer)),
      frame_rate_(frame_rate),
      frame_id_(0),
      track_id_count_(0)
{
}

BYTETracker::~BYTETracker() = default;

void BYTETracker::setTrackThresh(float track_thresh)
{
    // The lock lets another thread change the setting while update runs. Since update reads this
    // threshold anew for each detection, a change can take effect partway through a frame.
    std::lock_guard<std::mutex> lock(mutex_);
    track_thresh_ = track_thresh;
    std::printf("%s.%d track_thresh_: (%f) \n\r", __FUNCTION__, __LINE__, track_thresh);
}

void BYTETracker::setHighThresh(float high_thresh)
{
    std::lock_guard<std::mutex> lock(mutex_);
    high_thresh_ = high_thresh;
    std::printf("%s.%d high_thresh_: (%f) \n\r", __FUNCTION__, __LINE__, high_thresh);
}

void BYTETracker::setMatchThresh(float match_thresh)
{
    std::lock_guard<std::mutex> lock(mutex_);
    match_thresh_ = match_thresh;
    std::printf("%s.%d match_thresh_: (%f) \n\r", __FUNCTION__, __LINE__, match_thresh);
}

void BYTETracker::setTrackBuffer(int track_buffer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The limit is computed from the frame rate stored at this moment, so a new rate has to be set
    // before this call to count in it.
    max_time_lost_ = lost_limit(frame_rate_, track_buffer);
}

void BYTETracker::setTrackFrameRate(int frame_rate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    frame_rate_ = frame_rate;
}

std::size_t BYTETracker::maxTimeLost() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return max_time_lost_;
}

std::vector<BYTETracker::STrackPtr> BYTETracker::update(const std::vector<Object>& objects)
{
    // The count rises even when there are no detections, because the age of lost tracks is
    // measured in these frames.
    frame_id_++;

    std::vector<STrackPtr> activated, refound, newly_lost, newly_removed;

    // Split the detections by score.
    std::vector<STrackPtr> det_high, det_low;
    for (const auto& obj : objects) {
        if (!usable_box(obj.rect)) continue;
        // Wrapping each detection as a track lets an unmatched one be activated later without
        // copying it.
        auto t = std::make_shared<STrack>(obj.rect, obj.prob, obj.class_id);
        std::lock_guard<std::mutex> lock(mutex_);
        if (obj.prob >= track_thresh_) {
            det_high.push_back(std::move(t));
        } else {
            det_low.push_back(std::move(t));
        }
    }

    std::vector<STrackPtr> confirmed, unconfirmed;
    // Unconfirmed tracks were started after the first frame and have not been matched since. They
    // are kept apart so that they compete only for detections the confirmed and lost tracks leave
    // over.
    for (const auto& t : tracked_stracks_) (t->isActivated() ? confirmed : unconfirmed).push_back(t);

    std::vector<STrackPtr> pool = jointStracks(confirmed, lost_stracks_);
    // Prediction runs once per frame for the pool and before any match, because the filter update
    // corrects the state that prediction has moved to this frame.
    for (const auto& t : pool) t->predict();

    // First association: confident detections against the pool.
    std::vector<STrackPtr> remain_det, remain_tracked;
    {
        std::vector<std::vector<int>> matches;
        std::vector<int> unmatched_track, unmatched_det;
        // The threshold is copied under the lock and the lock released before solving, so setters
        // do not wait for the association.
        float thresh;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            thresh = match_thresh_;
        }
        associate(*this, pool, det_high, thresh, matches, unmatched_track, unmatched_det);
        for (const auto& m : matches) {
            const auto& track = pool[m[0]];
            const auto& det = det_high[m[1]];
            // The state decides the call: update lengthens the current tracklet, while reActivate
            // restarts its length at 0. The -1 keeps the track's old id.
            if (track->getSTrackState() == STrackState::Tracked) {
                track->update(*det, frame_id_);
                activated.push_back(track);
            } else {
                track->reActivate(*det, frame_id_, -1);
                refound.push_back(track);
            }
        }
        for (int i : unmatched_det) remain_det.push_back(det_high[i]);
        // Only tracks still being followed get a second chance with weak detections; lost ones
        // stay in the lost list and age there.
        for (int i : unmatched_track)
            if (pool[i]->getSTrackState() == STrackState::Tracked) remain_tracked.push_back(pool[i]);
    }

    // Second association: weak detections keep the remaining tracks alive.
    {
        std::vector<std::vector<int>> matches;
        std::vector<int> unmatched_track, unmatched_det;
        // The limit of 0.5 asks for an IoU of at least 0.5. Weak detections left unmatched are
        // dropped here, so they can extend a track but never start one.
        associate(*this, remain_tracked, det_low, 0.5f, matches, unmatched_track, unmatched_det);
        for (const auto& m : matches) {
            const auto& track = remain_tracked[m[0]];
            const auto& det = det_low[m[1]];
            if (track->getSTrackState() == STrackState::Tracked) {
                track->update(*det, frame_id_);
                activated.push_back(track);
            } else {
                track->reActivate(*det, frame_id_, -1);
                refound.push_back(track);
            }
        }
        for (int i : unmatched_track) {
            const auto& track = remain_tracked[i];
            if (track->getSTrackState() != STrackState::Lost) {
                track->markAsLost();
                newly_lost.push_back(track);
            }
        }
    }

    // Third association: unconfirmed tracks against the remaining confident detections.
    std::vector<int> new_det;
    {
        std::vector<std::vector<int>> matches;
        std::vector<int> unmatched_track;
        // Unmatched detections go straight into new_det as indices into remain_det, not into
        // det_high.
        associate(*this, unconfirmed, remain_det, 0.7f, matches, unmatched_track, new_det);
        for (const auto& m : matches) {
            unconfirmed[m[0]]->update(*remain_det[m[1]], frame_id_);
            activated.push_back(unconfirmed[m[0]]);
        }
        // An unconfirmed track gets a single chance: missing a match in the frame after its birth
        // removes it.
        for (int i : unmatched_track) {
            unconfirmed[i]->markAsRemoved();
            newly_removed.push_back(unconfirmed[i]);
        }
    }

    // New tracks.
    for (int i : new_det) {
        const auto& det = remain_det[i];
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Starting a track has its own score limit, apart from the one that sorted the
            // detections. With limits of 0.5 and 0.6, a detection at 0.55 can continue a track but
            // not begin one.
            if (det->getScore() < high_thresh_) continue;
        }
        track_id_count_++;
        det->activate(frame_id_, track_id_count_);
        // A new track joins the tracked list straight away even if it is not yet confirmed; the
        // next frame then sorts it into the unconfirmed group.
        activated.push_back(det);
    }

    // Expiry of lost tracks.
    for (const auto& t : lost_stracks_) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The frame id of a lost track stays at its last match. With a limit of 30, a track last
        // matched in frame 10 passes in frame 40 and is marked in frame 41. Tracks found again in
        // this frame have an age of 0, and those just lost are not in this list yet.
        if (frame_id_ - t->getFrameId() > max_time_lost_) {
            t->markAsRemoved();
            newly_removed.push_back(t);
        }
    }

    tracked_stracks_ = jointStracks(activated, refound);
    // This needs the new tracked list from the line above: tracks found again leave the lost list
    // before the newly lost ones join it.
    lost_stracks_ = subStracks(jointStracks(subStracks(lost_stracks_, tracked_stracks_), newly_lost), removed_stracks_);
    removed_stracks_ = jointStracks(removed_stracks_, newly_removed);

    std::vector<STrackPtr> tracked_res, lost_res;
    // The results go to separate lists because the function appends to its outputs while still
    // reading its inputs, which are the members themselves.
    removeDuplicateStracks(tracked_stracks_, lost_stracks_, tracked_res, lost_res);
    tracked_stracks_ = std::move(tracked_res);
    lost_stracks_ = std::move(lost_res);

    // The removed list only has to keep tracks out of the lost list while
    // they can still come back: a track that sits in neither list after this
    // frame can never be matched again, so its entry is dropped.
    {
        // The ids are collected after duplicates have been dropped, so a track discarded as a
        // duplicate does not count as live.
        detrak_ids::IdSet& live = detrak_ids::thread_ids().set;
        live.reset(tracked_stracks_.size() + lost_stracks_.size());
        for (const auto& t : tracked_stracks_) live.insert(id32(t));
        for (const auto& t : lost_stracks_) live.insert(id32(t));
        std::vector<STrackPtr> kept;
        kept.reserve(removed_stracks_.size());
        // Moving a pointer leaves an empty entry behind, which is fine only because the whole list
        // is replaced right after the loop. The id is read before the move.
        for (auto& t : removed_stracks_)
            if (live.contains(id32(t))) kept.push_back(std::move(t));
        removed_stracks_ = std::move(kept);
    }

    // The caller gets a copy of the list but shares the tracks, so later frames change the objects
    // it holds. Unconfirmed tracks are included.
    return tracked_stracks_;
}

std::vector<BYTETracker::STrackPtr> BYTETracker::jointStracks(const std::vector<STrackPtr>& a_tlist,
                                                              const std::vector<STrackPtr>& b_tlist) const
{
    return detrak_ids::joined(a_tlist, b_tlist, id32);
}

std::vector<BYTETracker::STrackPtr> BYTETracker::subStracks(const std::vector<STrackPtr>& a_tlist,
                                                            const std::vector<STrackPtr>& b_tlist) const
{
    return detrak_ids::without_by_id(a_tlist, b_tlist, id32);
}

void BYTETracker::removeDuplicateStracks(const std::vector<STrackPtr>& a_stracks,
                                         const std::vector<STrackPtr>& b_stracks, std::vector<STrackPtr>& a_res,
                                         std::vector<STrackPtr>& b_res) const
{
    // Tracks are only marked at first and filtered at the end, so a marked track still takes part
    // in its other pairs. That is what makes the result independent of pair order.
    std::vector<bool> a_dup(a_stracks.size(), false), b_dup(b_stracks.size(), false);
    // Each close pair marks one of its two tracks; the order of the pairs
    // does not matter, so only the pairs that overlap are looked at.
    auto close_pair = [&](std::size_t i, std::size_t j, float dist) {
        // A pair is close when its IoU is above about 0.85. The comparison is made in double,
        // where the float nearest to 0.15 lies slightly above the bound and does not count as
        // close.
        if (static_cast<double>(dist) < 0.15) {
            // Age runs from the first frame to the last match, and the longer-lived track
            // survives. Frames 5 to 20 give 15 and frames 10 to 30 give 20, so the first track is
            // marked; on a tie the one from a is marked.
            const auto a_age = static_cast<int32_t>(a_stracks[i]->getFrameId() - a_stracks[i]->getStartFrameId());
            const auto b_age = static_cast<int32_t>(b_stracks[j]->getFrameId() - b_stracks[j]->getStartFrameId());
            if (a_age > b_age) {
                b_dup[j] = true;
            } else {
                a_dup[i] = true;
            }
        }
    };
    if (detrak_gate::whole_matrix() || !detrak_gate::worth_listing(a_stracks.size(), b_stracks.size())) {
        const auto dist = calcIouDistance(a_stracks, b_stracks);
        for (std::size_t i = 0; i < dist.size(); i++)
            for (std::size_t j = 0; j < dist[i].size(); j++) close_pair(i, j, dist[i][j]);
    } else {
        for (const auto& p : overlap_costs(a_stracks, b_stracks))
            close_pair(static_cast<std::size_t>(p.row), static_cast<std::size_t>(p.col), static_cast<float>(p.cost));
    }
    for (std::size_t i = 0; i < a_stracks.size(); i++)
        if (!a_dup[i]) a_res.push_back(a_stracks[i]);
    for (std::size_t j = 0; j < b_stracks.size(); j++)
        if (!b_dup[j]) b_res.push_back(b_stracks[j]);
}

void BYTETracker::linearAssignment(const std::vector<std::vector<float>>& cost_matrix, const int& cost_matrix_size,
                                   const int& cost_matrix_size_size, const float& thresh,
                                   std::vector<std::vector<int>>& matches, std::vector<int>& a_unmatched,
                                   std::vector<int>& b_unmatched) const
{
    // calcIous returns no rows when either side is empty, so the sizes are passed separately.
    // Three tracks and no detections arrive as an empty matrix and leave rows 0, 1 and 2
    // unmatched.
    if (cost_matrix.empty()) {
        for (int i = 0; i < cost_matrix_size; i++) a_unmatched.push_back(i);
        for (int j = 0; j < cost_matrix_size_size; j++) b_unmatched.push_back(j);
        return;
    }
    std::vector<int> rowsol, colsol;
    execLapjv(cost_matrix, rowsol, colsol, true, thresh, true);
    split_assignment(rowsol, colsol, matches, a_unmatched, b_unmatched);
}

std::vector<std::vector<float>> BYTETracker::calcIous(const std::vector<Rect<float>>& a_rect,
                                                      const std::vector<Rect<float>>& b_rect) const
{
    std::vector<std::vector<float>> ious;
    if (a_rect.empty() || b_rect.empty()) return ious;
    ious.resize(a_rect.size(), std::vector<float>(b_rect.size()));
    for (std::size_t i = 0; i < a_rect.size(); i++)
        for (std::size_t j = 0; j < b_rect.size(); j++) ious[i][j] = b_rect[j].calcIoU(a_rect[i]);
    return ious;
}

std::vector<std::vector<float>> BYTETracker::calcIouDistance(const std::vector<STrackPtr>& a_tracks,
                                                             const std::vector<STrackPtr>& b_tracks) const
{
    std::vector<Rect<float>> a_rects, b_rects;
    a_rects.reserve(a_tracks.size());
    b_rects.reserve(b_tracks.size());
    for (const auto& t : a_tracks) a_rects.push_back(t->getRect());
    for (const auto& t : b_tracks) b_rects.push_back(t->getRect());
    auto ious = calcIous(a_rects, b_rects);
    for (auto& row : ious)
        for (auto& v : row) v = 1.0f - v;
    return ious;
}

// Matches rows to columns at least total cost and returns the summed cost of the matches, or 0
// when return_cost is false. A problem with a limit is solved in parts; one without is solved as a
// single square, enlarged when extend_cost is set.
double BYTETracker::execLapjv(const std::vector<std::vector<float>>& cost, std::vector<int>& rowsol,
                              std::vector<int>& colsol, bool extend_cost, float cost_limit, bool return_cost) const
{
    const std::size_t n_rows = cost.size();
    // The first row sets the column count. In the extended forms a shorter row is completed with
    // the fill and entries beyond the count are ignored.
    const std::size_t n_cols = n_rows ? cost[0].size() : 0;
    rowsol.resize(n_rows);
    colsol.resize(n_cols);

    if (n_rows != n_cols && !extend_cost) throw std::runtime_error("The `extend_cost` variable should set True");

    // The largest float stands for no limit; anything below it switches to the limited solution
    // and sets the fill to half the limit.
    const bool limited = cost_limit < std::numeric_limits<float>::max();
    const bool extended = extend_cost || limited;
    const std::size_t n = extended ? n_rows + n_cols : n_rows;
    float fill = 0.0f;
    if (extended) {
        if (limited) {
            fill = cost_limit / 2.0f;
        } else {
            // Without a limit, leaving a pair out must cost more than any pair. A largest cost of
            // 0.9 gives a fill of 1.9, so leaving out a row and a column costs 3.8, and matching
            // continues until the shorter side is used up.
            float largest = -1.0f;
            for (const auto& row : cost)
                for (float v : row)
                    if (v > largest) largest = v;
            fill = largest + 1.0f;
        }
    }

    if (limited) {
        // Solved part by part (see detrak_lap::solve_limited); a short row
        // is completed with the fill as in the square problem below.
        double* rect = detrak_lap::thread_rect(n_rows, n_cols);
        for (std::size_t i = 0; i < n_rows; i++) {
            double* row = rect + i * n_cols;
            const std::size_t have = std::min(n_cols, cost[i].size());
            for (std::size_t j = 0; j < have; j++) row[j] = cost[i][j];
            for (std::size_t j = have; j < n_cols; j++) row[j] = fill;
        }
        if (lapjv_result(detrak_lap::solve_limited(n_rows, n_cols, rect, fill, rowsol.data(), colsol.data())) != 0)
            throw std::runtime_error("The result of lapjv_internal() is invalid.");
        // Only matched pairs are summed; the fills paid for unmatched rows and columns are not
        // part of the returned cost.
        double opt = 0.0;
        if (return_cost)
            for (std::size_t i = 0; i < n_rows; i++)
                if (rowsol[i] != -1) opt += static_cast<float>(rect[i * n_cols + rowsol[i]]);
        return opt;
    }

    // The square problem, built straight into the thread's reusable matrix:
    // cost top left (a short row is completed with the fill), fill beside
    // and below it, zero in the bottom-right corner.
    double** rows = detrak_lap::thread_square().prepare(n);
    const double fill_d = fill;
    // With 2 rows and 3 columns the square has side 5. One match then leaves one row and two
    // columns on fills, and the remaining extra row and column meet in the zero corner, so they
    // add nothing to the total.
    for (std::size_t i = 0; i < n; i++) {
        double* row = rows[i];
        if (i < n_rows) {
            // Without extension the matrix is already square, and each row must hold n entries
            // because nothing completes it.
            const std::size_t have = extended ? std::min(n_cols, cost[i].size()) : n;
            for (std::size_t j = 0; j < have; j++) row[j] = cost[i][j];
            for (std::size_t j = have; j < n; j++) row[j] = fill_d;
        } else {
            for (std::size_t j = 0; j < n_cols; j++) row[j] = fill_d;
            for (std::size_t j = n_cols; j < n; j++) row[j] = 0.0;
        }
    }
    std::vector<int> x(n), y(n);
    if (lapjv_internal(n, rows, x.data(), y.data()) != 0)
        throw std::runtime_error("The result of lapjv_internal() is invalid.");

    // The cost of a match is the float entry the solver saw.
    auto entry = [&](std::size_t i, int j) { return static_cast<float>(rows[i][j]); };
    double opt = 0.0;
    if (n != n_rows) {
        for (std::size_t i = 0; i < n; i++) {
            // Indices past the real columns or rows are fill cells and mean unmatched: with 2 rows
            // and 3 columns, an x of 3 or 4 and a y of 2 or more become -1.
            if (x[i] >= static_cast<int>(n_cols)) x[i] = -1;
            if (y[i] >= static_cast<int>(n_rows)) y[i] = -1;
        }
        for (std::size_t i = 0; i < n_rows; i++) rowsol[i] = x[i];
        for (std::size_t j = 0; j < n_cols; j++) colsol[j] = y[j];
        if (return_cost)
            for (std::size_t i = 0; i < n_rows; i++)
                if (rowsol[i] != -1) opt += entry(i, rowsol[i]);
    } else {
        for (std::size_t i = 0; i < n_rows; i++) rowsol[i] = x[i];
        for (std::size_t j = 0; j < n_cols; j++) colsol[j] = y[j];
        if (return_cost)
            for (std::size_t i = 0; i < n_rows; i++) opt += entry(i, rowsol[i]);
    }
    return opt;
}

}  // namespace byte_track
