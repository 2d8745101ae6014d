// INI loaders of the tracker parameter records.
#include <gtest/gtest.h>

#include "botsort/GMC_Params.h"
#include "botsort/TrackerParams.h"
#include "unit_test_support.h"

namespace {

// Compares each listed field with a default-constructed record, so callers need not repeat the
// values. Exact EXPECT_EQ on floats fits: a field the loader leaves alone is bit-identical to its
// default. A field added to the record needs a line here too.
void expect_default(const TrackerParams& p)
{
    const TrackerParams d;
    EXPECT_EQ(p.enable_reid, d.enable_reid);
    EXPECT_EQ(p.track_high_thresh, d.track_high_thresh);
    EXPECT_EQ(p.track_low_thresh, d.track_low_thresh);
    EXPECT_EQ(p.new_track_thresh, d.new_track_thresh);
    EXPECT_EQ(p.track_buffer, d.track_buffer);
    EXPECT_EQ(p.match_thresh, d.match_thresh);
    EXPECT_EQ(p.proximity_thresh, d.proximity_thresh);
    EXPECT_EQ(p.appearance_thresh, d.appearance_thresh);
    EXPECT_EQ(p.frame_rate, d.frame_rate);
    EXPECT_EQ(p.lambda, d.lambda);
    EXPECT_EQ(p.display_after_lost, d.display_after_lost);
}

TEST(TrackerParamFiles, DefaultsOfTheRecords)
{
    // The literals pin the defaults themselves. expect_default compares two records built from the
    // same defaults, so it would still pass if one of them changed.
    const TrackerParams p;
    EXPECT_TRUE(p.enable_reid);
    EXPECT_FLOAT_EQ(p.track_high_thresh, 0.6f);
    EXPECT_FLOAT_EQ(p.track_low_thresh, 0.1f);
    EXPECT_FLOAT_EQ(p.new_track_thresh, 0.7f);
    EXPECT_EQ(p.track_buffer, 1100);
    EXPECT_FLOAT_EQ(p.match_thresh, 0.7f);
    EXPECT_FLOAT_EQ(p.proximity_thresh, 0.5f);
    EXPECT_FLOAT_EQ(p.appearance_thresh, 0.25f);
    EXPECT_EQ(p.frame_rate, 30);
    EXPECT_FLOAT_EQ(p.lambda, 1.0f);
    EXPECT_EQ(p.display_after_lost, 2);
    EXPECT_EQ(ReIDParams{}.distance_metric, "euclidean");
}

TEST(TrackerParamFiles, EmptyFileAndOtherSectionsGiveDefaults)
{
    unit_test::TempRoot root;
    root.write("/empty.ini", "");
    expect_default(TrackerParams::load_config(root.at("/empty.ini")));
    // track_buffer is a real tracker key placed under another record's section. A loader that
    // ignored section names would return 5 here instead of 1100.
    root.write("/other.ini", "[ReID]\ntrack_buffer = 5\n");
    expect_default(TrackerParams::load_config(root.at("/other.ini")));
    EXPECT_EQ(ReIDParams::load_config(root.at("/empty.ini")).distance_metric, "euclidean");
}

TEST(TrackerParamFiles, ValuesAndTheirConversions)
{
    unit_test::TempRoot root;
    // Apart from match_thresh, whose text is no number, each value differs from its default, so a
    // passing check proves that the key was read. The lower-case section and upper-case
    // ENABLE_REID also show that names match regardless of case; /b.ini below spells the same
    // section differently.
    root.write("/t.ini",
               "; tracker\n"
               "[botsort]\n"
               "ENABLE_REID = no\n"
               "track_high_thresh = 0.55\n"
               "track_low_thresh = .2\n"
               "new_track_thresh = 0.8x\n"
               "track_buffer = 0x10\n"
               "match_thresh = abc\n"
               "proximity_thresh = 0.4\n"
               "display_after_lost = -1\n"
               "appearance_thresh = 0.3\n"
               "frame_rate = 010\n"
               "lambda = 0.98\n");
    const TrackerParams p = TrackerParams::load_config(root.at("/t.ini"));
    EXPECT_FALSE(p.enable_reid);
    EXPECT_FLOAT_EQ(p.track_high_thresh, 0.55f);
    EXPECT_FLOAT_EQ(p.track_low_thresh, 0.2f);
    EXPECT_FLOAT_EQ(p.new_track_thresh, 0.8f) << "trailing text ignored";
    // The 0x prefix selects base 16, so 0x10 is 1 * 16 + 0 = 16. A purely decimal reader would
    // stop at the x and give 0.
    EXPECT_EQ(p.track_buffer, 16) << "hexadecimal";
    EXPECT_FLOAT_EQ(p.match_thresh, 0.7f) << "no number keeps the default";
    EXPECT_FLOAT_EQ(p.proximity_thresh, 0.4f);
    // Negative values come through unclamped.
    EXPECT_EQ(p.display_after_lost, -1);
    EXPECT_FLOAT_EQ(p.appearance_thresh, 0.3f);
    // A leading zero selects base 8: 010 is 1 * 8 + 0 = 8, so padding a number with zeros in a
    // parameter file changes its value.
    EXPECT_EQ(p.frame_rate, 8) << "octal";
    EXPECT_FLOAT_EQ(p.lambda, 0.98f);

    // Integers and booleans follow the same rule as match_thresh above: text that cannot be
    // converted leaves the default in place.
    root.write("/b.ini", "[BoTSORT]\ntrack_buffer = abc\nenable_reid = maybe\n");
    const TrackerParams q = TrackerParams::load_config(root.at("/b.ini"));
    EXPECT_EQ(q.track_buffer, 1100);
    EXPECT_TRUE(q.enable_reid) << "an unknown boolean keeps the default";

    root.write("/r.ini", "[ReID]\ndistance_metric = cosine\n");
    EXPECT_EQ(ReIDParams::load_config(root.at("/r.ini")).distance_metric, "cosine");
}

TEST(TrackerParamFiles, SyntaxErrorKeepsWhatWasParsed)
{
    unit_test::TempRoot root;
    // The third line is neither a section nor a key with a value. Loading must not throw, and
    // track_buffer, read before that line, must survive. The frame_rate after it is not checked,
    // so this test does not settle whether parsing goes on.
    root.write("/s.ini", "[BoTSORT]\ntrack_buffer = 40\nthis line is broken\nframe_rate = 25\n");
    const TrackerParams p = TrackerParams::load_config(root.at("/s.ini"));
    EXPECT_EQ(p.track_buffer, 40);
}

TEST(TrackerParamFiles, MissingFileIsReportedToTheCaller)
{
    unit_test::TempRoot root;
    // A missing file throws, while an empty one quietly gives defaults, so a mistyped path cannot
    // pass for a default configuration.
    EXPECT_THROW(TrackerParams::load_config(root.at("/missing.ini")), std::runtime_error);
    EXPECT_THROW(ReIDParams::load_config(root.at("/missing.ini")), std::runtime_error);
    EXPECT_THROW(GMC_Params::load_config(ORB, root.at("/missing.ini")), std::runtime_error);
}

TEST(GmcParamFiles, MethodRecords)
{
    unit_test::TempRoot root;
    // One file serves several methods, and each load reads the section of the method it is given.
    // downscale is 3 in one section and 4 in another, so reading the wrong section shows.
    root.write("/g.ini",
               "[orb]\ndownscale = 3\nransac_max_iters = 7\n"
               "[ecc]\nmax_iterations = 9\ntermination_eps = 1e-4\n"
               "[sparseOptFlow]\nuse_harris_detector = true\nmax_corners = 50\nk = 0.06\n"
               "[OptFlowModified]\ndownscale = 4\n");
    {
        const auto g = GMC_Params::load_config(ORB, root.at("/g.ini"));
        // ASSERT ends the test here on a wrong alternative, before std::get would throw
        // std::bad_variant_access.
        ASSERT_TRUE(std::holds_alternative<OrbParams>(g.method_params));
        const auto& o = std::get<OrbParams>(g.method_params);
        EXPECT_FLOAT_EQ(o.downscale, 3.0f);
        EXPECT_EQ(o.ransac_max_iters, 7);
        EXPECT_FLOAT_EQ(o.inlier_ratio, 0.5f);
    }
    {
        const auto g = GMC_Params::load_config(ECC, root.at("/g.ini"));
        const auto& e = std::get<EccParams>(g.method_params);
        EXPECT_EQ(e.max_iterations, 9);
        EXPECT_FLOAT_EQ(e.termination_eps, 1e-4f);
        // Other sections set downscale but [ecc] does not, so 5 is the default of this record and
        // nothing leaks across sections.
        EXPECT_FLOAT_EQ(e.downscale, 5.0f);
    }
    {
        const auto g = GMC_Params::load_config(SparseOptFlow, root.at("/g.ini"));
        const auto& s = std::get<SparseOptFlowParams>(g.method_params);
        EXPECT_TRUE(s.use_harris_detector);
        EXPECT_EQ(s.max_corners, 50);
        // k has to be parsed as a double: 0.06f is off by about 1e-9, far beyond the 4 ULPs
        // EXPECT_DOUBLE_EQ allows.
        EXPECT_DOUBLE_EQ(s.k, 0.06);
        EXPECT_DOUBLE_EQ(s.quality_level, 0.01);
    }
    {
        const auto g = GMC_Params::load_config(OptFlowModified, root.at("/g.ini"));
        EXPECT_EQ(g.method, OptFlowModified);
        EXPECT_FLOAT_EQ(std::get<OptFlowModifiedParams>(g.method_params).downscale, 4.0f);
    }
    {
        // The file has no section for this method, which is no error: the record comes back with
        // its defaults.
        const auto g = GMC_Params::load_config(OpenCV_VideoStab, root.at("/g.ini"));
        const auto& v = std::get<VideoStabParams>(g.method_params);
        EXPECT_FLOAT_EQ(v.downscale, 4.0f);
        EXPECT_FLOAT_EQ(v.num_features, 4000.0f);
        EXPECT_TRUE(v.detections_masking);
    }
    const GMC_Params def;
    EXPECT_EQ(def.method, ORB);
    EXPECT_TRUE(std::holds_alternative<OrbParams>(def.method_params));
}

TEST(GmcParamFiles, UnknownMethodBeforeTheFileIsTouched)
{
    try {
        // Method and path are both bad. The message names the method, which shows that it is
        // checked before the file is opened.
        GMC_Params::load_config(static_cast<GMC_Method>(5), "/nonexistent/file.ini");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown global motion compensation method: 5");
    }
    EXPECT_THROW(GMC_Params::load_config(static_cast<GMC_Method>(-1), "/nonexistent/file.ini"), std::runtime_error);
}

}  // namespace
