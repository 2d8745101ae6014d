/*
 * Follows objects across frames by matching each frame's detections to known tracks in three
 * rounds. It keeps two lists between frames, tracked and lost, and moves tracks between them
 * according to what matched. Each call to track2 advances the frame counter, predicts, associates,
 * starts and expires tracks, then rebuilds both lists. Costs come from boxes alone or from boxes,
 * appearance and motion together, and large box-only problems may go through a list of pairs
 * instead of a full matrix.
 */
#include "botsort/BoTSORT.h"

#include <cstdio>
#include <stdexcept>

#include "botsort/matching.h"

#include <cmath>

#include "bot_pairs.h"
#include "pair_gate.h"
#include "track_ids.h"

using TrackPtr = std::shared_ptr<Track>;

namespace {

// A box distance c fused with the detection's score (1 beyond the
// proximity limit).
inline float fused_box_cost(float c, float score, float proximity)
{
    // A distance equal to the limit still counts as near. With a limit of 0.5 and score 0.9, a
    // distance of 0.4 gives 1 - 0.6 * 0.9 = 0.46, while 0.6 gives 1.
    const bool far = c > proximity;
    return far ? 1.0f : 1.0f - (1.0f - c) * score;
}

}  // namespace

BoTSORT::BoTSORT(int mux_, std::variant<TrackerParams, std::string, std::monostate> const& tracker_config,
                 std::variant<ReIDParams, std::string, std::monostate> const& reid_config)
    : mux(mux_)
{
    std::printf("%s.%d initilize BOTSORT mux (%d) \n\r", __FUNCTION__, __LINE__, mux);
    // The track-id counters exist for eight channels only.
    if (mux < 0 || mux >= Track::kMuxCount) throw std::out_of_range("mux index out of range");
    // Only a filled parameter struct is accepted here; a path or an empty config throws.
    if (!std::holds_alternative<TrackerParams>(tracker_config))
        throw std::runtime_error("Expected TrackerParams, but got path or empty config");

    // The parameters must be loaded before the rest, since the lost limit, the filter's time step
    // and the choice of a ReID model all read them.
    _load_params_from_config(std::get<TrackerParams>(tracker_config));
    frame_id = 0;
    compute_lost_limit();

    // A frame rate of 0 would give an infinite time step; the filter then
    // steps as at 30 frames per second.
    kalman_filter = std::make_unique<bot_kalman::KalmanFilter>(frame_rate ? 1.0 / frame_rate : 1.0 / 30);

    if (enable_reid) {
        if (reid_config.valueless_by_exception()) throw std::runtime_error("Config is empty");
        if (const auto* path = std::get_if<std::string>(&reid_config)) {
            if (path->empty()) {
                // An empty path or an absent config turns appearance off quietly instead of
                // failing.
                enable_reid = false;
            } else {
                reid_model = std::make_unique<ReIDModel>(ReIDParams::load_config(*path));
            }
        } else if (std::holds_alternative<std::monostate>(reid_config)) {
            enable_reid = false;
        } else {
            reid_model = std::make_unique<ReIDModel>(std::get<ReIDParams>(reid_config));
        }
    }
}

BoTSORT::~BoTSORT()
{
    // The counter belongs to the channel and outlives the tracker, so the next tracker on this mux
    // starts again at id 1.
    Track::reset_id(mux);
}

void BoTSORT::_load_params_from_config(TrackerParams const& config)
{
    enable_reid = config.enable_reid;
    track_high_thresh = config.track_high_thresh;
    track_low_thresh = config.track_low_thresh;
    new_track_thresh = config.new_track_thresh;
    match_thresh = config.match_thresh;
    proximity_thresh = config.proximity_thresh;
    appearance_thresh = config.appearance_thresh;
    lambda = config.lambda;
    display_after_lost = static_cast<int32_t>(config.display_after_lost);
    // The buffer and the frame rate are held in eight bits, so both must lie between 0 and 255.
    track_buffer = static_cast<uint8_t>(config.track_buffer);
    frame_rate = static_cast<uint8_t>(config.frame_rate);
}

// Scales the buffer, counted in frames at 30 per second, to the actual rate and drops the
// fraction: a buffer of 30 gives 15 at 15 frames per second and 60 at 60. The result must fit in
// eight bits too.
void BoTSORT::compute_lost_limit()
{
    const double frames = track_buffer * (frame_rate / 30.0);
    lost_frame_limit = static_cast<uint8_t>(static_cast<unsigned>(frames));
}

