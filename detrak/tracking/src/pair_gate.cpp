#include "pair_gate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace detrak_gate {
namespace {

thread_local bool t_whole_matrix = false;

// A box's extents in double, widened by more than the rounding of the float
// sums that the IoU functions make (x + w, then the difference + 1).
struct Span {
    double lo, hi, ylo, yhi;
    int idx;
    bool from_a;
};

bool wild(const Box& b)
{
    return !std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.w) || !std::isfinite(b.h) ||
           !(b.w >= 0) || !(b.h >= 0);
}

Span span_of(const Box& b, int idx, bool from_a)
{
    const double x = b.x, y = b.y, w = b.w, h = b.h;
    const double mx = 1.0 + 1e-5 * (std::fabs(x) + w);
    const double my = 1.0 + 1e-5 * (std::fabs(y) + h);
    return {x - mx, x + w + 1.0 + mx, y - my, y + h + 1.0 + my, idx, from_a};
}

}  // namespace

void overlap_pairs(const std::vector<Box>& a, const std::vector<Box>& b, std::vector<std::pair<int, int>>& out)
{
    if (a.empty() || b.empty()) return;
    std::vector<Span> spans;
    spans.reserve(a.size() + b.size());
    std::vector<int> wild_b;
    for (std::size_t j = 0; j < b.size(); j++) {
        if (wild(b[j])) {
            wild_b.push_back(static_cast<int>(j));
        } else {
            spans.push_back(span_of(b[j], static_cast<int>(j), false));
        }
    }
    for (std::size_t i = 0; i < a.size(); i++) {
        const int ii = static_cast<int>(i);
        if (wild(a[i])) {
            for (std::size_t j = 0; j < b.size(); j++) out.emplace_back(ii, static_cast<int>(j));
            continue;
        }
        for (int j : wild_b) out.emplace_back(ii, j);
        spans.push_back(span_of(a[i], ii, true));
    }
    // Sweep along x: each box meets the boxes of the other side still open
    // at its left end; a box closed before that end meets no later box.
    std::sort(spans.begin(), spans.end(), [](const Span& s, const Span& t) { return s.lo < t.lo; });
    std::vector<const Span*> open_a, open_b;
    for (const Span& s : spans) {
        std::vector<const Span*>& others = s.from_a ? open_b : open_a;
        for (std::size_t k = 0; k < others.size();) {
            const Span* t = others[k];
            if (t->hi < s.lo) {
                others[k] = others.back();
                others.pop_back();
                continue;
            }
            if (t->ylo <= s.yhi && s.ylo <= t->yhi) {
                if (s.from_a) {
                    out.emplace_back(s.idx, t->idx);
                } else {
                    out.emplace_back(t->idx, s.idx);
                }
            }
            k++;
        }
        (s.from_a ? open_a : open_b).push_back(&s);
    }
}

bool whole_matrix() { return t_whole_matrix; }

WholeMatrixScope::WholeMatrixScope() : saved_(t_whole_matrix) { t_whole_matrix = true; }

WholeMatrixScope::~WholeMatrixScope() { t_whole_matrix = saved_; }

}  // namespace detrak_gate
