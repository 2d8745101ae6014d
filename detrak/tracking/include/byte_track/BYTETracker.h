// ByteTrack multi-object tracker of one channel.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "byte_track/Object.h"
#include "byte_track/STrack.h"

namespace byte_track {

// Turns the objects of each frame into tracks and remembers them in tracked, lost and removed
// lists. update is the entry point for a frame, and the setters adjust thresholds and timing on an
// existing tracker. The association helpers are const and deliver their results through return
// values or output arguments, so they cannot replace the tracker's own lists.
class BYTETracker {
public:
    using STrackPtr = std::shared_ptr<STrack>;

    BYTETracker(const int& frame_rate = 30, const int& track_buffer = 30, const float& track_thresh = 0.5,
                const float& high_thresh = 0.6, const float& match_thresh = 0.8);
    ~BYTETracker();

    std::vector<STrackPtr> update(const std::vector<Object>& objects);

    void setTrackThresh(float track_thresh);
    void setHighThresh(float high_thresh);
    void setMatchThresh(float match_thresh);
    void setTrackBuffer(int track_buffer);
    void setTrackFrameRate(int frame_rate);

    // Read-only views for diagnostics and tests.
    std::size_t maxTimeLost() const;
    // The three list views return references without taking mutex_, so read them only while no
    // other thread is changing the tracker.
    const std::vector<STrackPtr>& trackedStracks() const { return tracked_stracks_; }
    const std::vector<STrackPtr>& lostStracks() const { return lost_stracks_; }
    const std::vector<STrackPtr>& removedStracks() const { return removed_stracks_; }

    // List and cost helpers of the association (public for tests).
    std::vector<STrackPtr> jointStracks(const std::vector<STrackPtr>& a_tlist,
                                        const std::vector<STrackPtr>& b_tlist) const;
    std::vector<STrackPtr> subStracks(const std::vector<STrackPtr>& a_tlist,
                                      const std::vector<STrackPtr>& b_tlist) const;
    void removeDuplicateStracks(const std::vector<STrackPtr>& a_stracks, const std::vector<STrackPtr>& b_stracks,
                                std::vector<STrackPtr>& a_res, std::vector<STrackPtr>& b_res) const;
    // Nested vectors without rows cannot tell how many columns there are, so the sizes come as
    // arguments: with 0 rows and 3 columns the matrix is empty, yet 3 columns are left unmatched.
    void linearAssignment(const std::vector<std::vector<float>>& cost_matrix, const int& cost_matrix_size,
                          const int& cost_matrix_size_size, const float& thresh,
                          std::vector<std::vector<int>>& matches, std::vector<int>& a_unmatched,
                          std::vector<int>& b_unmatched) const;
    std::vector<std::vector<float>> calcIouDistance(const std::vector<STrackPtr>& a_tracks,
                                                    const std::vector<STrackPtr>& b_tracks) const;
    std::vector<std::vector<float>> calcIous(const std::vector<Rect<float>>& a_rect,
                                             const std::vector<Rect<float>>& b_rect) const;
    double execLapjv(const std::vector<std::vector<float>>& cost, std::vector<int>& rowsol,
                     std::vector<int>& colsol, bool extend_cost = false,
                     float cost_limit = std::numeric_limits<float>::max(), bool return_cost = true) const;

private:
    float track_thresh_;
    float high_thresh_;
    float match_thresh_;
    std::size_t max_time_lost_;
    // Mutable so that const members can lock it too. Holding a std::mutex also means the tracker
    // can be neither copied nor moved.
    mutable std::mutex mutex_;
    int frame_rate_;

    std::size_t frame_id_;
    // Belongs to this instance, unlike the static counters of Track, so numbers from two trackers
    // can coincide.
    std::size_t track_id_count_;

    // The lists hold shared pointers: passing a track from one list to another copies no STrack,
    // and a pointer kept by a caller stays valid after the lists drop it.
    std::vector<STrackPtr> tracked_stracks_;
    std::vector<STrackPtr> lost_stracks_;
    std::vector<STrackPtr> removed_stracks_;
};

}  // namespace byte_track
