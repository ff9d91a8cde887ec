/*
 * Draws the default window icon at compile time and recognises deep links by their scheme; the two
 * parts share no state.
 */
#include "shell/app_config.h"

#include <cctype>

namespace kestrova::config {
namespace {

// A primary-coloured disc with a light ring, drawn once at compile time.
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> draw_icon() {
  std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
  constexpr int c2 = kIconSize - 1;  // centre, doubled, so it falls between pixels
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const int dx = 2 * x - c2;
      const int dy = 2 * y - c2;
      const int r2 = dx * dx + dy * dy;  // (2·distance)²
      std::uint8_t* p = &px[static_cast<std::size_t>((y * kIconSize + x) * 4)];
      // Distances are doubled, so 30 stands for a radius of 15 pixels. Pixel (0,0) has dx = dy =
      // -31 and r2 = 1922, so it keeps its zeroed, fully transparent value.
      if (r2 <= 30 * 30) {
        const bool ring = r2 >= 19 * 19 && r2 <= 23 * 23;
        p[0] = ring ? 0xdc : 0x79;
        p[1] = ring ? 0xc8 : 0x42;
        p[2] = ring ? 0xf2 : 0xc2;
        p[3] = 0xff;
      }
    }
  }
  return px;
}

constexpr auto kIcon = draw_icon();

}  // namespace

const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_window_icon() { return kIcon; }

bool is_deep_link(std::string_view url) {
  // The length test comes first, so that reading the character after the scheme stays in bounds; a
  // bare "kestrova" gives false.
  if (url.size() <= kDeepLinkScheme.size() || url[kDeepLinkScheme.size()] != ':') return false;
  for (std::size_t i = 0; i < kDeepLinkScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kDeepLinkScheme[i]) return false;
  }
  return true;
}

}  // namespace kestrova::config
