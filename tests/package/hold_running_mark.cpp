// Holds the desktop program's running mark, as the program does, until its standard input ends:
// for the package test to show the installer and the uninstaller refusing while it is held.
#include <cstdio>

#include "shell_win/running_mark_win32.h"

int main() {
  const kvr::RunningMark mark;
  if (!mark.Held()) return 1;
  std::puts("held");
  std::fflush(stdout);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[64];
  DWORD got = 0;
  while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  return 0;
}
