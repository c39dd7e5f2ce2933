/*
 * Computes the records and the tone arm as lists of polylines with a paint kind and colour,
 * ordered back to front. The shape builders sample circles and arcs through circle_points() and
 * arc_points(), while the arm is stored in its own frame and turned about its pivot by
 * arm_point(). The builders replace non-finite origins, sizes and angles with 0 before using them,
 * so one bad value does not spread into the points.
 */
#include "ui/now_playing/record_geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace larkhome::ui::now_playing {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Zero becomes 1, so the point builders return at least two points; 1000 becomes 256, which bounds
// the allocation.
std::size_t clamp_segments(std::size_t n) { return std::clamp<std::size_t>(n, 1, kMaxSegments); }

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

PointF origin_of(BoundsF b) { return {finite_or_zero(b.x), finite_or_zero(b.y)}; }

Shape filled_circle(float cx, float cy, float r, std::size_t n, Rgba colour) {
    return {circle_points(cx, cy, r, n), Paint::Fill, 0, colour};
}

Shape stroke_circle(float cx, float cy, float r, float width, std::size_t n, Rgba colour) {
    return {circle_points(cx, cy, r, n), Paint::Stroke, width, colour};
}

Shape arc(float cx, float cy, float r, float start, float sweep, float width, std::size_t n, Rgba colour) {
    return {arc_points(cx, cy, r, start, sweep, n), Paint::Stroke, width, colour};
}

}  // namespace

float finite_angle(float degrees) {
    if (!std::isfinite(degrees)) return 0.0f;
    // fmod keeps the sign: 725 gives 5 and -370 gives -10.
    return std::fmod(degrees, 360.0f);
}

