/*
 * Builds the cost matrices that compare tracks with detections and turns them into matches. Costs
 * are distances: 0 is a perfect fit, and box distances end at 1. Box and appearance costs are
 * computed apart, each with a mask of pairs beyond its limit, then adjusted by score or motion and
 * fused by taking the smaller. The assignment has a dense route over a full matrix and a sparse
 * one over the listed pairs only, and both use the same fill rule.
 */
#include "botsort/matching.h"

#include "bot_pairs.h"
#include "pair_gate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

using Box = std::array<float, 4>;  // top, left, width, height

// Index 0 goes with extent 2 and index 1 with extent 3. Each extent counts one unit more than its
// value, so a box of zero size still has area 1 and the division is defined. Boxes (0, 0, 9, 9)
// and (5, 0, 9, 9) share 5 by 10 = 50 units out of 100 + 100 - 50 = 150, an IoU of about 0.33.
float box_iou(const Box& a, const Box& b)
{
    const float x1 = std::max(a[0], b[0]);
    const float y1 = std::max(a[1], b[1]);
    const float x2 = std::min(a[0] + a[2], b[0] + b[2]);
    const float y2 = std::min(a[1] + a[3], b[1] + b[3]);
    // Boxes less than one unit apart still count as overlapping here, so a gate that lists
    // overlapping pairs has to allow for that extra unit.
    const float iw = std::max(x2 - x1 + 1, 0.0f);
    const float ih = std::max(y2 - y1 + 1, 0.0f);
    const float inter = iw * ih;
    const float uni = (a[2] + 1) * (a[3] + 1) + (b[2] + 1) * (b[3] + 1) - inter;
    return inter / uni;
}

Box box_of(const Track& t)
{
    const std::vector<float>& v = t.tlwh_ref();
    return {v[0], v[1], v[2], v[3]};
}

}  // namespace

CostMatrix iou_distance(const TrackList& tracks, const TrackList& detections)
{
    // Each box is read once, not once per pair; the matrix is filled column
    // by column, in its storage order.
    std::vector<Box> boxes(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); i++) boxes[i] = box_of(*tracks[i]);
    CostMatrix cost(static_cast<Eigen::Index>(tracks.size()), static_cast<Eigen::Index>(detections.size()));
    for (std::size_t j = 0; j < detections.size(); j++) {
        const Box b = box_of(*detections[j]);
        float* col = cost.data() + j * tracks.size();
        for (std::size_t i = 0; i < tracks.size(); i++) col[i] = 1.0f - box_iou(boxes[i], b);
    }
    return cost;
}

std::pair<CostMatrix, CostMatrix> iou_distance(const TrackList& tracks, const TrackList& detections,
                                               float max_iou_distance)
{
    CostMatrix cost = iou_distance(tracks, detections);
    // The comparison is strict, so a distance equal to the limit stays allowed. The cost itself is
    // returned unchanged; the mask takes effect only in fuse_iou_with_emb.
    CostMatrix mask = (cost.array() > max_iou_distance).cast<float>();
    return {std::move(mask), std::move(cost)};
}

void fuse_score(CostMatrix& cost, const TrackList& detections)
{
    if (cost.rows() == 0 || cost.cols() == 0) return;
    for (Eigen::Index i = 0; i < cost.rows(); i++)
        for (Eigen::Index j = 0; j < cost.cols(); j++)
            cost(i, j) = 1.0f - (1.0f - cost(i, j)) * detections[j]->get_score();
}

