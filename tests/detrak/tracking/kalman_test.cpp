// The three Kalman filters against hand-computed values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "acc_kalman/KalmanFilter.h"
#include "botsort/KalmanFilter.h"
#include "byte_track/KalmanFilter.h"
#include "llt_solve4.h"

namespace {

// ByteTrack filter, box (centre 100, 50, aspect 0.5, height 40), weights 1/20
// and 1/160: position deviation 2*0.05*40 = 4, velocity 10*40/160 = 2.5.
TEST(ByteKalman, InitiatePredictUpdateByHand)
{
    const byte_track::KalmanFilter kf(1.0f / 20, 1.0f / 160);
    byte_track::StateMean mean;
    byte_track::StateCov cov;
    kf.initiate(mean, cov, byte_track::DetectBox(100, 50, 0.5f, 40));
    EXPECT_EQ(mean, (byte_track::StateMean() << 100, 50, 0.5f, 40, 0, 0, 0, 0).finished());
    // Squares of the deviations: 4^2 = 16 and 2.5^2 = 6.25, while the aspect has 0.01^2 for its
    // value and 0.00001^2 for its velocity.
    const float diag[8] = {16, 16, 1e-4f, 16, 6.25f, 6.25f, 1e-10f, 6.25f};
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) EXPECT_FLOAT_EQ(cov(i, j), i == j ? diag[i] : 0.0f) << i << "," << j;

    // Predict: position variance 16 + 6.25 + (0.05*40)^2 = 26.25, cross 6.25,
    // velocity 6.25 + (40/160)^2 = 6.3125.
    kf.predict(mean, cov);
    EXPECT_FLOAT_EQ(cov(0, 0), 26.25f);
    // One step adds velocity to position, so the velocity variance also becomes their covariance.
    // Without this term the update below could not correct a velocity that is never measured.
    EXPECT_FLOAT_EQ(cov(0, 4), 6.25f);
    EXPECT_FLOAT_EQ(cov(4, 0), 6.25f);
    EXPECT_FLOAT_EQ(cov(4, 4), 6.3125f);
    EXPECT_FLOAT_EQ(mean[0], 100.0f);

    byte_track::StateHMean pm;
    byte_track::StateHCov ps;
    // Projection keeps the four measured components and adds the measurement noise, 26.25 + 4 =
    // 30.25, which is the divisor in the update's gain.
    kf.project(pm, ps, mean, cov);
    EXPECT_FLOAT_EQ(ps(0, 0), 30.25f);  // + (0.05*40)^2
    // The aspect variance has grown by prediction from 1e-4 to about 2e-4; its measurement noise
    // adds 0.1^2 = 0.01.
    EXPECT_NEAR(ps(2, 2), 2e-4f + 0.01f, 1e-7);

    // Update with centre x moved by 10: gain 26.25/30.25 on x, 6.25/30.25 on vx.
    kf.update(mean, cov, byte_track::DetectBox(110, 50, 0.5f, 40));
    // x becomes about 108.68 and vx about 2.07, both driven by the same innovation of 10.
    EXPECT_NEAR(mean[0], 100 + 10 * 26.25 / 30.25, 1e-3);
    EXPECT_NEAR(mean[4], 10 * 6.25 / 30.25, 1e-4);
    EXPECT_NEAR(mean[1], 50, 1e-4);
    // The remaining variance is (1 - 26.25 / 30.25) * 26.25, or about 3.47.
    EXPECT_NEAR(cov(0, 0), 26.25 * 4 / 30.25, 1e-4);
    EXPECT_NEAR(cov(4, 4), 6.3125 - 6.25 * 6.25 / 30.25, 1e-4);

    // Constant velocity: the next prediction moves x by vx.
    const float x = mean[0], vx = mean[4];
    // The values were copied first because predict overwrites mean in place; x should go from
    // about 108.68 to 110.74.
    kf.predict(mean, cov);
    EXPECT_NEAR(mean[0], x + vx, 1e-4);
}

