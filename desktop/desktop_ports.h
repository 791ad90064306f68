#pragma once
// What the desktop program's scanner-window tools need of the toolkit and the system beyond the
// runtime ports: a settings store, the clipboard, and the fleet dashboard's server as a child
// program. Each front end implements them (Qt on Linux, Win32 on Windows); tests fake them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvr {

// The user's own settings, kept between runs. Keys are "group/name"; values are UTF-8 text.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // The stored value, or empty when there is none.
  virtual std::string Value(std::string_view key) const = 0;
  virtual void SetValue(std::string_view key, std::string_view value) = 0;
  // Writes what was set to the store.
  virtual void Sync() = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void SetText(std::string_view text) = 0;
};

// The fleet dashboard's server ("kvrctl serve") run as a child of the program: started with an
// argument list (never through a shell), its page opened once its address is known, stopped when
// the program ends.
class DashboardServer {
 public:
  virtual ~DashboardServer() = default;
  // Starts `program` with `arguments` unless it already runs; once its address is known the page
  // is opened (again, when the server already runs). Failures reach the user as a box.
  virtual void Open(const std::string& program, const std::vector<std::string>& arguments) = 0;
  // Asked to end, then ended when it does not within a bounded wait.
  virtual void Stop() = 0;
  virtual bool Running() const = 0;
};

}  // namespace kvr
