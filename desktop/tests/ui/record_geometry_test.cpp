// Record drawing geometry: segment points, arcs, arm corners and the shape lists.
#include "ui/now_playing/record_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace np = larkhome::ui::now_playing;
using np::PointF;

namespace {

// Tolerance in pixels for single-precision results.
constexpr float kEps = 1e-3f;

// Compares two point lists in order. The size assert comes first so that got[i] cannot run past
// the end of a shorter list.
void expect_points(const std::vector<PointF>& got, const std::vector<PointF>& want, float eps) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i].x, want[i].x, eps) << "point " << i;
        EXPECT_NEAR(got[i].y, want[i].y, eps) << "point " << i;
    }
}

// Answers false at the first NaN or infinity in either coordinate. An empty shape list counts as
// finite.
bool all_finite(const std::vector<np::Shape>& shapes) {
    for (const auto& s : shapes)
        for (PointF p : s.points)
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    return true;
}

}  // namespace

TEST(RecordGeometry, FourSegmentCircleIsASquareBackToItsStart) {
    // A circle of n segments has n + 1 points, the last repeating the first. The second point is
    // (0, 10), and with y growing downwards that means the points run clockwise on screen.
    expect_points(np::circle_points(0, 0, 10, 4), {{10, 0}, {0, 10}, {-10, 0}, {0, -10}, {10, 0}}, kEps);
}

TEST(RecordGeometry, QuarterArcInTwoSegmentsStaysOpen) {
    // The middle point lies at 45 degrees: 20 * 0.7071 = 14.14, so about (19.14, 21.14) with the
    // centre at (5, 7).
    const float r = 20, c = r * std::cos(45.0f * np::kDegToRad);
    expect_points(np::arc_points(5, 7, r, 0, 90, 2), {{5 + r, 7}, {5 + c, 7 + c}, {5, 7 + r}}, kEps);
}

TEST(RecordGeometry, SegmentCountIsClampedToAtLeastOneAndAtMostTheCap) {
    // Zero segments are raised to one, which still needs a start and an end: 2 points.
    EXPECT_EQ(np::circle_points(0, 0, 1, 0).size(), 2u);
    EXPECT_EQ(np::arc_points(0, 0, 1, 0, 90, 0).size(), 2u);
    // A million segments are cut to kMaxSegments, plus the closing point. This bounds the memory
    // that a bad count can ask for.
    EXPECT_EQ(np::circle_points(0, 0, 1, 1'000'000).size(), np::kMaxSegments + 1);
}

// Angles in degrees. The fold keeps the sign, so -30 stays -30 and does not become 330, while 370
// becomes 10. NaN and both infinities become 0.
struct AngleCase {
    const char* name;
    float in;
    float out;
};

class FiniteAngle : public testing::TestWithParam<AngleCase> {};

TEST_P(FiniteAngle, FoldsOrZeroes) { EXPECT_NEAR(np::finite_angle(GetParam().in), GetParam().out, 1e-3f); }