// With 4 segments the points run right, bottom, left, top and right again. The last one is
// computed from a full turn, so it meets the first only to within float rounding.
std::vector<PointF> circle_points(float cx, float cy, float r, std::size_t segments) {
    const std::size_t n = clamp_segments(segments);
    std::vector<PointF> pts;
    pts.reserve(n + 1);
    pts.push_back({cx + r, cy});
    for (std::size_t i = 1; i <= n; ++i) {
        const float a = (float(i) / float(n)) * 2.0f * kPi;
        pts.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return pts;
}

std::vector<PointF> arc_points(float cx, float cy, float r, float start_deg, float sweep_deg,
                               std::size_t segments) {
    const std::size_t n = clamp_segments(segments);
    const float start = finite_angle(start_deg);
    // The sweep is clamped, not folded like the start angle: folding would turn a full circle of
    // 360 into 0.
    const float sweep = std::clamp(finite_or_zero(sweep_deg), -360.0f, 360.0f);
    std::vector<PointF> pts;
    pts.reserve(n + 1);
    const float a0 = start * kDegToRad;
    pts.push_back({cx + r * std::cos(a0), cy + r * std::sin(a0)});
    for (std::size_t i = 1; i <= n; ++i) {
        // Steps evenly in degrees and converts last: start 90, sweep 90 and 2 segments give 90,
        // 135 and 180.
        const float a = (start + sweep * (float(i) / float(n))) * kDegToRad;
        pts.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return pts;
}

// A standard rotation, clockwise on screen for positive angles because y grows downward: at 90
// degrees (10, 0) lands 10 px below the pivot.
PointF arm_point(PointF pivot, float cos_a, float sin_a, float u, float v) {
    return {pivot.x + u * cos_a - v * sin_a, pivot.y + u * sin_a + v * cos_a};
}

// The bounds only place the centre; the radii are fixed pixels and do not scale. A 42 by 42 box at
// the origin puts the centre at (21, 21), and the 17.5 px disc leaves 3.5 px around it.
std::vector<Shape> mini_vinyl_shapes(BoundsF bounds, float angle_deg) {
    const PointF o = origin_of(bounds);
    const float cx = o.x + finite_or_zero(bounds.width) * 0.5f;
    const float cy = o.y + finite_or_zero(bounds.height) * 0.5f;
    const float angle = finite_angle(angle_deg);
    std::vector<Shape> shapes;
    shapes.reserve(5);
    shapes.push_back(filled_circle(cx, cy, 17.5f, 40, rgb(0x26262C)));
    shapes.push_back(filled_circle(cx, cy, 13.5f, 40, rgb(0x16161A)));
    shapes.push_back(stroke_circle(cx, cy, 15.0f, 0.8f, 40, rgba(0xFFFFFF, 0x18)));
    // The two highlights start 180 degrees apart, at -25 and 155, so they stay opposite each other
    // as the record turns.
    shapes.push_back(arc(cx, cy, 14.0f, angle - 25.0f, 65.0f, 2.0f, 18, rgba(0xFFFFFF, 0x2A)));
    shapes.push_back(arc(cx, cy, 14.0f, angle + 155.0f, 65.0f, 2.0f, 18, rgba(0x60A5FA, 0x3A)));
    return shapes;
}

namespace {

PointF platter_centre(BoundsF bounds) {
    const PointF o = origin_of(bounds);
    return {o.x + 190.0f, o.y + 225.0f};
}

}  // namespace

std::vector<Shape> platter_still_shapes(BoundsF bounds) {
    const auto [cx, cy] = platter_centre(bounds);
    std::vector<Shape> shapes;
    shapes.reserve(16);
    shapes.push_back(filled_circle(cx, cy, 186, 64, rgba(0x3B82F6, 0x0F)));
    shapes.push_back(filled_circle(cx, cy, 170, 64, rgba(0x3B82F6, 0x16)));
    shapes.push_back(filled_circle(cx, cy, 161, 64, rgba(0x000000, 0x7A)));
    shapes.push_back(filled_circle(cx, cy, 155, 64, rgb(0x181B24)));
    shapes.push_back(stroke_circle(cx, cy, 155, 1.2f, 64, rgba(0xFFFFFF, 0x1F)));
    shapes.push_back(filled_circle(cx, cy, 147, 64, rgb(0x090A0F)));
    shapes.push_back(filled_circle(cx, cy, 128, 64, rgb(0x12141C)));
    shapes.push_back(filled_circle(cx, cy, 82, 56, rgb(0x1B1D26)));
    // The grooves come after the discs, which would otherwise cover them: the 82 px disc would
    // hide those at 76 and 65. Seven discs, the rim and these eight make the 16 still shapes, so a
    // new radius changes that count.
    for (float r : {140.0f, 132.0f, 122.0f, 112.0f, 102.0f, 92.0f, 76.0f, 65.0f})
        shapes.push_back(stroke_circle(cx, cy, r, 0.9f, 64, rgba(0xFFFFFF, 0x0E)));
    return shapes;
}

std::vector<Shape> platter_highlight_shapes(BoundsF bounds, float vinyl_angle_deg) {
    const auto [cx, cy] = platter_centre(bounds);
    const float angle = finite_angle(vinyl_angle_deg);
    struct Highlight {
        float radius, offset, sweep, width;
        Rgba colour;
    };
    // Each pair shares a radius and sits half a turn apart, such as -35 and 145. Sums beyond a
    // full turn are fine, since arc_points() folds the start: angle 350 plus offset 22 is 372,
    // drawn from 12.
    static constexpr Highlight kHighlights[] = {
        {118, -35, 56, 7, rgba(0xFFFFFF, 0x1A)},   {118, 145, 56, 7, rgba(0xFFFFFF, 0x18)},
        {96, -18, 48, 4.5f, rgba(0x60A5FA, 0x24)}, {96, 162, 48, 4.5f, rgba(0x60A5FA, 0x20)},
        {74, 22, 42, 2, rgba(0xFFFFFF, 0x22)},     {74, 202, 42, 2, rgba(0xFFFFFF, 0x22)},
    };
    std::vector<Shape> shapes;
    shapes.reserve(6);
    for (const Highlight& h : kHighlights)
        shapes.push_back(arc(cx, cy, h.radius, angle + h.offset, h.sweep, h.width, 24, h.colour));
    return shapes;
}

std::vector<Shape> platter_shapes(BoundsF bounds, float vinyl_angle_deg) {
    std::vector<Shape> shapes = platter_still_shapes(bounds);
    for (Shape& s : platter_highlight_shapes(bounds, vinyl_angle_deg)) shapes.push_back(std::move(s));
    return shapes;
}

namespace {

// Holds the pivot with the sine and cosine of one arm angle, so they are worked out once and every
// part turns by the same amount.
struct ArmFrame {
    PointF pivot;
    float cos_a;
    float sin_a;
    [[nodiscard]] std::vector<PointF> map(std::span<const PointF> uv) const {
        std::vector<PointF> out;
        out.reserve(uv.size());
        for (PointF p : uv) out.push_back(arm_point(pivot, cos_a, sin_a, p.x, p.y));
        return out;
    }
};

ArmFrame arm_frame(PointF origin, float tonearm_angle_deg) {
    const float a = finite_angle(tonearm_angle_deg) * kDegToRad;
    return {{origin.x + 208.0f, origin.y + 28.0f}, std::cos(a), std::sin(a)};
}

// Offsets from the pivot with the arm at angle 0. The tube's last point, (27, 112), lies inside
// the head shell, which is listed later and covers the joint. The shell repeats its first point
// because a Shape is not closed for it.
constexpr PointF kTube[] = {{0, 0}, {10, 62}, {30, 100}, {27, 112}};
constexpr PointF kHeadShell[] = {{20, 108}, {35, 112}, {32, 123}, {17, 119}, {20, 108}};
constexpr PointF kStylus[] = {{24, 118}, {22, 125}};

}  // namespace

std::vector<Shape> tonearm_shapes(BoundsF bounds, float tonearm_angle_deg) {
    // At angle 0 the stylus tip (22, 125) lands at (230, 153) from the box's origin, about 82 px
    // from the platter's centre.
    const ArmFrame f = arm_frame(origin_of(bounds), tonearm_angle_deg);
    std::vector<Shape> shapes;
    shapes.reserve(6);
    shapes.push_back({f.map(kTube), Paint::Stroke, 3.5f, rgb(0xD4D4D8)});
    shapes.push_back({f.map(kHeadShell), Paint::Fill, 0, rgb(0x52525B)});
    shapes.push_back({f.map(kStylus), Paint::Stroke, 1.5f, rgb(0x94A3B8)});
    // The pivot discs come last to cover the start of the tube; being centred on the pivot, they
    // look the same at every angle.
    shapes.push_back(filled_circle(f.pivot.x, f.pivot.y, 13, 32, rgb(0x3F3F46)));
    shapes.push_back(filled_circle(f.pivot.x, f.pivot.y, 10, 32, rgb(0x27272A)));
    shapes.push_back(filled_circle(f.pivot.x, f.pivot.y, 4, 20, rgb(0x71717A)));
    return shapes;
}

std::vector<PointF> head_shell_corners(float tonearm_angle_deg) {
    // A zero origin still includes the pivot offset: at angle 0 the first corner is (228, 136).
    std::vector<PointF> pts = arm_frame({0, 0}, tonearm_angle_deg).map(kHeadShell);
    // Drops the repeated closing point, leaving the four distinct corners.
    pts.pop_back();
    return pts;
}

}  // namespace larkhome::ui::now_playing
