#pragma once
// Fonts of the two windows. The layouts name Tahoma, Calibri and Cambria; where those are missing,
// metric-compatible free fonts stand in so that every text fits its control.

#include <QFont>

#include "desktop/layout.h"

namespace kvr {

// Loads the bundled-with-the-system stand-ins and registers the substitutions. Call once after the
// QApplication exists and before the windows are built.
void LoadWindowFonts();

// A font of the layouts: family, height in pixels at 96 dpi, weight.
QFont LayoutFont(const char* family, int pixel_size, bool bold = false);
inline QFont LayoutFont(const layout::Font& font) {
  return LayoutFont(font.family, font.pixel_size, font.bold);
}

}  // namespace kvr