TEST(BotKalman, InitAndPredictByHand)
{
    // The argument is the time step, so velocities here are per second at 30 frames per second.
    const bot_kalman::KalmanFilter kf(1.0 / 30);
    const auto [mean, cov] = kf.init(bot_kalman::MeasVec(100, 50, 20, 40));
    EXPECT_EQ(mean, (bot_kalman::StateVec() << 100, 50, 20, 40, 0, 0, 0, 0).finished());
    // This state holds width where the ByteTrack filter holds aspect. Noise on x and width follows
    // the width, (2 * 0.05 * 20)^2 = 4 and (20 / 16)^2 = 1.5625; noise on y and height follows the
    // height.
    const float diag[8] = {4, 16, 4, 16, 1.5625f, 6.25f, 1.5625f, 6.25f};
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) EXPECT_FLOAT_EQ(cov(i, j), i == j ? diag[i] : 0.0f);

    bot_kalman::StateVec m;
    // A velocity of 30 over a step of 1/30 moves x by exactly one, which a filter ignoring its
    // time step would miss.
    m << 100, 50, 20, 40, 30, 0, 0, 0;
    bot_kalman::StateMat c = cov;
    kf.predict(m, c);
    EXPECT_FLOAT_EQ(m(0), 101.0f);
    EXPECT_FLOAT_EQ(m(1), 50.0f);
    EXPECT_FLOAT_EQ(m(2), 20.0f);
    EXPECT_FLOAT_EQ(m(3), 40.0f);
    EXPECT_FLOAT_EQ(m(4), 30.0f);
    // 4 + 1.5625 / 900 + (0.05 * 20)^2
    EXPECT_NEAR(c(0, 0), 4 + 1.5625 / 900 + 1, 1e-5);
    // The covariance between position and velocity carries one factor of the step, the position
    // variance above two.
    EXPECT_NEAR(c(0, 4), 1.5625 / 30, 1e-6);
}

TEST(BotKalman, UpdateAndGatingByHand)
{
    const bot_kalman::KalmanFilter kf(1.0);
    const auto [mean, cov] = kf.init(bot_kalman::MeasVec(100, 50, 20, 40));
    // S(x) = 4 + (0.05*20)^2 = 5, gain 0.8.
    const auto [m2, c2] = kf.update(mean, cov, bot_kalman::MeasVec(106, 50, 20, 40));
    // 100 + 0.8 * 6 = 104.8.
    EXPECT_NEAR(m2(0), 104.8, 1e-4);
    // Straight after init, position and velocity are uncorrelated, so a position error cannot
    // change the velocity until a predict has linked them.
    EXPECT_NEAR(m2(4), 0.0, 1e-6);
    EXPECT_NEAR(c2(0, 0), 0.8, 1e-5);

    const std::vector<bot_kalman::MeasVec> ms = {
        {100, 50, 20, 40}, {105, 50, 20, 40}, {100, 60, 20, 40}, {100, 50, 25, 40}};
    // Each measurement gets one column holding its squared distance, scaled by the innovation
    // covariance.
    const auto d = kf.gating_distance(mean, cov, ms, false);
    ASSERT_EQ(d.cols(), 4);
    EXPECT_FLOAT_EQ(d(0), 0.0f);
    EXPECT_NEAR(d(1), 25.0 / 5.0, 1e-4);        // 5^2 / S(x)
    EXPECT_NEAR(d(2), 100.0 / (16 + 4), 1e-4);  // S(y) = 16 + (0.05*40)^2
    EXPECT_NEAR(d(3), 25.0 / 5.0, 1e-4);

    // With the last argument true only the centre is compared, so the fourth box, which differs in
    // width alone, falls from 5 to 0.
    const auto pos = kf.gating_distance(mean, cov, ms, true);
    EXPECT_NEAR(pos(1), 5.0, 1e-4);
    EXPECT_NEAR(pos(3), 0.0, 1e-6);  // width is not compared

    EXPECT_EQ(kf.gating_distance(mean, cov, {}, false).cols(), 0);
}

TEST(BotKalman, DegenerateBoxGatesOutAndKeepsState)
{
    const bot_kalman::KalmanFilter kf(1.0);
    // Every deviation scales with width or height, so a box of size 0 has an all-zero covariance
    // that cannot be inverted. The distance must then be infinite, which no finite gate accepts.
    const auto [mean, cov] = kf.init(bot_kalman::MeasVec(10, 10, 0, 0));
    const auto d = kf.gating_distance(mean, cov, {bot_kalman::MeasVec(10, 10, 0, 0)}, false);
    EXPECT_TRUE(std::isinf(d(0)));
    // The measurement is one pixel off in x, so an unchanged mean shows that the correction was
    // skipped and not merely zero.
    const auto [m2, c2] = kf.update(mean, cov, bot_kalman::MeasVec(11, 10, 0, 0));
    EXPECT_EQ(m2, mean);
    EXPECT_TRUE(m2.allFinite());
}

