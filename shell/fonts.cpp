#include "shell/fonts.h"

#include <QFile>
#include <QFontDatabase>

namespace kvr {

void LoadWindowFonts() {
  // The Wine project's Tahoma clone (Debian fonts-wine) is not registered with fontconfig. Only
  // its regular face is taken: its bold face renders antialiased at the weight of the regular one
  // at the layouts' sizes, so bold Tahoma is the regular face emboldened.
  const char* tahoma = "/usr/share/wine/fonts/tahoma.ttf";
  if (QFile::exists(tahoma)) QFontDatabase::addApplicationFont(tahoma);
  QFont::insertSubstitutions("Tahoma", {"DejaVu Sans", "Sans Serif"});
  QFont::insertSubstitutions("Calibri", {"Carlito", "DejaVu Sans"});
  QFont::insertSubstitutions("Cambria", {"Caladea", "DejaVu Serif"});
}

QFont LayoutFont(const char* family, int pixel_size, bool bold) {
  QFont f(family);
  f.setPixelSize(pixel_size);
  f.setBold(bold);
  return f;
}

}  // namespace kvr
