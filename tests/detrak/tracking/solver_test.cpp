// Both assignment solvers against brute force, and the limit rules of the
// rectangular front ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "botsort/lapjv.h"
#include "botsort/matching.h"
#include "byte_track/BYTETracker.h"
#include "byte_track/lapjv.h"

namespace {

using Matrix = std::vector<std::vector<double>>;

// Sums the cost of each of the n! column orders and keeps the least. perm has to start sorted,
// because next_permutation steps upwards and returns false once it wraps round; from a later
// start, orders would be skipped. At n = 7 that is 5040 orders, which keeps the random tests
// quick.
double brute_square(const Matrix& c)
{
    const std::size_t n = c.size();
    std::vector<int> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    double best = std::numeric_limits<double>::infinity();
    do {
        double s = 0;
        for (std::size_t i = 0; i < n; i++) s += c[i][perm[i]];
        best = std::min(best, s);
    } while (std::next_permutation(perm.begin(), perm.end()));
    return best;
}

// Least value of sum(matched cost) + limit/2 per unmatched row and column.
double brute_partial(const Matrix& c, std::size_t rows, std::size_t cols, double limit, std::size_t row,
                     std::vector<bool>& used)
{
    // All rows are decided, so only the columns still free remain to be charged.
    if (row == rows) {
        double free_cols = 0;
        for (std::size_t j = 0; j < cols; j++)
            if (!used[j]) free_cols += limit / 2;
        return free_cols;
    }
    // Starts with leaving this row unmatched, then tries each free column. With one row, one
    // column and limit 0.7, no match costs 0.35 + 0.35 = 0.7, so a pair at 0.6 wins and one at 0.8
    // loses.
    double best = limit / 2 + brute_partial(c, rows, cols, limit, row + 1, used);
    for (std::size_t j = 0; j < cols; j++) {
        if (used[j]) continue;
        used[j] = true;
        best = std::min(best, c[row][j] + brute_partial(c, rows, cols, limit, row + 1, used));
        // Frees the column again for the next choice, so used leaves the call as it entered it.
        used[j] = false;
    }
    return best;
}

// Coarse costs are 0, 0.25, 0.5, 0.75 or 1: they are exact in binary and repeat often, which
// produces ties. Fine costs practically never tie, so their optimum is unique.
Matrix random_matrix(std::mt19937& rng, std::size_t rows, std::size_t cols, bool coarse)
{
    std::uniform_real_distribution<double> fine(0.0, 1.0);
    std::uniform_int_distribution<int> steps(0, 4);
    Matrix m(rows, std::vector<double>(cols));
    for (auto& r : m)
        for (auto& v : r) v = coarse ? steps(rng) * 0.25 : fine(rng);
    return m;
}

TEST(SquareSolver, MatchesBruteForceAndIsAPermutation)
{
    std::mt19937 rng(1234);
    for (std::size_t n = 1; n <= 7; n++) {
        for (bool coarse : {false, true}) {
            for (int trial = 0; trial < 40; trial++) {
                const Matrix c = random_matrix(rng, n, n, coarse);
                std::vector<double*> rows(n);
                // The solvers take pointers to mutable rows, so they get a copy while c stays
                // untouched for the brute force. rows points into copy, which must not be resized
                // while they run.
                Matrix copy = c;
                for (std::size_t i = 0; i < n; i++) rows[i] = copy[i].data();
                // -7 is no valid index, so an entry the first solver leaves unwritten fails the
                // range check.
                std::vector<int> x(n, -7), y(n, -7);
                // Both solvers run in turn on the same rows, so the first must leave the costs as
                // it found them, or the second would be judged against a different matrix.
                for (auto solve : {&byte_track::lapjv_internal, &::lapjv_internal}) {
                    ASSERT_EQ(solve(n, rows.data(), x.data(), y.data()), 0);
                    double total = 0;
                    std::vector<bool> seen(n, false);
                    for (std::size_t i = 0; i < n; i++) {
                        ASSERT_GE(x[i], 0);
                        ASSERT_LT(x[i], static_cast<int>(n));
                        ASSERT_FALSE(seen[x[i]]) << "column used twice";
                        seen[x[i]] = true;
                        // x maps rows to columns and y maps columns back to rows. With no column
                        // seen twice, this makes them inverse permutations.
                        ASSERT_EQ(y[x[i]], static_cast<int>(i));
                        total += c[i][x[i]];
                    }
                    // Totals are compared, not the assignments, since tied costs can have several
                    // optimal permutations.
                    EXPECT_NEAR(total, brute_square(c), 1e-9) << "n=" << n << " trial=" << trial;
                }
            }
        }
    }
}

TEST(SquareSolver, KnownFourByFourAndSingleCell)
{
    // The best choice is 0 + 5 + 0 + 0 = 5, from columns 3, 1, 2, 0. This permutation only swaps 0
    // and 3, so it is its own inverse and x equals y.
    Matrix c = {{7, 9, 1, 0}, {6, 5, 3, 9}, {4, 5, 0, 1}, {0, 0, 7, 8}};
    std::vector<double*> rows = {c[0].data(), c[1].data(), c[2].data(), c[3].data()};
    std::vector<int> x(4), y(4);
    ASSERT_EQ(byte_track::lapjv_internal(4, rows.data(), x.data(), y.data()), 0);
    EXPECT_EQ(x, (std::vector<int>{3, 1, 2, 0}));
    EXPECT_EQ(y, (std::vector<int>{3, 1, 2, 0}));

    Matrix one = {{42.0}};
    double* r1[] = {one[0].data()};
    int x1 = -1, y1 = -1;
    ASSERT_EQ(byte_track::lapjv_internal(1, r1, &x1, &y1), 0);
    EXPECT_EQ(x1, 0);
    EXPECT_EQ(y1, 0);
}

// Sizes for the rectangular front ends, empty sides included where the
// front end accepts them.
struct Shape {
    std::size_t rows, cols;
};
// Wide, tall and square shapes, kept small because brute_partial grows exponentially. Each has at
// least one row, which check_partial needs in order to read c[0].
const Shape kShapes[] = {{1, 1}, {1, 3}, {3, 1}, {2, 2}, {2, 4}, {4, 2}, {3, 3}, {4, 4}, {3, 5}, {5, 3}, {5, 5}};

// Checks first that both index vectors agree, with a negative entry meaning unmatched, then that
// their value equals the optimum of brute_partial. Both sides count alike: matched costs plus
// limit/2 per free row and column. A failed ASSERT returns from this helper only, and the calling
// test goes on.
template <typename RowSol>
void check_partial(const Matrix& c, const RowSol& rowsol, const std::vector<int>& colsol, double limit,
                   const char* what)
{
    const std::size_t rows = c.size(), cols = c[0].size();
    double total = 0;
    std::size_t matched = 0;
    for (std::size_t i = 0; i < rows; i++) {
        if (rowsol[i] < 0) {
            total += limit / 2;
            continue;
        }
        ASSERT_LT(rowsol[i], static_cast<int>(cols)) << what;
        ASSERT_EQ(colsol[rowsol[i]], static_cast<int>(i)) << what;
        // Such a pair never pays, since freeing both ends costs just limit/2 + limit/2. The slack
        // of 1e-6 allows for rounding.
        ASSERT_LE(c[i][rowsol[i]], limit + 1e-6) << what << ": a pair above the limit was matched";
        total += c[i][rowsol[i]];
        matched++;
    }
    std::size_t free_cols = 0;
    for (std::size_t j = 0; j < cols; j++) {
        if (colsol[j] < 0) {
            free_cols++;
        } else {
            // The way back: a column may not claim a row that points elsewhere or is unmatched.
            ASSERT_EQ(rowsol[colsol[j]], static_cast<int>(j)) << what;
        }
    }
    ASSERT_EQ(free_cols, cols - matched) << what;
    total += free_cols * limit / 2;
    std::vector<bool> used(cols, false);
    EXPECT_NEAR(total, brute_partial(c, rows, cols, limit, 0, used), 1e-5) << what;
}

TEST(RectangularSolver, BothFrontEndsMatchBruteForceWithLimits)
{
    std::mt19937 rng(99);
    // One tracker serves all cases, so an answer must not depend on earlier calls.
    byte_track::BYTETracker tracker;
    for (const Shape& s : kShapes) {
        for (double limit : {0.3, 0.5, 0.7, 0.8}) {
            for (bool coarse : {false, true}) {
                for (int trial = 0; trial < 15; trial++) {
                    // Costs drawn in [0, 1], so many lie above the limit.
                    Matrix c = random_matrix(rng, s.rows, s.cols, coarse);
                    // The front ends take float costs. Rounding c first gives the brute force the
                    // very same values, so a difference in the totals comes from the solver and
                    // not from the input.
                    for (auto& r : c)
                        for (auto& v : r) v = static_cast<float>(v);

                    std::vector<std::vector<float>> cf(s.rows, std::vector<float>(s.cols));
                    CostMatrix ce(s.rows, s.cols);
                    for (std::size_t i = 0; i < s.rows; i++)
                        for (std::size_t j = 0; j < s.cols; j++) cf[i][j] = ce(i, j) = static_cast<float>(c[i][j]);

                    std::vector<int> rowsol, colsol;
                    tracker.execLapjv(cf, rowsol, colsol, true, static_cast<float>(limit), true);
                    check_partial(c, rowsol, colsol, static_cast<float>(limit), "execLapjv");

                    std::vector<int> r2, c2;
                    lapjv(ce, r2, c2, true, static_cast<float>(limit), true);
                    check_partial(c, r2, c2, static_cast<float>(limit), "lapjv");

                    const AssociationData a = linear_assignment(ce, static_cast<float>(limit));
                    // linear_assignment returns pairs instead of index vectors. They are rebuilt
                    // here, with -1 for unmatched, so that the same check applies.
                    std::vector<int> r3(s.rows, -1), c3(s.cols, -1);
                    for (const auto& [i, j] : a.matches) {
                        r3[i] = j;
                        c3[j] = i;
                    }
                    check_partial(c, r3, c3, static_cast<float>(limit), "linear_assignment");
                    // The unmatched indices come in ascending order, and below, matches plus
                    // unmatched must add up to the size of each side.
                    EXPECT_TRUE(std::is_sorted(a.unmatched_track_indices.begin(), a.unmatched_track_indices.end()));
                    EXPECT_TRUE(std::is_sorted(a.unmatched_det_indices.begin(), a.unmatched_det_indices.end()));
                    EXPECT_EQ(a.matches.size() + a.unmatched_track_indices.size(), s.rows);
                    EXPECT_EQ(a.matches.size() + a.unmatched_det_indices.size(), s.cols);
                }
            }
        }
    }
}

TEST(RectangularSolver, LimitRules)
{
    struct Case {
        const char* name;
        std::vector<std::vector<float>> cost;
        float limit;
        std::vector<int> rowsol;
    };
    // At exactly the limit, pairing costs 0.8 and not pairing 0.4 + 0.4 = 0.8; the tie must go to
    // the real pair. With two tracks for one column, taking the second gives 0.1 + 0.35 = 0.45 and
    // the first 0.2 + 0.35 = 0.55, so the first stays free.
    const Case cases[] = {
        {"below the limit", {{0.3f}}, 0.5f, {0}},
        {"above the limit", {{0.6f}}, 0.5f, {-1}},
        {"exactly the limit keeps the real pair", {{0.8f}}, 0.8f, {0}},
        {"cheaper of two tracks", {{0.2f}, {0.1f}}, 0.7f, {-1, 0}},
        {"all above", {{0.9f, 0.95f}, {0.99f, 1.0f}}, 0.7f, {-1, -1}},
    };
    byte_track::BYTETracker tracker;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> rowsol, colsol;
        tracker.execLapjv(c.cost, rowsol, colsol, true, c.limit, true);
        EXPECT_EQ(rowsol, c.rowsol);

        CostMatrix ce(c.cost.size(), c.cost[0].size());
        for (std::size_t i = 0; i < c.cost.size(); i++)
            for (std::size_t j = 0; j < c.cost[0].size(); j++) ce(i, j) = c.cost[i][j];
        std::vector<int> r2, c2;
        lapjv(ce, r2, c2, true, c.limit, true);
        EXPECT_EQ(r2, c.rowsol);
    }
}