TEST(AccKalman, MatricesForUnitStep)
{
    const acc_kalman::KalmanFilter kf(1.0);
    const auto& f = kf.motion_matrix();
    // Velocity is damped: a unit step leaves sqrt(0.5), about 0.71, of it.
    EXPECT_NEAR(f(4, 4), std::sqrt(0.5), 1e-6);
    // Position takes 0.6 of its own velocity and 0.4 of the size velocity on the same axis, and
    // size takes 0.4 of the position's. The x axis pairs with width and y with height; the two
    // axes do not mix.
    EXPECT_FLOAT_EQ(f(0, 4), 0.6f);
    EXPECT_FLOAT_EQ(f(0, 6), 0.4f);
    EXPECT_FLOAT_EQ(f(2, 4), 0.4f);
    EXPECT_FLOAT_EQ(f(1, 7), 0.4f);
    EXPECT_FLOAT_EQ(f(3, 5), 0.4f);
    EXPECT_FLOAT_EQ(f(0, 5), 0.0f);
    // This base is symmetric and is multiplied by a squared sigma in predict, as the last checks
    // of the next test show.
    const auto& q = kf.process_noise_base();
    EXPECT_FLOAT_EQ(q(0, 0), 1.25f);
    EXPECT_FLOAT_EQ(q(0, 4), 0.5f);
    EXPECT_FLOAT_EQ(q(4, 0), 0.5f);
    EXPECT_FLOAT_EQ(q(4, 4), 1.0f);
    EXPECT_FLOAT_EQ(q(0, 1), 0.0f);
}

TEST(AccKalman, InitProjectPredictByHand)
{
    const acc_kalman::KalmanFilter kf(1.0);
    {
        const auto [mean, cov] = kf.init(acc_kalman::MeasVec(0, 0, 4, 4));
        // Half the size would be a deviation of 2, so the floor of 4 applies and gives 4^2 = 16.
        for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(cov(i, i), 16.0f);    // floor 4
        for (int i = 4; i < 8; i++) EXPECT_FLOAT_EQ(cov(i, i), 36.0f);    // 1.5 * 4
    }
    {
        const auto [mean, cov] = kf.init(acc_kalman::MeasVec(0, 0, 20, 40));
        EXPECT_FLOAT_EQ(cov(0, 0), 100.0f);   // (0.5 * 20)^2
        EXPECT_FLOAT_EQ(cov(1, 1), 400.0f);   // (0.5 * 40)^2
        EXPECT_FLOAT_EQ(cov(4, 4), 900.0f);   // (1.5 * 20)^2
        EXPECT_FLOAT_EQ(cov(7, 7), 3600.0f);  // (1.5 * 40)^2
    }

    acc_kalman::StateVec mean;
    mean << 10, 20, 30, 40, 0, 0, 0, 0;
    const acc_kalman::StateMat zero = acc_kalman::StateMat::Zero();
    // With a zero state covariance, the projected covariance is the measurement noise alone.
    const auto [pm, ps] = kf.project(mean, zero, false);
    EXPECT_FLOAT_EQ(ps(0, 0), 16.0f);  // max(3, 4)^2
    EXPECT_FLOAT_EQ(ps(1, 1), 16.0f);  // max(4, 4)^2
    const auto [pm2, ps2] = kf.project(mean, zero, true);
    // The flag selects larger noise: 0.14 * 30 = 4.2 is raised to the floor of 5, while 0.14 * 40
    // = 5.6 stays above it.
    EXPECT_FLOAT_EQ(ps2(0, 0), 25.0f);               // max(4.2, 5)^2
    EXPECT_NEAR(ps2(1, 1), 5.6f * 5.6f, 1e-4);      // max(5.6, 5)^2
    EXPECT_EQ(pm, (acc_kalman::MeasVec(10, 20, 30, 40)));

    acc_kalman::StateVec m;
    // Four different velocities make a wrong pairing visible: x gets 0.6 + 1.2 = 1.8 and width 10
    // + 1.8 + 0.4 = 12.2. The zero covariance leaves only process noise in c.
    m << 0, 0, 10, 10, 1, 2, 3, 4;
    acc_kalman::StateMat c = zero;
    kf.predict(m, c);
    EXPECT_NEAR(m(0), 0.6 * 1 + 0.4 * 3, 1e-5);
    EXPECT_NEAR(m(2), 10 + 0.6 * 3 + 0.4 * 1, 1e-5);
    EXPECT_NEAR(m(1), 0.6 * 2 + 0.4 * 4, 1e-5);
    EXPECT_NEAR(m(3), 10 + 0.6 * 4 + 0.4 * 2, 1e-5);
    EXPECT_NEAR(m(4), std::sqrt(0.5), 1e-5);
    // Sigma is 603, from the size 10 before the step and not the 12.2 or 13.2 after it. The
    // variance is then 603^2 * 1.25 = 454511.25, so a tolerance of 1.0 is tight at this scale.
    const double sigma = 50.25 * 10 + 100.5;
    EXPECT_NEAR(c(0, 0), sigma * sigma * 1.25, 1.0);
    EXPECT_NEAR(c(0, 4), sigma * sigma * 0.5, 1.0);
}

