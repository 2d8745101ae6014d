// Axis-aligned box of the ByteTrack tracker: top-left x, y, width, height.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <type_traits>

namespace byte_track {

// Stores a box as top-left corner and size, and converts it to and from corner form and
// centre-aspect-height form. The three aliases name one and the same Eigen type, so the compiler
// cannot catch a vector passed in the wrong layout. Rect computes the right and bottom edges on
// demand, so they cannot disagree with the stored size.
template <typename T>
using Tlwh = Eigen::Matrix<T, 1, 4, Eigen::RowMajor>;
template <typename T>
using Tlbr = Eigen::Matrix<T, 1, 4, Eigen::RowMajor>;
template <typename T>
using Xyah = Eigen::Matrix<T, 1, 4, Eigen::RowMajor>;

template <typename T>
class Rect {
public:
    Tlwh<T> tlwh;

    Rect() : tlwh(Tlwh<T>::Zero()) {}
    Rect(const T& x, const T& y, const T& width, const T& height) : tlwh(x, y, width, height) {}

    const T& x() const { return tlwh[0]; }
    const T& y() const { return tlwh[1]; }
    const T& width() const { return tlwh[2]; }
    const T& height() const { return tlwh[3]; }
    T& x() { return tlwh[0]; }
    T& y() { return tlwh[1]; }
    T& width() { return tlwh[2]; }
    T& height() { return tlwh[3]; }

    const T& tl_x() const { return tlwh[0]; }
    const T& tl_y() const { return tlwh[1]; }
    T br_x() const { return tlwh[0] + tlwh[2]; }
    T br_y() const { return tlwh[1] + tlwh[3]; }

    Tlbr<T> getTlbr() const { return Tlbr<T>(tlwh[0], tlwh[1], br_x(), br_y()); }

    Xyah<T> getXyah() const
    {
        const T aspect = aspect_ratio();
        return Xyah<T>(tlwh[0] + tlwh[2] / 2, tlwh[1] + tlwh[3] / 2, aspect, tlwh[3]);
    }

    // Overlap counted with inclusive extents (every width and height + 1).
    float calcIoU(const Rect<T>& other) const
    {
        // Boxes (0,0,9,9) and (5,0,9,9) give iw = 9 - 5 + 1 = 5 and ih = 10. With areas of 100
        // each the result is 50 / (200 - 50), about 0.33.
        const float iw = static_cast<float>(std::min(br_x(), other.br_x()) - std::max(tl_x(), other.tl_x()) + 1);
        // Each extent is checked before multiplying, because two negative extents would give a
        // positive overlap. The negated test also returns 0 when iw is NaN.
        if (!(iw > 0)) return 0.0f;
        const float ih = static_cast<float>(std::min(br_y(), other.br_y()) - std::max(tl_y(), other.tl_y()) + 1);
        if (!(ih > 0)) return 0.0f;
        const float area_a = static_cast<float>((br_x() - tl_x() + 1) * (br_y() - tl_y() + 1));
        const float area_b = static_cast<float>((other.width() + 1) * (other.height() + 1));
        const float inter = iw * ih;
        return inter / (area_a + area_b - inter);
    }

private:
    T aspect_ratio() const
    {
        if constexpr (std::is_integral_v<T>) {
            // Integer division by zero is undefined, so height 0 gives aspect 0. The
            // floating-point branch yields infinity instead, or NaN for 0/0.
            return tlwh[3] == 0 ? T(0) : tlwh[2] / tlwh[3];
        } else {
            return tlwh[2] / tlwh[3];
        }
    }

public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

template <typename T>
Rect<T> generate_rect_by_tlbr(const Tlbr<T>& tlbr)
{
    return Rect<T>(tlbr[0], tlbr[1], tlbr[2] - tlbr[0], tlbr[3] - tlbr[1]);
}

template <typename T>
Rect<T> generate_rect_by_xyah(const Xyah<T>& xyah)
{
    // Undoes getXyah: (50, 60, 0.5, 40) gives width 20 and the box (40, 40, 20, 40).
    const T width = xyah[2] * xyah[3];
    return Rect<T>(xyah[0] - width / 2, xyah[1] - xyah[3] / 2, width, xyah[3]);
}

}  // namespace byte_track
