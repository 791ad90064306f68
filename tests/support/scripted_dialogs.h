/*
 * Each box is recorded first, then handed to on_box, and only then answered, so the callback can
 * still queue the answer to the very box it sees. Queued answers are used front to back; once none
 * are left, default_answer applies. File dialogs stay out of the box record and leave just a count
 * and their latest arguments.
 */
#pragma once
// Message boxes and file dialogs answered by a script; every box shown is recorded.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/dialogs.h"

namespace kvr::testing {

class ScriptedDialogs : public Dialogs {
 public:
  struct Shown {
    std::string text;
    std::string title;
    Buttons buttons;
    Icon icon;
  };

  Answer MessageBox(const std::string& text, const std::string& title, Buttons buttons,
                    Icon icon) override {
    shown.push_back({text, title, buttons, icon});
    if (on_box) on_box(shown.back());
    // An OK-only box uses up no queued answer, so a queued kNo still waits for the next box.
    if (buttons == Buttons::kOk) return Answer::kOk;
    if (answers.empty()) return default_answer;
    Answer a = answers.front();
    answers.pop_front();
    return a;
  }
  void ShowError(const std::string& text) override {
    shown.push_back({text, "Error", Buttons::kOk, Icon::kError});
    if (on_box) on_box(shown.back());
  }
  std::optional<std::string> OpenFile(const std::string& filter,
                                      const std::string& default_ext) override {
    last_filter = filter;
    last_default_ext = default_ext;
    ++file_dialogs;
    return file_choice;
  }

  std::deque<Answer> answers;  // for Yes/No boxes, in order
  Answer default_answer = Answer::kYes;
  std::optional<std::string> file_choice;
  std::vector<Shown> shown;
  std::function<void(const Shown&)> on_box;  // runs while the box is "open"
  std::string last_filter, last_default_ext;
  int file_dialogs = 0;
};

}  // namespace kvr::testing