TEST(AccKalman, UpdateMovesTowardMeasurementAndGates)
{
    const acc_kalman::KalmanFilter kf(1.0);
    const auto [mean, cov] = kf.init(acc_kalman::MeasVec(100, 100, 20, 20));
    // Position variance 100 against measurement noise max(2, 4)^2 = 16.
    const auto [m2, c2] = kf.update(mean, cov, acc_kalman::MeasVec(116, 100, 20, 20));
    // The innovation variance is 100 + 16 = 116, which moves x to about 113.79.
    EXPECT_NEAR(m2(0), 100 + 16 * 100.0 / 116.0, 1e-3);
    EXPECT_NEAR(c2(0, 0), 100 - 100.0 * 100.0 / 116.0, 1e-3);

    const auto d = kf.gating_distance(mean, cov, {acc_kalman::MeasVec(100, 100, 20, 20), acc_kalman::MeasVec(116, 100, 20, 20)});
    EXPECT_FLOAT_EQ(d(0), 0.0f);
    // The squared offset 16^2 = 256 is divided by the same 116 that the update uses.
    EXPECT_NEAR(d(1), 256.0 / 116.0, 1e-4);
    EXPECT_EQ(kf.gating_distance(mean, cov, {}).cols(), 0);
}

// The filters' own gain solve must give the library solve's floats bit for
// bit, or tracks would drift from what they were: innovation covariances of
// boxes from tiny to huge, nearly singular ones, and gains of any sign.
TEST(KalmanGainSolve, BitForBitTheLibrarySolve)
{
    // A fixed seed makes each run draw the same matrices, so a reported round can be reproduced.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> U(-1, 1);
    std::uniform_real_distribution<float> scale_exp(-4, 6);
    int compared = 0;
    for (int round = 0; round < 20000; round++) {
        Eigen::Matrix<float, 4, 4> m;
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) m(i, j) = U(rng);
        const float scale = std::pow(10.0f, scale_exp(rng));
        // A matrix times its transpose is symmetric with no negative eigenvalues, as a covariance
        // must be, but it may be nearly singular. Every third round gets a small diagonal to move
        // it away from that.
        Eigen::Matrix<float, 4, 4> s = scale * (m * m.transpose());
        if (round % 3 == 0) s += scale * 1e-3f * Eigen::Matrix<float, 4, 4>::Identity();
        // Shrinking one diagonal entry alone can leave the matrix no longer positive definite; the
        // factorization then fails and the round is skipped.
        if (round % 7 == 0) s(2, 2) = 1e-6f * scale;  // the aspect's small variance
        Eigen::Matrix<float, 4, 8> b;
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 8; j++) b(i, j) = U(rng) * scale;
        const Eigen::LLT<Eigen::Matrix<float, 4, 4>> llt(s);
        if (llt.info() != Eigen::Success) continue;
        const Eigen::Matrix<float, 4, 8> want = llt.solve(b);
        // Both solves start from the same factorization, so a difference can come only from the
        // substitution steps.
        const Eigen::Matrix<float, 4, 8> got = detrak_kalman::llt_solve4x8(llt, b);
        // Comparing bytes is stricter than comparing floats: 0 and -0 would differ here. The 32
        // floats are the 4 by 8 result.
        ASSERT_EQ(std::memcmp(want.data(), got.data(), sizeof(float) * 32), 0)
            << "round " << round << "\nwant\n" << want << "\ngot\n" << got;
        compared++;
    }
    // Skipped rounds compare nothing, so this keeps the test from passing after most
    // factorizations have failed.
    EXPECT_GT(compared, 10000);
}

}  // namespace