INSTANTIATE_TEST_SUITE_P(Table, FiniteAngle,
                         testing::Values(AngleCase{"zero", 0, 0}, AngleCase{"rest", -30, -30},
                                         AngleCase{"full_turn", 360, 0}, AngleCase{"past_turn", 370, 10},
                                         AngleCase{"nan", std::numeric_limits<float>::quiet_NaN(), 0},
                                         AngleCase{"inf", std::numeric_limits<float>::infinity(), 0},
                                         AngleCase{"minus_inf", -std::numeric_limits<float>::infinity(), 0},
                                         AngleCase{"huge", 3.6e9f, std::fmod(3.6e9f, 360.0f)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordGeometry, HeadShellCornersAtRestAndOnTheRecord) {
    // With the arm at 0 the corners are plain offsets from the pivot (208, 28): (20, 108) gives
    // (228, 136).
    expect_points(np::head_shell_corners(0), {{228, 136}, {243, 140}, {240, 151}, {225, 147}}, kEps);
    // -30 degrees turns the arm counter-clockwise on screen about the pivot (208, 28).
    const float c = std::cos(-30 * np::kDegToRad), s = std::sin(-30 * np::kDegToRad);
    // The expected corners are rotated by hand with the usual formula. For (20, 108), with c =
    // 0.866 and s = -0.5, x is 208 + 17.32 + 54 = 279.32 and y is 28 - 10 + 93.53 = 111.53.
    std::vector<PointF> want;
    for (PointF uv : {PointF{20, 108}, PointF{35, 112}, PointF{32, 123}, PointF{17, 119}})
        want.push_back({208 + uv.x * c - uv.y * s, 28 + uv.x * s + uv.y * c});
    expect_points(np::head_shell_corners(-30), want, kEps);
    // The arm's head point lands near the rim at rest.
    const PointF head = np::arm_point({208, 28}, c, s, 27, 112);
    // 208 + 27 * 0.866 + 112 * 0.5 = 287.4 across, and 28 - 27 * 0.5 + 112 * 0.866 = 111.5 down.
    EXPECT_NEAR(head.x, 287.4f, 0.1f);
    EXPECT_NEAR(head.y, 111.5f, 0.1f);
}

TEST(RecordGeometry, ToneArmShapesFollowTheBoxOriginAndKeepThePivot) {
    const auto at0 = np::tonearm_shapes({0, 0, 380, 410}, 0);
    // A different origin and an odd size: the shapes must move by (100, 50) and must not stretch
    // to 999.
    const auto moved = np::tonearm_shapes({100, 50, 999, 999}, 0);
    // Asserted because the loops below index both lists by these counts.
    ASSERT_EQ(at0.size(), 6u);
    ASSERT_EQ(moved.size(), 6u);
    for (std::size_t i = 0; i < at0.size(); ++i)
        for (std::size_t k = 0; k < at0[i].points.size(); ++k) {
            EXPECT_NEAR(moved[i].points[k].x, at0[i].points[k].x + 100, kEps);
            EXPECT_NEAR(moved[i].points[k].y, at0[i].points[k].y + 50, kEps);
        }
    // Pivot circles do not turn with the arm.
    const auto at30 = np::tonearm_shapes({0, 0, 380, 410}, -30);
    // Shapes 3 to 5 are the pivot circles. Their positions in the list matter, so a shape inserted
    // before them breaks this loop.
    for (std::size_t i = 3; i < 6; ++i) expect_points(at30[i].points, at0[i].points, kEps);
    EXPECT_EQ(at0[0].paint, np::Paint::Stroke);
    EXPECT_EQ(at0[0].points.size(), 4u);
    EXPECT_EQ(at0[1].paint, np::Paint::Fill);
    EXPECT_EQ(at0[1].points.size(), 5u);
}

TEST(RecordGeometry, PlatterHasItsLayersAndHighlightPairsSwapAtHalfATurn) {
    const np::BoundsF box{0, 0, 380, 410};
    const auto at0 = np::platter_shapes(box, 0);
    const auto at180 = np::platter_shapes(box, 180);
    // Indices 16 to 21 hold three pairs of highlight arcs. The count is asserted before they are
    // used.
    ASSERT_EQ(at0.size(), 22u);
    // Outer glow: radius 186 about (190, 225).
    EXPECT_NEAR(at0[0].points[0].x, 190 + 186, kEps);
    EXPECT_NEAR(at0[0].points[0].y, 225, kEps);
    // 64 segments and the repeated first point.
    EXPECT_EQ(at0[0].points.size(), 65u);
    // The widest highlight starts at -35 degrees on radius 118, its partner at 145.
    const auto& wide = at0[16].points;
    // About (286.7, 157.3): cos(-35) is 0.819 and sin(-35) is -0.574, each times the radius 118.
    EXPECT_NEAR(wide.front().x, 190 + 118 * std::cos(-35 * np::kDegToRad), kEps);
    EXPECT_NEAR(wide.front().y, 225 + 118 * std::sin(-35 * np::kDegToRad), kEps);
    EXPECT_EQ(wide.size(), 25u);
    // Half a turn later each arc of a pair lies where its partner was.
    for (std::size_t pair = 16; pair < 22; pair += 2) {
        // At 180 the arc that began at -35 begins at 145, which is where its partner began at 0.
        // The tolerance is wider than kEps because the two sides reach the same place through
        // different float angles.
        expect_points(at180[pair].points, at0[pair + 1].points, 0.05f);
        expect_points(at180[pair + 1].points, at0[pair].points, 0.05f);
    }
    EXPECT_NE(at0[16].colour.a, at0[17].colour.a);  // the swap shows as a change of brightness
}

TEST(RecordGeometry, MiniVinylArcsTurnWithTheAngleAndAFullTurnDrawsTheSame) {
    const np::BoundsF b{10, 20, 42, 42};
    const auto at0 = np::mini_vinyl_shapes(b, 0);
    ASSERT_EQ(at0.size(), 5u);
    // The middle of a 42 pixel box at (10, 20): 10 + 21 and 20 + 21.
    const float cx = 31, cy = 41;
    // White highlight from -25 to 40 degrees, blue from 155 to 220.
    EXPECT_NEAR(at0[3].points.front().x, cx + 14 * std::cos(-25 * np::kDegToRad), kEps);
    EXPECT_NEAR(at0[3].points.back().y, cy + 14 * std::sin(40 * np::kDegToRad), kEps);
    EXPECT_NEAR(at0[4].points.front().x, cx + 14 * std::cos(155 * np::kDegToRad), kEps);
    const auto at90 = np::mini_vinyl_shapes(b, 90);
    // -25 + 90 = 65 degrees.
    EXPECT_NEAR(at90[3].points.front().x, cx + 14 * std::cos(65 * np::kDegToRad), kEps);
    const auto at360 = np::mini_vinyl_shapes(b, 360);
    for (std::size_t i = 0; i < at0.size(); ++i) expect_points(at360[i].points, at0[i].points, kEps);
}

TEST(RecordGeometry, NonFiniteAnglesAndBoundsGiveFinitePoints) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Both the box and the angle are bad here. One NaN coordinate would be enough to spoil a drawn
    // path, so the shapes must replace such input and not pass it on.
    EXPECT_TRUE(all_finite(np::platter_shapes({nan, inf, nan, nan}, nan)));
    EXPECT_TRUE(all_finite(np::tonearm_shapes({0, 0, 380, 410}, -inf)));
    // 1e30 is finite but far beyond a turn, so it tests the folding and not the check for
    // infinity.
    EXPECT_TRUE(all_finite(np::mini_vinyl_shapes({0, 0, inf, nan}, 1e30f)));
    // The arc is wrapped in a shape only so that all_finite can examine it; here it is the sweep's
    // end angle that is infinite.
    EXPECT_TRUE(all_finite({{np::arc_points(0, 0, 5, 0, inf, 8), np::Paint::Stroke, 1, {}}}));
}
