// The progress line with and without escape sequences, and the yes of the confirmation as the
// terminals of both systems hand it over.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/console_text.h"

namespace kvr::fleet {
namespace {

TEST(ConfirmationAnswer, YesWithAnyLineEndAndNothingElse) {
  struct Case {
    std::string typed;
    bool yes;
  };
  for (const Case& c : std::vector<Case>{{"y", true},
                                         {"Y", true},
                                         {"yes", true},
                                         {"y\r", true},  // a Windows console's Enter
                                         {"yes\r\n", true},
                                         {"", false},
                                         {"\r", false},
                                         {"n\r", false},
                                         {"YES", false},
                                         {" y", false},
                                         {"y y\r", false},
                                         {"yes\rno", false}}) {
    EXPECT_EQ(IsYes(c.typed), c.yes) << c.typed;
  }
}

TEST(ProgressLine, EscapesOnlyWhereTheyAreShownElseBlanksOverTheRest) {
  size_t shown = 0;
  const std::string first = "scan [###############...............] 127/254";
  EXPECT_EQ(ProgressText("scan", 127, 254, true, shown), "\r\033[K" + first);
  EXPECT_EQ(shown, first.size());
  EXPECT_EQ(ProgressText("", 0, 0, true, shown), "\r\033[K");
  EXPECT_EQ(shown, 0u);

  // Without escapes: no ESC at all; a shorter line blanks what the longer one left.
  shown = 0;
  const std::string wide = "firmware [##############################] 1000/1000";
  EXPECT_EQ(ProgressText("firmware", 1000, 1000, false, shown), "\r" + wide);
  const std::string narrow = "set [..............................] 0/3";
  EXPECT_EQ(ProgressText("set", 0, 3, false, shown),
            "\r" + narrow + std::string(wide.size() - narrow.size(), ' ') + "\r" + narrow);
  EXPECT_EQ(ProgressText("", 0, 0, false, shown), "\r" + std::string(narrow.size(), ' ') + "\r");
  for (const bool escapes : {true, false}) {
    size_t width = 0;
    const std::string text = ProgressText("scan", 3, 0, escapes, width);
    EXPECT_EQ(text.find('\033') != std::string::npos, escapes) << text;
  }
}

}  // namespace
}  // namespace kvr::fleet