void BoTSORT::update_runtime_params(bool enable_reid_, float new_track_thresh_, float proximity_thresh_,
                                    float appearance_thresh_, float lambda_, int display_after_lost_,
                                    float track_high_thresh_, float track_low_thresh_, float match_thresh_)
{
    enable_reid = enable_reid_;
    new_track_thresh = new_track_thresh_;
    proximity_thresh = proximity_thresh_;
    appearance_thresh = appearance_thresh_;
    lambda = lambda_;
    display_after_lost = display_after_lost_;
    track_high_thresh = track_high_thresh_;
    track_low_thresh = track_low_thresh_;
    match_thresh = match_thresh_;
}

void BoTSORT::update_runtime_frame_rate(int frame_rate_, int track_buffer_)
{
    frame_rate = static_cast<uint8_t>(frame_rate_);
    track_buffer = static_cast<uint8_t>(track_buffer_);
    // Must follow both assignments, because the limit is derived from them. The filter keeps the
    // time step it was built with.
    compute_lost_limit();
}

// Gives the cost of each track and detection pair under the current settings. Both limits are
// tested on raw distances: the proximity mask is taken before the score is fused in, and the
// appearance mask before motion is. Changing that order would change which pairs are ruled out.
CostMatrix BoTSORT::association_cost(std::vector<TrackPtr>& tracks, std::vector<TrackPtr>& detections)
{
    if (!use_appearance()) {
        // Box costs alone: the steps below cell by cell in one matrix (the
        // same operations in the same order, so the same values).
        CostMatrix cost = iou_distance(tracks, detections);
        for (Eigen::Index j = 0; j < cost.cols(); j++) {
            const float score = detections[j]->get_score();
            for (Eigen::Index i = 0; i < cost.rows(); i++) cost(i, j) = fused_box_cost(cost(i, j), score, proximity_thresh);
        }
        return cost;
    }
    auto [iou_mask, iou_cost] = iou_distance(tracks, detections, proximity_thresh);
    fuse_score(iou_cost, detections);
    CostMatrix emb_mask, emb_cost;
    // Appearance costs need a metric; a tracker built without one keeps
    // them off even when switched on at run time.
    if (use_appearance()) {
        std::tie(emb_mask, emb_cost) = embedding_distance(tracks, detections, appearance_thresh, reid_model->metric());
        // The false asks for gating on the whole box rather than on position only.
        fuse_motion(*kalman_filter, emb_cost, tracks, detections, lambda, false);
    }
    return fuse_iou_with_emb(iou_cost, emb_cost, iou_mask, emb_mask);
}