// Compares the smoothed embedding of each track with the latest one of each detection. The metric
// name is checked first, so an unknown one throws even when both lists are empty.
std::pair<CostMatrix, CostMatrix> embedding_distance(const TrackList& tracks, const TrackList& detections,
                                                     float max_embedding_distance, const std::string& metric)
{
    const bool euclidean = metric == "euclidean";
    if (!euclidean && metric != "cosine") {
        std::printf("Invalid distance metric %s passed.Only 'euclidean' and 'cosine' are supported.\n",
                    metric.c_str());
        throw std::invalid_argument("unsupported appearance distance metric");
    }
    const auto rows = static_cast<Eigen::Index>(tracks.size());
    const auto cols = static_cast<Eigen::Index>(detections.size());
    CostMatrix cost = CostMatrix::Zero(rows, cols);
    CostMatrix mask = CostMatrix::Zero(rows, cols);
    for (Eigen::Index i = 0; i < rows; i++) {
        for (Eigen::Index j = 0; j < cols; j++) {
            const auto& t = tracks[i];
            const auto& d = detections[j];
            if (!t || !d) {
                std::printf("%s.%d Null pointer! tracks[%d]=%p detections[%d]=%p\n\r", __FUNCTION__, __LINE__,
                            static_cast<int>(i), static_cast<void*>(t.get()), static_cast<int>(j),
                            static_cast<void*>(d.get()));
                continue;
            }
            float c;
            if (!t->smooth_feature || !d->current_feature) {
                std::printf("%s.%d Null feature vector at i=%d, j=%d\n\r", __FUNCTION__, __LINE__, static_cast<int>(i),
                            static_cast<int>(j));
                // A pair without embeddings is put past the limit, so the test below masks it and
                // appearance cannot match it.
                c = max_embedding_distance + 1.0f;
            } else {
                const FeatureVector& u = *t->smooth_feature;
                const FeatureVector& v = *d->current_feature;
                if (euclidean) {
                    c = (u - v).norm();
                } else {
                    // The small term keeps the division defined for a zero embedding, which then
                    // gets distance 1.
                    c = 1.0f - u.dot(v) / (u.norm() * v.norm() + 0.00001f);
                }
                if (!(c > 0)) c = 0.0f;
            }
            cost(i, j) = c;
            if (c > max_embedding_distance) mask(i, j) = 1.0f;
        }
    }
    return {std::move(mask), std::move(cost)};
}

// Blends the filter's gating distance into the appearance cost in place. The threshold depends on
// whether position alone or the whole box is compared, so it must agree with the flag passed to
// gating_distance.
void fuse_motion(const bot_kalman::KalmanFilter& kalman_filter, CostMatrix& cost, const TrackList& tracks,
                 const TrackList& detections, float lambda, bool only_position)
{
    if (cost.rows() == 0 || cost.cols() == 0) return;
    const double gating_threshold = only_position ? 5.9915 : 9.4877;
    std::vector<bot_kalman::MeasVec> measurements(detections.size());
    // The measurements are converted once and reused for each track.
    for (std::size_t j = 0; j < detections.size(); j++)
        Track::_populate_DetVec_xywh(measurements[j], detections[j]->get_tlwh());
    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < tracks.size(); i++) {
        const auto dist = kalman_filter.gating_distance(tracks[i]->mean, tracks[i]->covariance, measurements,
                                                        only_position);
        for (std::size_t j = 0; j < detections.size(); j++) {
            const float d = dist(0, static_cast<Eigen::Index>(j));
            // A pair beyond the gate stays out of reach whatever the weight
            // (with lambda 0 the blend alone would give NaN).
            if (static_cast<double>(d) > gating_threshold || std::isnan(d)) {
                // Infinity also loses the later comparison with the box cost, so a pair outside
                // the gate can still match on its boxes.
                cost(i, j) = kInf;
                continue;
            }
            // With lambda 0.9, a cost of 0.3 and a distance of 2 the result is 0.27 + 0.2 = 0.47.
            cost(i, j) = std::fma(lambda, cost(i, j), (1 - lambda) * d);
        }
    }
}

CostMatrix fuse_iou_with_emb(CostMatrix& iou_cost, CostMatrix& emb_cost, const CostMatrix& iou_mask,
                             const CostMatrix& emb_mask)
{
    if (emb_cost.rows() > 0 && emb_cost.cols() > 0) {
        CostMatrix result(iou_cost.rows(), iou_cost.cols());
        for (Eigen::Index i = 0; i < emb_cost.rows(); i++) {
            for (Eigen::Index j = 0; j < emb_cost.cols(); j++) {
                if (iou_mask(i, j) != 0) emb_cost(i, j) = 1.0f;
                if (emb_mask(i, j) != 0) emb_cost(i, j) = 1.0f;
                result(i, j) = iou_cost(i, j) > emb_cost(i, j) ? emb_cost(i, j) : iou_cost(i, j);
            }
        }
        return result;
    }
    // Empty appearance matrices mean that boxes decide alone, so the box mask is applied to the
    // box cost itself.
    for (Eigen::Index i = 0; i < iou_cost.rows(); i++)
        for (Eigen::Index j = 0; j < iou_cost.cols(); j++)
            if (iou_mask(i, j) != 0) iou_cost(i, j) = 1.0f;
    return iou_cost;
}