TEST(RectangularSolver, TotalCountsOnlyAssignedRealRows)
{
    CostMatrix c(2, 1);
    c << 0.2f, 0.1f;
    std::vector<int> r, col;
    const double total = lapjv(c, r, col, true, 0.7f, true);
    // Row 1 takes the column and row 0 stays free. The result is the matched 0.1 alone, not 0.1 +
    // 0.35: the limit/2 shares steer the solution but are not reported. The tolerance covers 0.1f
    // not being exactly 0.1.
    EXPECT_NEAR(total, 0.1, 1e-6);
    // With the last argument false the cost is not returned, and the result is exactly 0.
    EXPECT_EQ(lapjv(c, r, col, true, 0.7f, false), 0.0);
}

TEST(RectangularSolver, EmptyMatricesAnsweredWithoutSolving)
{
    // With no rows there is nothing to pair, yet each column must still be listed as unmatched;
    // the mirrored case follows.
    CostMatrix none(0, 3);
    const AssociationData a = linear_assignment(none, 0.5f);
    EXPECT_TRUE(a.matches.empty());
    EXPECT_TRUE(a.unmatched_track_indices.empty());
    EXPECT_EQ(a.unmatched_det_indices, (std::vector<int>{0, 1, 2}));

    CostMatrix rows_only(3, 0);
    const AssociationData b = linear_assignment(rows_only, 0.5f);
    EXPECT_EQ(b.unmatched_track_indices, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(b.unmatched_det_indices.empty());

    byte_track::BYTETracker tracker;
    std::vector<std::vector<int>> matches;
    std::vector<int> ua, ub;
    // An empty vector of vectors cannot carry a 2 x 3 shape, so the sizes are passed separately
    // and the unmatched lists are built from them.
    tracker.linearAssignment({}, 2, 3, 0.8f, matches, ua, ub);
    EXPECT_TRUE(matches.empty());
    EXPECT_EQ(ua, (std::vector<int>{0, 1}));
    EXPECT_EQ(ub, (std::vector<int>{0, 1, 2}));
}

TEST(RectangularSolver, NonSquareWithoutExtensionIsRefused)
{
    byte_track::BYTETracker tracker;
    std::vector<int> r, c;
    // With extension off and a limit too large to matter, a 1 x 2 matrix cannot be solved. The two
    // front ends throw different types: std::invalid_argument is a std::logic_error, so a handler
    // for std::runtime_error does not catch it.
    EXPECT_THROW(tracker.execLapjv({{0.1f, 0.2f}}, r, c, false, std::numeric_limits<float>::max(), true),
                 std::runtime_error);
    CostMatrix m(1, 2);
    m << 0.1f, 0.2f;
    EXPECT_THROW(lapjv(m, r, c, false, 9.3e18f, true), std::invalid_argument);
}

TEST(RectangularSolver, SquareWithoutLimitSolvesPlainProblem)
{
    CostMatrix m(2, 2);
    // The crossed pairs cost 1 + 1 = 2 against 5 + 5 = 10. Small integers are exact in floating
    // point, so the total can be compared without slack.
    m << 5, 1, 1, 5;
    std::vector<int> r, c;
    const double total = lapjv(m, r, c, false, 9.3e18f, true);
    EXPECT_EQ(r, (std::vector<int>{1, 0}));
    EXPECT_EQ(c, (std::vector<int>{1, 0}));
    EXPECT_DOUBLE_EQ(total, 2.0);
}

// The front ends solve the limited problem one connected part at a time; the
// answer must be the one the whole square problem (cost | fill ; fill | 0)
// gives: the same pairs where the optimum is unique (fine costs), the same
// total where ties allow several (coarse costs). Sparse costs as boxes give
// them: most pairs cost 1 (no overlap), a few below the limit, in chains that
// join several rows and columns.
TEST(RectangularSolver, PartByPartEqualsWholeSquareOnSparseCosts)
{
    std::mt19937 rng(2024);
    byte_track::BYTETracker tracker;
    // Far too large for brute force. The reference is the square solver, which the SquareSolver
    // tests check by themselves.
    const Shape shapes[] = {{40, 50}, {50, 40}, {60, 60}, {1, 30}, {30, 1}};
    for (const Shape& s : shapes) {
        for (bool coarse : {false, true}) {
            for (int trial = 0; trial < 10; trial++) {
                const float limit = 0.8f;
                std::uniform_real_distribution<double> pos(0.0, 100.0);
                std::uniform_real_distribution<double> fine(0.0, 1.0);
                std::uniform_int_distribution<int> steps(0, 4);
                // Rows and columns are points on a line from 0 to 100. Only those less than 4
                // apart get a drawn cost; the others keep 1, above the limit of 0.8. With 50
                // columns a row has about 50 * 8 / 100 = 4 neighbours, and shared neighbours link
                // rows into chains.
                std::vector<double> rx(s.rows), cx(s.cols);
                for (auto& v : rx) v = pos(rng);
                for (auto& v : cx) v = pos(rng);
                Matrix c(s.rows, std::vector<double>(s.cols, 1.0));
                for (std::size_t i = 0; i < s.rows; i++)
                    for (std::size_t j = 0; j < s.cols; j++)
                        if (std::abs(rx[i] - cx[j]) < 4.0)
                            c[i][j] = static_cast<float>(coarse ? steps(rng) * 0.25 : fine(rng));

                // The whole square problem, solved directly.
                const std::size_t n = s.rows + s.cols;
                // Halving a float is exact, so fill + fill is precisely the limit.
                const double fill = limit / 2.0f;
                // For 40 x 50 this is 90 x 90: real costs at the top left, fill to their right and
                // below, and zeros in the last 50 x 40 corner. Each real pair lets one extra row
                // and one extra column meet at 0, so a pair costs c against fill + fill for
                // leaving both ends free.
                Matrix sq(n, std::vector<double>(n, 0.0));
                for (std::size_t i = 0; i < n; i++) {
                    for (std::size_t j = 0; j < n; j++) {
                        if (i < s.rows && j < s.cols) {
                            sq[i][j] = c[i][j];
                        } else if (i < s.rows || j < s.cols) {
                            sq[i][j] = fill;
                        }
                    }
                }
                std::vector<double*> rows(n);
                for (std::size_t i = 0; i < n; i++) rows[i] = sq[i].data();
                std::vector<int> x(n), y(n);
                ASSERT_EQ(byte_track::lapjv_internal(n, rows.data(), x.data(), y.data()), 0);
                std::vector<int> want(s.rows);
                double want_total = 0;
                for (std::size_t i = 0; i < s.rows; i++) {
                    // Columns from s.cols on are padding. Whichever of them a row gets, the row is
                    // unmatched.
                    want[i] = x[i] < static_cast<int>(s.cols) ? x[i] : -1;
                    // Counts by rows only. A matched row adds its cost less the fill its column no
                    // longer pays: 0.3 - 0.4 = -0.1; an unmatched row adds 0.4. This differs from
                    // the full square total by the constant s.cols * fill, so comparing these sums
                    // compares the optima.
                    want_total += want[i] < 0 ? fill : c[i][want[i]] - fill;
                }

                std::vector<std::vector<float>> cf(s.rows, std::vector<float>(s.cols));
                CostMatrix ce(s.rows, s.cols);
                for (std::size_t i = 0; i < s.rows; i++)
                    for (std::size_t j = 0; j < s.cols; j++) cf[i][j] = ce(i, j) = static_cast<float>(c[i][j]);
                std::vector<int> r1, c1, r2, c2;
                tracker.execLapjv(cf, r1, c1, true, limit, true);
                lapjv(ce, r2, c2, true, limit, true);
                for (const auto* got : {&r1, &r2}) {
                    double total = 0;
                    for (std::size_t i = 0; i < s.rows; i++)
                        total += (*got)[i] < 0 ? fill : c[i][(*got)[i]] - fill;
                    // The tolerance can be this tight because c already holds float values and
                    // both totals use the same fill.
                    EXPECT_NEAR(total, want_total, 1e-9) << s.rows << "x" << s.cols << " trial " << trial;
                    if (!coarse) {
                        EXPECT_EQ(*got, want) << s.rows << "x" << s.cols << " trial " << trial;
                    }
                }
                // Checks both directions, so that neither vector holds a match the other does not
                // know of.
                for (const auto& [rs, cs] : {std::pair{&r1, &c1}, std::pair{&r2, &c2}}) {
                    for (std::size_t i = 0; i < s.rows; i++) {
                        if ((*rs)[i] >= 0) {
                            EXPECT_EQ((*cs)[(*rs)[i]], static_cast<int>(i));
                        }
                    }
                    for (std::size_t j = 0; j < s.cols; j++) {
                        if ((*cs)[j] >= 0) {
                            EXPECT_EQ((*rs)[(*cs)[j]], static_cast<int>(j));
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
