#pragma once
// The window's look in one place: the light and dark palettes, text sizes in pixels and the
// application font (Noto Sans CJK SC first, so Han text never takes Japanese glyph forms).
#include <QColor>
#include <QFont>

#include <cstdint>

namespace larkhome::ui::theme {

// 0xRRGGBB, opaque.
inline QColor rgb(std::uint32_t value) { return QColor::fromRgb(value | 0xFF000000u); }
// 0xRRGGBB with an alpha byte.
inline QColor rgba(std::uint32_t value, int alpha) {
    QColor c = rgb(value);
    c.setAlpha(alpha);
    return c;
}

namespace color {
inline constexpr std::uint32_t kAccent = 0x2563EB;
inline constexpr std::uint32_t kAccentSoft = 0xEFF6FF;
inline constexpr std::uint32_t kText = 0x0F172A;
inline constexpr std::uint32_t kSecondary = 0x64748B;
inline constexpr std::uint32_t kMuted = 0x94A3B8;
inline constexpr std::uint32_t kBorder = 0xE2E8F0;
inline constexpr std::uint32_t kNeutral = 0xF1F5F9;
inline constexpr std::uint32_t kWindow = 0xF8FAFC;
inline constexpr std::uint32_t kSurface = 0xFFFFFF;
inline constexpr std::uint32_t kDanger = 0xEF4444;
inline constexpr std::uint32_t kDangerSoft = 0xFEF2F2;
inline constexpr std::uint32_t kOnline = 0x10B981;
inline constexpr std::uint32_t kOnlineSoft = 0xECFDF5;
inline constexpr std::uint32_t kWarn = 0xF59E0B;
inline constexpr std::uint32_t kWarnSoft = 0xFFFBEB;
inline constexpr std::uint32_t kVideo = 0x7C3AED;
inline constexpr std::uint32_t kVideoSoft = 0xF5F3FF;
// Now-playing (dark).
inline constexpr std::uint32_t kDarkBackground = 0x0B1120;
inline constexpr std::uint32_t kDarkText = 0xF1F5F9;
inline constexpr std::uint32_t kDarkTitle = 0xFFFFFF;
inline constexpr std::uint32_t kDarkAccent = 0x60A5FA;
}  // namespace color

// The family asked for first; Qt falls back per glyph when it is missing.
inline constexpr const char* kFontFamily = "Noto Sans CJK SC";

// A font of `pixel_size` pixels (sizes are pixels, never points: points follow the logical
// DPI) and a CSS-like weight 400..700.
QFont font(int pixel_size, int weight = 400);

// Sets the application font and palette; call once after QApplication exists.
void apply_application_defaults();

}  // namespace larkhome::ui::theme