// Each track index ends up either in a match or in the unmatched list, in ascending order, and
// unmatched detections are listed likewise. An empty side leaves the whole other side unmatched
// without calling the solver.
AssociationData linear_assignment(CostMatrix& cost, float thresh)
{
    AssociationData out;
    if (cost.rows() == 0 || cost.cols() == 0) {
        for (Eigen::Index i = 0; i < cost.rows(); i++) out.unmatched_track_indices.push_back(static_cast<int>(i));
        for (Eigen::Index j = 0; j < cost.cols(); j++) out.unmatched_det_indices.push_back(static_cast<int>(j));
        return out;
    }
    std::vector<int> rowsol, colsol;
    lapjv(cost, rowsol, colsol, true, thresh, true);
    for (std::size_t i = 0; i < rowsol.size(); i++) {
        if (rowsol[i] >= 0) {
            out.matches.emplace_back(static_cast<int>(i), rowsol[i]);
        } else {
            out.unmatched_track_indices.push_back(static_cast<int>(i));
        }
    }
    for (std::size_t j = 0; j < colsol.size(); j++)
        if (colsol[j] < 0) out.unmatched_det_indices.push_back(static_cast<int>(j));
    return out;
}

const std::vector<detrak_lap::Pair>& iou_distance_pairs(const TrackList& tracks, const TrackList& detections)
{
    // Kept by each thread, so that a crowded frame does not map and fault in
    // fresh pages for its lists at every association.
    struct Work {
        std::vector<Box> a, b;
        std::vector<detrak_gate::Box> ga, gb;
        std::vector<std::pair<int, int>> near;
        std::vector<detrak_lap::Pair> pairs;
    };
    thread_local Work w;
    // Resizing keeps the capacity from earlier calls, which is what makes the thread's buffers
    // worth keeping.
    w.a.resize(tracks.size());
    w.ga.resize(tracks.size());
    w.b.resize(detections.size());
    w.gb.resize(detections.size());
    for (std::size_t i = 0; i < tracks.size(); i++) {
        w.a[i] = box_of(*tracks[i]);
        w.ga[i] = {w.a[i][0], w.a[i][1], w.a[i][2], w.a[i][3]};
    }
    for (std::size_t j = 0; j < detections.size(); j++) {
        w.b[j] = box_of(*detections[j]);
        w.gb[j] = {w.b[j][0], w.b[j][1], w.b[j][2], w.b[j][3]};
    }
    w.near.clear();
    detrak_gate::overlap_pairs(w.ga, w.gb, w.near);
    w.pairs.clear();
    w.pairs.reserve(w.near.size());
    // A listed pair that does not really overlap gets IoU 0 and so exactly 1, the same cost as an
    // unlisted pair.
    for (const auto& [i, j] : w.near) w.pairs.push_back({i, j, 1.0f - box_iou(w.a[i], w.b[j])});
    return w.pairs;
}

// Compares an unlisted pair with the two fills paid for leaving its row and column unmatched. For
// 0.8 the fills make 0.8, below 1, so the pair cannot win. For 1.0 the two sides tie, and the
// strict test rejects the sparse route.
bool pair_limit_applies(float thresh)
{
    // As lapjv sets its fill from the limit.
    const float fill = thresh * 0.5f;
    return 1.0 > 2.0 * static_cast<double>(fill);
}

AssociationData linear_assignment_pairs(std::size_t rows, std::size_t cols, const std::vector<detrak_lap::Pair>& pairs,
                                        float thresh)
{
    AssociationData out;
    if (rows == 0 || cols == 0) {
        for (std::size_t i = 0; i < rows; i++) out.unmatched_track_indices.push_back(static_cast<int>(i));
        for (std::size_t j = 0; j < cols; j++) out.unmatched_det_indices.push_back(static_cast<int>(j));
        return out;
    }
    std::vector<int> rowsol(rows), colsol(cols);
    // The 1.0 is the cost of the unlisted cells, and the fill is half the limit as in lapjv, so
    // both routes weigh pairs against the same alternative.
    if (detrak_lap::solve_sparse(rows, cols, pairs.data(), pairs.size(), 1.0, thresh * 0.5f, rowsol.data(),
                                 colsol.data()) != detrak_lap::kSolveOk) {
        std::printf("Calculate Wrong!\n");
        throw std::runtime_error("Calculate Wrong!");
    }
    for (std::size_t i = 0; i < rows; i++) {
        if (rowsol[i] >= 0) {
            out.matches.emplace_back(static_cast<int>(i), rowsol[i]);
        } else {
            out.unmatched_track_indices.push_back(static_cast<int>(i));
        }
    }
    for (std::size_t j = 0; j < cols; j++)
        if (colsol[j] < 0) out.unmatched_det_indices.push_back(static_cast<int>(j));
    return out;
}
