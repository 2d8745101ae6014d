// One detection handed to the ByteTrack tracker.
#pragma once

#include "byte_track/Rect.h"

namespace byte_track {

struct Object {
    Rect<float> rect;
    int label;
    float prob;
    int class_id;

    Object(const Rect<float>& rect_, const int& label_, const float& prob_, const int& class_id_)
        : rect(rect_), label(label_), prob(prob_), class_id(class_id_)
    {
    }

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace byte_track
