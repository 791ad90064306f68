#pragma once
// The pieces the windows' layouts are written in, for both front ends to build from: a control's
// place, the top-left corner of a label sized to its text, and a font. All in 96-dpi pixels; the
// front ends scale them with the screen.

namespace kvr::layout {

// A control's place, relative to its parent: the window, or the group or panel it sits in.
struct Place {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

// Where a label sized to its text starts, relative to its parent.
struct Point {
  int x = 0;
  int y = 0;
};

// A font of the layouts: family, height in pixels, weight.
struct Font {
  const char* family = "Tahoma";
  int pixel_size = 11;
  bool bold = false;
};

}  // namespace kvr::layout
