// Cost matrices and assignment of the BoT-SORT tracker (rows: tracks,
// columns: detections).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "botsort/KalmanFilter.h"
#include "botsort/Track.h"
#include "botsort/lapjv.h"

// Scores tracks against detections and turns the scores into an assignment. The distance functions
// build matrices, the fuse functions combine or adjust them, and linear_assignment yields pairs
// and leftovers. The results are list positions, not track identities, so they hold only while
// both lists keep their order.
struct AssociationData {
    std::vector<std::pair<int, int>> matches;
    std::vector<int> unmatched_track_indices;
    std::vector<int> unmatched_det_indices;
};

using TrackList = std::vector<std::shared_ptr<Track>>;

CostMatrix iou_distance(const TrackList& tracks, const TrackList& detections);
std::pair<CostMatrix, CostMatrix> iou_distance(const TrackList& tracks, const TrackList& detections,
                                               float max_iou_distance);
void fuse_score(CostMatrix& cost, const TrackList& detections);
// Throws std::invalid_argument for a metric other than "euclidean" or "cosine".
std::pair<CostMatrix, CostMatrix> embedding_distance(const TrackList& tracks, const TrackList& detections,
                                                     float max_embedding_distance, const std::string& metric);
// Changes cost in place. Rows and columns are tied to the lists by position alone, so pass the
// same lists, in the same order, that the matrix was built from.
void fuse_motion(const bot_kalman::KalmanFilter& kalman_filter, CostMatrix& cost, const TrackList& tracks,
                 const TrackList& detections, float lambda, bool only_position = false);
CostMatrix fuse_iou_with_emb(CostMatrix& iou_cost, CostMatrix& emb_cost, const CostMatrix& iou_mask,
                             const CostMatrix& emb_mask);
AssociationData linear_assignment(CostMatrix& cost, float thresh);