// Processes one frame. Confident detections are matched first against confirmed and lost tracks,
// weaker ones then against the tracked ones left over, and remaining confident ones against
// unconfirmed tracks. What is still unmatched may start new tracks. The detection objects
// themselves become those tracks, so the caller must not reuse them for another frame. The lists
// are rebuilt only after all rounds, because the rounds read them as they stood at the start.
std::vector<TrackPtr> BoTSORT::track2(const std::vector<TrackPtr>& detections)
{
    // One association of tracks and detections under the limit `thresh`,
    // with association_cost (fused) or the plain box distance. Box costs
    // alone are scored only for the pairs that overlap when a pair apart
    // (cost 1, also once fused with a finite score) cannot match.
    auto associate = [&](std::vector<TrackPtr>& tracks, std::vector<TrackPtr>& dets, float thresh,
                         bool fused) -> AssociationData {
        // Listing pairs is allowed only if a pair left out could not have matched. Appearance
        // could make distant boxes a cheap match, so it forces the full matrix.
        bool gated = !detrak_gate::whole_matrix() && detrak_gate::worth_listing(tracks.size(), dets.size()) &&
                     pair_limit_applies(thresh) && !(fused && use_appearance());
        if (gated && fused)
            for (const auto& d : dets) gated = gated && std::isfinite(d->get_score());
        if (!gated) {
            CostMatrix cost = fused ? association_cost(tracks, dets) : iou_distance(tracks, dets);
            return linear_assignment(cost, thresh);
        }
        thread_local std::vector<detrak_lap::Pair> pairs;
        // Copied because the list is returned as const and its costs are rewritten below.
        pairs = iou_distance_pairs(tracks, dets);
        if (fused)
            for (auto& p : pairs)
                p.cost = fused_box_cost(static_cast<float>(p.cost), dets[p.col]->get_score(), proximity_thresh);
        return linear_assignment_pairs(tracks.size(), dets.size(), pairs, thresh);
    };

    // Comes first, so the first call runs as frame 1, which activate treats specially.
    frame_id++;

    std::vector<TrackPtr> activated, refound, newly_lost, removed;

    std::vector<TrackPtr> det_high, det_low;
    for (const auto& d : detections) {
        if (!d) continue;
        // Boxes without area cannot enter the filter.
        const auto box = d->get_tlwh();
        // Written as negated comparisons so that a NaN size is rejected too.
        if (!(box[2] > 0) || !(box[3] > 0)) continue;
        // A score equal to the high threshold is confident, while one equal to the low threshold
        // is dropped. With 0.6 and 0.1, a score of 0.6 goes to the first round, 0.3 to the second,
        // and 0.1 to neither.
        if (d->get_score() >= track_high_thresh) {
            det_high.push_back(d);
        } else if (d->get_score() > track_low_thresh) {
            det_low.push_back(d);
        }
    }

    std::vector<TrackPtr> confirmed, unconfirmed;
    for (const auto& t : tracked_list) (t->is_activated ? confirmed : unconfirmed).push_back(t);

    std::vector<TrackPtr> pool = _merge_track_lists(confirmed, lost_list);
    // Unconfirmed tracks are not in the pool, so they are compared later by the box they had when
    // activated.
    Track::multi_predict(pool, *kalman_filter);

    // First association.
    const AssociationData first = associate(pool, det_high, match_thresh, true);
    for (const auto& [ti, di] : first.matches) {
        const auto& t = pool[ti];
        if (t->state == Tracked) {
            t->update(*kalman_filter, *det_high[di], frame_id);
            activated.push_back(t);
        } else {
            // A lost track keeps its old id when it is found again.
            t->re_activate(*kalman_filter, *det_high[di], frame_id, false);
            refound.push_back(t);
        }
    }

    // Second association.
    std::vector<TrackPtr> remaining;
    // Lost tracks stop here: a weak detection may continue a track but not revive one.
    for (int ti : first.unmatched_track_indices)
        if (pool[ti]->state == Tracked) remaining.push_back(pool[ti]);
    // Uses the plain box distance, so a low score does not count against the pair a second time.
    // The limit of 0.5 asks for an IoU of about one half or more.
    const AssociationData second = associate(remaining, det_low, 0.5f, false);
    for (const auto& [ti, di] : second.matches) {
        const auto& t = remaining[ti];
        if (t->state == Tracked) {
            t->update(*kalman_filter, *det_low[di], frame_id);
            activated.push_back(t);
        } else {
            t->re_activate(*kalman_filter, *det_low[di], frame_id, false);
            refound.push_back(t);
        }
    }
    for (int ti : second.unmatched_track_indices) {
        const auto& t = remaining[ti];
        if (t->state != Lost) {
            // Tracks missed in both rounds become lost, not removed, and join the pool again in
            // the next frame.
            t->mark_lost();
            newly_lost.push_back(t);
        }
    }

    // Unconfirmed tracks against the leftover confident detections.
    std::vector<TrackPtr> leftover;
    // The third round's detection indices refer to this list, not to det_high.
    for (int di : first.unmatched_det_indices) leftover.push_back(det_high[di]);
    const AssociationData third = associate(unconfirmed, leftover, 0.7f, true);
    for (const auto& [ti, di] : third.matches) {
        unconfirmed[ti]->update(*kalman_filter, *leftover[di], frame_id);
        activated.push_back(unconfirmed[ti]);
    }
    for (int ti : third.unmatched_track_indices) {
        // An unconfirmed track gets a single chance: if it misses the frame after its start, it is
        // dropped without having been output.
        unconfirmed[ti]->mark_removed();
        removed.push_back(unconfirmed[ti]);
    }

    // New tracks.
    for (int di : third.unmatched_det_indices) {
        const auto& d = leftover[di];
        // Checked before activate, so a rejected detection uses up no id. A score equal to the
        // threshold does start a track.
        if (d->get_score() < new_track_thresh) continue;
        d->activate(*kalman_filter, frame_id);
        activated.push_back(d);
    }

    // Expiry.
    for (const auto& t : lost_list) {
        // With a limit of 30, a gap of 30 frames is kept and one of 31 is removed.
        if (frame_id - t->end_frame() > lost_frame_limit) {
            t->mark_removed();
            removed.push_back(t);
        }
    }

    std::vector<TrackPtr> still_tracked;
    for (const auto& t : tracked_list)
        if (t->state == Tracked) still_tracked.push_back(t);
    tracked_list = _merge_track_lists(still_tracked, activated);
    tracked_list = _merge_track_lists(tracked_list, refound);
    lost_list = _merge_track_lists(lost_list, newly_lost);
    // Runs after the refound tracks were merged into tracked_list, so this is what takes them out
    // of the lost list. Subtracting earlier would leave them in both.
    lost_list = _remove_from_list(lost_list, tracked_list);
    lost_list = _remove_from_list(lost_list, removed);

    std::vector<TrackPtr> new_tracked, new_lost;
    _remove_duplicate_tracks(new_tracked, new_lost, tracked_list, lost_list);
    tracked_list = std::move(new_tracked);
    lost_list = std::move(new_lost);

    std::vector<TrackPtr> out;
    for (const auto& t : tracked_list)
        if (t->is_activated) out.push_back(t);
    // With 5, a lost track is still output while its gap is at most 5 frames. The unsigned cast
    // turns a negative setting into a huge one, which shows the whole lost list.
    const auto shown = static_cast<uint32_t>(display_after_lost);
    for (const auto& t : lost_list)
        if (frame_id - t->end_frame() <= shown) out.push_back(t);
    return out;
}

