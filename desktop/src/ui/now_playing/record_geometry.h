#pragma once
// The two record players as plain shapes: the player bar's small record, the
// now-playing platter and its tone arm. Pure geometry with no toolkit in it, so
// tables can test every point; record_painter.h paints the shapes with QPainter.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace larkhome::ui::now_playing {

struct PointF {
    float x = 0;
    float y = 0;
};

// Canvas bounds in window pixels: origin plus size.
struct BoundsF {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
};

// Colour channels in 0..1.
struct Rgba {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 1;
};

// 0xRRGGBB, opaque.
constexpr Rgba rgb(std::uint32_t hex) {
    return {float((hex >> 16) & 0xFF) / 255.0f, float((hex >> 8) & 0xFF) / 255.0f, float(hex & 0xFF) / 255.0f,
            1.0f};
}
// 0xRRGGBB at alpha 0xAA.
constexpr Rgba rgba(std::uint32_t hex, std::uint8_t alpha) {
    Rgba c = rgb(hex);
    c.a = float(alpha) / 255.0f;
    return c;
}

inline constexpr float kDegToRad = 0.017453292f;
// Segment counts outside 1..kMaxSegments are clamped into it.
inline constexpr std::size_t kMaxSegments = 256;

// An angle safe to turn into sine and cosine: not-a-number and infinities
// become 0; finite values are folded into (-360, 360) so huge angles keep
// their float precision.
float finite_angle(float degrees);

// A closed N-gon inscribed in the circle: N + 1 points, starting at angle 0
// (cx + r, cy) and ending back on it, clockwise on screen (y grows downward).
std::vector<PointF> circle_points(float cx, float cy, float r, std::size_t segments);

// An open polyline along the arc: N + 1 points from `start_deg` to
// `start_deg + sweep_deg`.
std::vector<PointF> arc_points(float cx, float cy, float r, float start_deg, float sweep_deg,
                               std::size_t segments);

// Point (u, v) of the tone arm's own frame, turned by the angle whose cosine
// and sine are given, about the pivot.
PointF arm_point(PointF pivot, float cos_a, float sin_a, float u, float v);

enum class Paint : std::uint8_t { Fill, Stroke };

// One path: straight lines through `points`, never closed by a command.
struct Shape {
    std::vector<PointF> points;
    Paint paint = Paint::Fill;
    float stroke_width = 0;
    Rgba colour;
};

// The player bar's 42 px record painted in `bounds`, highlights turned by
// `angle_deg`: 5 shapes.
std::vector<Shape> mini_vinyl_shapes(BoundsF bounds, float angle_deg);

// The now-playing platter, centred at (190, 225) from the turntable box's
// origin whatever its size, highlights turned by `vinyl_angle_deg`: 22 shapes,
// the 16 of the record that never turn (glows, body, rim, grooves) followed by
// the 6 highlight arcs that do. Painters may keep the first part between frames.
std::vector<Shape> platter_shapes(BoundsF bounds, float vinyl_angle_deg);
std::vector<Shape> platter_still_shapes(BoundsF bounds);
std::vector<Shape> platter_highlight_shapes(BoundsF bounds, float vinyl_angle_deg);

// The tone arm about its pivot at (208, 28) from the box's origin, turned by
// `tonearm_angle_deg` (0 on the record, -30 at rest): 6 shapes.
std::vector<Shape> tonearm_shapes(BoundsF bounds, float tonearm_angle_deg);

// Corners of the head shell (4 points) for the given arm angle, box origin 0.
std::vector<PointF> head_shell_corners(float tonearm_angle_deg);

}  // namespace larkhome::ui::now_playing
