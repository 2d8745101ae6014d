#include "pair_gate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace detrak_gate {
namespace {

thread_local Scoring t_scoring = Scoring::kBySize;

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

// First and last cell of a box in x and y.
struct Cells {
    int x0, x1, y0, y1;
};

// A box of b filed under a cell: its extents and index.
struct Filed {
    double lo, hi, ylo, yhi;
    int idx;
};

// Working arrays of overlap_pairs, kept by each thread and grown to the
// largest call, so that an association allocates none of them per frame.
struct GateWork {
    std::vector<Span> spans;
    std::vector<int> wild_b;
    std::vector<double> v;
    std::vector<Cells> cells;
    std::vector<int> start, at;
    std::vector<Filed> filed;
};

GateWork& thread_gate()
{
    thread_local GateWork work;
    return work;
}

}  // namespace

void overlap_pairs(const std::vector<Box>& a, const std::vector<Box>& b, std::vector<std::pair<int, int>>& out)
{
    if (a.empty() || b.empty()) return;
    GateWork& w = thread_gate();
    std::vector<Span>& spans = w.spans;
    spans.clear();
    spans.reserve(a.size() + b.size());
    std::vector<int>& wild_b = w.wild_b;
    wild_b.clear();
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
    // A grid of square cells about one box across: each box of b is filed
    // under every cell its extents touch, each box of a looks at the boxes
    // filed under its own cells, and a pair is reported only from the cell
    // that holds the low corner of the two boxes' common extents (a cell both
    // touch, as cell numbers only grow with the coordinate), so once.
    // The cell: the median box's larger extent. The grid spans all boxes, but
    // never more than about 2 sqrt(boxes) cells a side; it is then centred on
    // the median box, and boxes beyond it fall into its edge cells.
    const std::size_t mid = spans.size() / 2;
    std::vector<double>& v = w.v;
    v.resize(spans.size());
    auto median_of = [&](auto value) {
        for (std::size_t k = 0; k < spans.size(); k++) v[k] = value(spans[k]);
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
        return v[mid];
    };
    const double cell = median_of([](const Span& s) { return std::max(s.hi - s.lo, s.yhi - s.ylo); });
    double min_x = spans[0].lo, max_x = spans[0].hi, min_y = spans[0].ylo, max_y = spans[0].yhi;
    for (const Span& s : spans) {
        min_x = std::min(min_x, s.lo);
        max_x = std::max(max_x, s.hi);
        min_y = std::min(min_y, s.ylo);
        max_y = std::max(max_y, s.yhi);
    }
    const double side = 2.0 * std::ceil(std::sqrt(static_cast<double>(spans.size()))) + 2.0;
    const int cells_x = static_cast<int>(std::min((max_x - min_x) / cell, side)) + 1;
    const int cells_y = static_cast<int>(std::min((max_y - min_y) / cell, side)) + 1;
    if (cells_x > side) min_x = median_of([](const Span& s) { return s.lo; }) - cell * (cells_x / 2);
    if (cells_y > side) min_y = median_of([](const Span& s) { return s.ylo; }) - cell * (cells_y / 2);
    auto cx = [&](double x) { return static_cast<int>(std::clamp((x - min_x) / cell, 0.0, cells_x - 1.0)); };
    auto cy = [&](double y) { return static_cast<int>(std::clamp((y - min_y) / cell, 0.0, cells_y - 1.0)); };
    // The cells of each box, numbered once: cell numbers only grow with the
    // coordinate, so the corner's cell is the larger first cell of the two.
    std::vector<Cells>& cells = w.cells;
    cells.resize(spans.size());
    for (std::size_t k = 0; k < spans.size(); k++)
        cells[k] = {cx(spans[k].lo), cx(spans[k].hi), cy(spans[k].ylo), cy(spans[k].yhi)};
    const std::size_t n_cells = static_cast<std::size_t>(cells_x) * static_cast<std::size_t>(cells_y);
    // Within a cell, the boxes of b are kept in four runs by where their
    // first cell lies: left of and above this cell, left of it only, this
    // cell itself, above it only. A box of a whose own first cell is left
    // of this one needs the partners that start in this column (the last two
    // runs), one whose first cell is above needs those that start in this row
    // (the middle two), one that starts left and above needs the third run,
    // and in its own first cell it needs all four: each query is one
    // contiguous run, and holds only pairs whose corner cell this is.
    auto run_of = [](const Cells& c, int x, int y) {
        return c.x0 == x ? (c.y0 == y ? 2 : 3) : (c.y0 == y ? 1 : 0);
    };
    std::vector<int>& start = w.start;
    start.assign(4 * n_cells + 1, 0);
    for (std::size_t k = 0; k < spans.size(); k++) {
        if (spans[k].from_a) continue;
        const Cells& c = cells[k];
        for (int y = c.y0; y <= c.y1; y++)
            for (int x = c.x0; x <= c.x1; x++)
                start[4 * (static_cast<std::size_t>(y) * cells_x + x) + static_cast<std::size_t>(run_of(c, x, y)) + 1]++;
    }
    for (std::size_t r = 0; r < 4 * n_cells; r++) start[r + 1] += start[r];
    // Each cell's boxes are filed with their extents, so that the look-up
    // below reads one run of memory.
    std::vector<Filed>& filed = w.filed;
    filed.resize(static_cast<std::size_t>(start[4 * n_cells]));
    {
        std::vector<int>& at = w.at;
        at.assign(start.begin(), start.end() - 1);
        for (std::size_t k = 0; k < spans.size(); k++) {
            if (spans[k].from_a) continue;
            const Cells& c = cells[k];
            const Filed f{spans[k].lo, spans[k].hi, spans[k].ylo, spans[k].yhi, spans[k].idx};
            for (int y = c.y0; y <= c.y1; y++)
                for (int x = c.x0; x <= c.x1; x++)
                    filed[static_cast<std::size_t>(
                        at[4 * (static_cast<std::size_t>(y) * cells_x + x) + static_cast<std::size_t>(run_of(c, x, y))]++)] = f;
        }
    }
    // The test of a filed box is made without branches: every candidate is
    // written, and the write position advances only for a pair that overlaps.
    auto query = [&](const Cells& cs, int x, int y, std::size_t& first, std::size_t& last) {
        const std::size_t r = 4 * (static_cast<std::size_t>(y) * cells_x + x);
        const bool own_x = x == cs.x0, own_y = y == cs.y0;
        first = r + (own_x ? (own_y ? 0 : 1) : 2);
        last = r + (own_y ? 4 : 3);
    };
    for (std::size_t ks = 0; ks < spans.size(); ks++) {
        const Span& s = spans[ks];
        if (!s.from_a) continue;
        const Cells& cs = cells[ks];
        std::size_t candidates = 0;
        for (int y = cs.y0; y <= cs.y1; y++) {
            for (int x = cs.x0; x <= cs.x1; x++) {
                std::size_t first, last;
                query(cs, x, y, first, last);
                candidates += static_cast<std::size_t>(start[last] - start[first]);
            }
        }
        std::size_t n = out.size();
        out.resize(n + candidates);
        std::pair<int, int>* dst = out.data();
        for (int y = cs.y0; y <= cs.y1; y++) {
            for (int x = cs.x0; x <= cs.x1; x++) {
                std::size_t first, last;
                query(cs, x, y, first, last);
                const Filed* t = filed.data() + start[first];
                const Filed* end = filed.data() + start[last];
                for (; t != end; ++t) {
                    const bool apart = (t->hi < s.lo) | (s.hi < t->lo) | (t->yhi < s.ylo) | (s.yhi < t->ylo);
                    dst[n] = {s.idx, t->idx};
                    n += static_cast<std::size_t>(!apart);
                }
            }
        }
        out.resize(n);
    }
}

bool worth_listing(std::size_t rows, std::size_t cols)
{
    return t_scoring == Scoring::kListedPairs || rows * cols >= 10000;
}

bool whole_matrix() { return t_scoring == Scoring::kWholeMatrix; }

ScoringScope::ScoringScope(Scoring how) : saved_(t_scoring) { t_scoring = how; }

ScoringScope::~ScoringScope() { t_scoring = saved_; }

}  // namespace detrak_gate
