#include "shell/fonts.h"

#include <QFile>
#include <QFontDatabase>

namespace kvr {

void LoadWindowFonts() {
  // The Wine project's Tahoma clone (Debian fonts-wine) is not registered with fontconfig.
  for (const char* path :
       {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"}) {
    if (QFile::exists(path)) QFontDatabase::addApplicationFont(path);
  }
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
