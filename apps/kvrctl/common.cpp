// Options, secrets and confirmation shared by kvrctl's commands.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "apps/kvrctl/cli.h"
#include "apps/kvrctl/terminal.h"
#include "fleet/console_text.h"
#include "fleet/output.h"

namespace kvrctl {

NetworkPorts::NetworkPorts() {
  try {
    shared_locks = kvr::MakeSharedDeviceLocks();
  } catch (const std::runtime_error& e) {
    throw RunError{e.what()};
  }
  locks = std::make_unique<kvr::fleet::DeviceLocks>(shared_locks.get());
  device = kvr::MakeAsyncExchanger();
  exchanger = std::make_unique<kvr::fleet::LockedExchanger>(*device, *locks, kBusyDeviceWaitMs);
}

using kvr::fleet::TerminalSafe;

// Each draw is one write: a line drawn in pieces would flicker.
void Progress::Show(const std::string& label, size_t done, size_t total) {
  if (!enabled_) return;
  std::cerr << kvr::fleet::ProgressText(label, done, total, escapes_, width_) << std::flush;
  shown_ = true;
}

void Progress::Done() {
  if (enabled_ && shown_)
    std::cerr << kvr::fleet::ProgressText("", 0, 0, escapes_, width_) << std::flush;
  shown_ = false;
}

kvr::OperationPauses TestPauses(const char* divisor) {
  kvr::OperationPauses pauses = kvr::kOperationPauses;
  if (divisor == nullptr) return pauses;
  const std::string_view text(divisor);
  int value = 0;
  const bool digits =
      !text.empty() && text.size() <= 3 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) value = std::stoi(std::string(text));
  if (value < 1 || value > 100) {
    throw UsageError{std::string(kTestPauseDivisorVariable) +
                     " is for the test suites: a whole number from 1 to 100, or not set"};
  }
  for (int* ms : {&pauses.file_write_ms, &pauses.between_files_ms, &pauses.known_model_image_ms,
                  &pauses.other_model_image_ms, &pauses.before_verify_ms}) {
    *ms /= value;
  }
  return pauses;
}

void AddCommonOptions(CLI::App& cmd, Options& o, bool output) {
  cmd.add_flag("-q,--quiet", o.quiet, "no progress and no notes on standard error");
  if (output) {
    auto* json = cmd.add_flag("--json", o.json, "JSON records on standard output");
    auto* csv = cmd.add_flag("--csv", o.csv, "CSV on standard output")->excludes(json);
    // Standard output stays plain UTF-8 for scripts; a file for a spreadsheet program wants the
    // mark, without which Excel reads the table in the PC's ANSI code page.
    cmd.add_flag("--bom", o.bom, "with --csv: start the table with a UTF-8 byte-order mark")
        ->needs(csv);
  }
  cmd.add_option("--timeout-ms", o.timeout_ms,
                 "scans: how long each address is listened to in each stage")
      ->check(CLI::Range(1, 60000))
      ->capture_default_str();
  cmd.add_option("--retries", o.retries, "scans: further passes for silent addresses")
      ->check(CLI::Range(0, 10))
      ->capture_default_str();
  cmd.add_option("--concurrency", o.concurrency, "scans: identity probes in flight at once")
      ->check(CLI::Range(1, 4096))
      ->capture_default_str();
  cmd.add_option("--interface", o.interface_name, "the adapter whose subnet `all` scans");
  cmd.add_flag("-v,--verbose", o.verbose, "scans: how long each stage took, on standard error");
  cmd.add_flag("--probe-only", o.probe_only,
               "scans: skip echo, neighbour resolution and the vendor check (routed networks)");
}

// The range of --parallel starts at 1 because 0 is the value of an option not given, which leaves
// the number to the command.
void AddTargetOptions(CLI::App& cmd, Options& o) {
  cmd.add_option("--range", o.ranges, "what `all` scans instead of the adapter's subnet");
  cmd.add_option("--parallel", o.parallel, "devices worked on at once")->check(CLI::Range(1, 1024));
}

