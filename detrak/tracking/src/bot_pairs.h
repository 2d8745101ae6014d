// BoT-SORT associations over the pairs that may overlap (see pair_gate.h).
// Internal header.
#pragma once

#include <cstddef>
#include <vector>

#include "botsort/matching.h"
#include "lap_core.h"

// The pairs of tracks and detections whose boxes may overlap, each with its
// distance (1 - IoU) as iou_distance gives it; every other pair's distance
// is exactly 1. The list lives in a buffer of the calling thread, valid until
// its next call.
const std::vector<detrak_lap::Pair>& iou_distance_pairs(const TrackList& tracks, const TrackList& detections);

// linear_assignment on the rows x cols matrix whose cells are 1 except the
// listed pairs; `thresh` must lie below 1 (see pair_limit_applies).
AssociationData linear_assignment_pairs(std::size_t rows, std::size_t cols, const std::vector<detrak_lap::Pair>& pairs,
                                        float thresh);

// Whether an unlisted pair (cost 1) stays out of reach of the limit.
bool pair_limit_applies(float thresh);
