#pragma once
// Saving a whole file, and the dialog that asks where: the export of the scanner window's list.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <optional>
#include <string>

namespace kvr {

// Writes `bytes` to a new file in the target's folder, flushes it to disk and then puts it in the
// target's place in one step (MoveFileExW), so that the target is either what it was or all of
// `bytes`, never part of them. The new file is removed when anything fails. Paths longer than
// MAX_PATH are written through their "\\?\" form. A read-only target is left as it is (false).
bool SaveWholeFileWin32(const std::string& utf8_path, const std::string& bytes);

// The path as the system's file functions take it: made absolute, and in its "\\?\" (or
// "\\?\UNC\") form when it is too long for the plain one. Empty when it cannot be made absolute.
std::wstring FileSystemPathWin32(const std::wstring& path);

// The save dialog for a CSV file: "CSV files (*.csv)", a name typed without an extension gets
// ".csv", an existing file is replaced only once the user agrees. The chosen path in UTF-8, or
// nothing when the dialog is cancelled.
std::optional<std::string> AskSavePathWin32(HWND owner, const std::string& title,
                                            const std::string& default_name);

}  // namespace kvr