// Tracks are identified by track_id alone. Detections that were not activated share id 0 and must
// not reach these lists.
std::vector<TrackPtr> BoTSORT::_merge_track_lists(std::vector<TrackPtr>& a, std::vector<TrackPtr>& b)
{
    return detrak_ids::joined(a, b, [](const TrackPtr& t) { return static_cast<int32_t>(t->track_id); });
}

std::vector<TrackPtr> BoTSORT::_remove_from_list(std::vector<TrackPtr>& a, std::vector<TrackPtr>& b)
{
    return detrak_ids::without(a, b, [](const TrackPtr& t) { return static_cast<int32_t>(t->track_id); });
}

// Drops one of two tracks that cover nearly the same box, one tracked and one lost. The tracks are
// only marked while pairs are examined and filtered at the end, so a marked track still takes part
// in its other pairs.
void BoTSORT::_remove_duplicate_tracks(std::vector<TrackPtr>& out_tracked, std::vector<TrackPtr>& out_lost,
                                       std::vector<TrackPtr>& tracked, std::vector<TrackPtr>& lost)
{
    std::vector<bool> tracked_dup(tracked.size(), false), lost_dup(lost.size(), false);
    // Each close pair marks one of its two tracks; the order of the pairs
    // does not matter, so only the pairs that overlap are looked at.
    auto close_pair = [&](std::size_t i, std::size_t j, float dist) {
        // A distance below 0.15 means an IoU above 0.85.
        if (static_cast<double>(dist) < 0.15) {
            const auto tracked_age = static_cast<int32_t>(tracked[i]->last_frame - tracked[i]->start_frame);
            const auto lost_age = static_cast<int32_t>(lost[j]->last_frame - lost[j]->start_frame);
            // The track with the longer span from start to last frame survives. A tracked span of
            // 40 frames beats a lost one of 25, and on a tie the lost track stays.
            if (lost_age < tracked_age) {
                lost_dup[j] = true;
            } else {
                tracked_dup[i] = true;
            }
        }
    };
    if (detrak_gate::whole_matrix() || !detrak_gate::worth_listing(tracked.size(), lost.size())) {
        const CostMatrix d = iou_distance(tracked, lost);
        for (Eigen::Index i = 0; i < d.rows(); i++)
            for (Eigen::Index j = 0; j < d.cols(); j++)
                close_pair(static_cast<std::size_t>(i), static_cast<std::size_t>(j), d(i, j));
    } else {
        // Unlisted pairs have distance 1, far above the threshold, so skipping them marks the same
        // tracks as the full matrix.
        for (const auto& p : iou_distance_pairs(tracked, lost))
            close_pair(static_cast<std::size_t>(p.row), static_cast<std::size_t>(p.col), static_cast<float>(p.cost));
    }
    for (std::size_t i = 0; i < tracked.size(); i++)
        if (!tracked_dup[i]) out_tracked.push_back(tracked[i]);
    for (std::size_t j = 0; j < lost.size(); j++)
        if (!lost_dup[j]) out_lost.push_back(lost[j]);
}