bool ReadAtMost(std::istream& in, size_t limit, std::string& text) {
  // One byte more than the limit is asked for, to tell a full input from one too long: with a
  // limit of 4096, reading 4097 bytes means there is more. On false, text holds that extra byte
  // too.
  text.assign(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text.size() <= limit;
}

namespace {

// Whether `path` (links followed) lies in the directory `base` or below it.
bool Within(const std::filesystem::path& base, const std::filesystem::path& path) {
  std::error_code ec;
  const auto root = std::filesystem::weakly_canonical(base.empty() ? "." : base, ec);
  if (ec) return false;
  const auto file = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const auto rel = file.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

}  // namespace

std::string SecretReader::Read(const std::string& source, const std::string& what,
                               const std::filesystem::path& base, bool confine) {
  std::string text;
  if (source == "-") {
    if (stdin_used_) throw UsageError{"only one secret can come from standard input"};
    stdin_used_ = true;
    if (StdinIsTerminal()) return PromptSecret(what);
    stdin_drained_ = true;
    if (!ReadAtMost(std::cin, kMaxSecretFileBytes, text)) {
      throw UsageError{what + ": standard input is too long to hold a key"};
    }
  } else {
    std::filesystem::path path = PathFromUtf8(source);
    if (path.is_relative() && !base.empty()) path = base / path;
    if (confine && (!PathFromUtf8(source).is_relative() || !Within(base, path))) {
      throw UsageError{what +
                       ": its file must be in the table's directory or below it "
                       "(--allow-key-paths allows any)"};
    }
    std::ifstream in(path, std::ios::binary);
    // The path is not repeated: a key typed where its file was meant would be shown.
    if (!in) throw UsageError{what + ": cannot read its file (" + std::strerror(errno) + ")"};
    if (!ReadAtMost(in, kMaxSecretFileBytes, text)) {
      throw UsageError{what + ": its file does not hold a key (one line)"};
    }
  }
  // One line end at the end is how files are written; anything else belongs to the key.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.find_first_of("\r\n") != std::string::npos) {
    throw UsageError{what + ": its file does not hold a key (one line)"};
  }
  return text;
}

void RequireConfirmable(const Options& o, const std::string& action, bool stdin_taken) {
  if (o.yes) return;
  if (!StdinIsTerminal() || stdin_taken) {
    throw UsageError{"refusing to " + action +
                     " without confirmation: standard input is not a terminal; add --yes"};
  }
}

void Confirm(const Options& o, const std::string& action, const std::vector<std::string>& targets,
             const std::vector<std::string>& details, bool stdin_taken) {
  if (o.yes) return;
  RequireConfirmable(o, action, stdin_taken);
  std::cerr << action << " on " << targets.size() << (targets.size() == 1 ? " device" : " devices")
            << ":";
  for (const auto& t : targets) std::cerr << " " << t;
  std::cerr << "\n";
  for (const auto& d : details) std::cerr << "  " << TerminalSafe(d) << "\n";
  std::cerr << "Proceed? [y/N] " << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  if (!kvr::fleet::IsYes(answer)) throw RunError{"cancelled"};
}

// d[i][j] is the number of edits between the first i characters of a and the first j of b, so the
// last cell is the answer. "scna" against "scan" gives 1, where substitutions alone would need 2.
size_t EditDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment: insertions, deletions, substitutions and swaps of neighbours.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  // Against an empty word, each character costs one edit.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The last two characters are the same pair in reverse order: one edit on top of the words
      // without them. Both indexes must exceed 1, or the look two back would leave the strings.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// On equal distance the earlier name wins. "rebot" is 1 edit from "reboot" and 2 < 5, so it is
// suggested; "st" is 1 edit from "set", but 2 is not below 2, so nothing is.
std::optional<std::string> ClosestName(std::string_view word,
                                       const std::vector<std::string>& names) {
  std::optional<std::string> best;
  size_t best_distance = 0;
  for (const auto& name : names) {
    const size_t distance = EditDistance(word, name);
    if (!best || distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  // Close enough to be a typo: at most two edits, and fewer than half the word.
  if (!best || best_distance > 2 || best_distance * 2 >= word.size()) return std::nullopt;
  return best;
}

namespace {

// The dashes are put back because the names are compared with words as typed. Options without a
// long name add nothing.
std::vector<std::string> LongOptionNames(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const auto& n : option->get_lnames()) names.push_back("--" + n);
  }
  return names;
}

}  // namespace

// CLI11 repeats an unexpected argument whole, and "--web-key=..." (or the word after an unknown
// option) may be a key typed where its file was meant: name the unknown options, nothing more.
std::string UnexpectedArguments(const CLI::App& app, const std::vector<const CLI::App*>& commands,
                                int argc, char** argv) {
  // Until a command's name is met, options are looked up in the program itself. The first match
  // switches to that command, and later words no longer can.
  const CLI::App* command = &app;
  std::vector<std::string> unknown;
  std::string hint;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // What follows "--" is positional even with a leading dash, so it cannot be an unknown option.
    if (arg == "--") break;
    if (command == &app) {
      const auto it = std::find_if(commands.begin(), commands.end(),
                                   [&](const CLI::App* c) { return c->get_name() == arg; });
      if (it != commands.end()) {
        command = *it;
        continue;
      }
    }
    // Skips plain words, which may be values, and the single "-" that stands for standard input.
    if (arg.size() < 2 || arg[0] != '-') continue;
    // Cuts the value off: "--web-key=abc" is kept as "--web-key". Without "=" the whole argument
    // is the name.
    const std::string name = arg.substr(0, arg.find('='));
    if (command->get_option_no_throw(name) || app.get_option_no_throw(name)) continue;
    unknown.push_back(name);
    if (hint.empty() && name.ends_with("-key") && command->get_option_no_throw(name + "-file")) {
      hint = "; a key is never taken from the command line: use " + name +
             "-file with a file or - (standard input)";
    }
  }
  const std::string help =
      command == &app ? std::string("kvrctl --help") : "kvrctl " + command->get_name() + " --help";
  if (unknown.empty()) return "unexpected argument" + hint + " (see " + help + ")";
  std::string names;
  for (const auto& n : unknown) names += (names.empty() ? "" : " ") + n;
  std::string suggestion;
  // A suggestion is made for a single unknown option only, and not when the hint already says what
  // to use.
  if (hint.empty() && unknown.size() == 1) {
    if (const auto close = ClosestName(unknown.front(), LongOptionNames(*command))) {
      suggestion = "; did you mean " + *close + "?";
    }
  }
  return (unknown.size() == 1 ? "unknown option " : "unknown options ") + names + hint +
         suggestion + " (see " + help + ")";
}

// Looks at the first argument alone. Nothing is returned when it is absent, empty, an option or a
// known command, so the caller can go on.
std::optional<std::string> UnknownCommand(const std::vector<const CLI::App*>& commands, int argc,
                                          char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string word = argv[1];
  if (word.empty() || word[0] == '-') return std::nullopt;
  std::vector<std::string> names;
  for (const CLI::App* c : commands) {
    if (c->get_name() == word) return std::nullopt;
    names.push_back(c->get_name());
  }
  std::string message = "unknown command \"" + word + "\"";
  if (const auto close = ClosestName(word, names)) {
    message += "; did you mean \"" + *close + "\"?";
  } else {
    std::string all;
    for (const auto& n : names) all += (all.empty() ? "" : ", ") + n;
    message += " (commands: " + all + ")";
  }
  return message;
}

}  // namespace kvrctl
