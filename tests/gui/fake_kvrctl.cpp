// Stands in for "kvrctl serve" in the window tests: writes its arguments, one a line, to the file
// named by FAKE_KVRCTL_ARGS, prints a dashboard address as the server does, and then waits to be
// stopped (at most a minute, so that it never outlives a broken test for long).
// With FAKE_KVRCTL_MODE=exit it ends at once without an address, as a server that cannot listen.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

int main(int argc, char** argv) {
  if (const char* path = std::getenv("FAKE_KVRCTL_ARGS")) {
    std::ofstream out(path);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  }
  const char* mode = std::getenv("FAKE_KVRCTL_MODE");
  if (mode && std::strcmp(mode, "exit") == 0) {
    std::cerr << "fake kvrctl: address in use\n";
    return 1;
  }
  std::cout << "http://127.0.0.1:8420/#token=0123456789abcdef" << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
