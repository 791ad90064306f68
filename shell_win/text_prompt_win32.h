#pragma once
// A small modal box that asks for one line of text: a prompt, an edit field, OK and Cancel. It is
// made from a template in memory, so the program needs no resource for it.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr {

// The controls' ids (OK and Cancel are IDOK and IDCANCEL).
inline constexpr int kTextPromptLabelId = 100;
inline constexpr int kTextPromptEditId = 101;
// The most the edit field takes, in UTF-16 units.
inline constexpr int kTextPromptMaxChars = 1024;

// Shows the box over `owner` (may be null) and answers the text typed, without the spaces and
// tabs around it; nothing when the box is cancelled or closed. The title and prompt are shown as
// plain text ("&" is no accelerator).
std::optional<std::string> AskTextWin32(HWND owner, const std::string& title,
                                        const std::string& prompt);

// `text` without the ASCII white space around it.
std::string TrimSpaces(std::string_view text);

// The box's template: a DLGTEMPLATE and its four items, DWORD-aligned as the system wants them.
std::vector<WORD> TextPromptTemplate();

}  // namespace kvr
