#pragma once
// What kvrctl needs from the terminal and the process, one implementation per platform:
// console_posix.cpp and console_win.cpp.

#include <filesystem>
#include <string>
#include <vector>

namespace kvrctl {

// Prepares the process before anything is read or written, and answers the arguments as UTF-8
// (on Windows from the wide command line, not the ANSI code page). Output goes out as UTF-8 with
// plain LF line ends on every platform, so a table or JSON written on Windows has the same bytes
// as one written elsewhere.
std::vector<std::string> PrepareProcess(int argc, char** argv);

bool StdinIsTerminal();
bool StderrIsTerminal();

// Shows `prompt` on standard error and reads one line from the terminal without echo. Ctrl-C
// during the prompt puts the echo back before the program ends.
std::string ReadSecretLine(const std::string& prompt);

// A file system path for UTF-8 text.
std::filesystem::path PathFromUtf8(const std::string& text);

}  // namespace kvrctl
