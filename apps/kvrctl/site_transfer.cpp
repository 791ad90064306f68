// kvrctl site export and kvrctl site import: a site moved between PCs as a document
// (inventory/site_transfer.h). The export goes to standard output or a file; the import reads a
// file or standard input, checks the whole document before anything is written, and writes it in
// one transaction.

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "apps/kvrctl/cli.h"
#include "apps/kvrctl/terminal.h"
#include "fleet/output.h"
#include "inventory/site_store.h"
#include "inventory/site_transfer.h"

namespace kvrctl {

using kvr::fleet::TerminalSafe;
using kvr::inventory::SiteExists;
using kvr::inventory::StoreError;

namespace {

struct TransferArgs {
  std::string name;  // export: the site
  bool history = false;
  std::string output;  // export: a file instead of standard output
  std::string file;    // import: the document, "-" for standard input
  bool merge = false;
  std::string as;
};

// At most `limit` bytes and one more, so that a larger input is told apart.
std::string ReadAtMost(std::istream& in, size_t limit) {
  std::string out;
  char buffer[65536];
  while (out.size() <= limit && in.read(buffer, sizeof buffer).gcount() > 0) {
    out.append(buffer, static_cast<size_t>(in.gcount()));
  }
  return out;
}

int RunExport(const TransferArgs& a) {
  auto store = OpenSiteStore();
  std::optional<kvr::inventory::SiteSnapshot> snapshot;
  try {
    snapshot = store->Snapshot(a.name, a.history);
  } catch (const StoreError& e) {
    throw RunError{e.what()};
  }
  if (!snapshot) throw UsageError{"no site named \"" + a.name + "\" (kvrctl site list)"};
  const std::string text = kvr::inventory::SiteDocumentText(*snapshot);
  if (a.output.empty()) {
    std::cout << text << std::flush;
    if (!std::cout) throw RunError{"the document could not be written to standard output"};
    return kExitOk;
  }
  std::ofstream out(PathFromUtf8(a.output), std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw RunError{"cannot write " + a.output};
  std::cerr << "site " << TerminalSafe(snapshot->site.name) << " exported to "
            << TerminalSafe(a.output) << ": " << snapshot->devices.size() << " devices"
            << (a.history ? ", " + std::to_string(snapshot->jobs.size()) + " jobs, " +
                                std::to_string(snapshot->events.size()) + " history lines"
                          : std::string())
            << "\n";
  return kExitOk;
}

int RunImport(const Options& o, const TransferArgs& a) {
  std::string text;
  if (a.file == "-") {
    text = ReadAtMost(std::cin, kvr::inventory::kMaxSiteDocumentBytes);
  } else {
    std::ifstream in(PathFromUtf8(a.file), std::ios::binary);
    if (!in) throw UsageError{"cannot read " + a.file};
    text = ReadAtMost(in, kvr::inventory::kMaxSiteDocumentBytes);
  }
  // What editors and PowerShell's redirection put in front of a text.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  if (text.rfind("\xFF\xFE", 0) == 0 || text.rfind("\xFE\xFF", 0) == 0) {
    throw UsageError{
        "the document is UTF-16 text (PowerShell's > writes that); export it with "
        "kvrctl site export NAME --output FILE"};
  }
  std::string error;
  const auto snapshot = kvr::inventory::ParseSiteDocumentText(text, &error);
  if (!snapshot) throw UsageError{error + "; nothing was imported"};
  if (!a.as.empty()) {
    if (const auto problem =
            kvr::inventory::LabelProblem(a.as, kvr::inventory::kMaxSiteNameBytes)) {
      throw UsageError{"--as: the name " + *problem};
    }
  }
  auto store = OpenSiteStore();
  kvr::inventory::ImportRequest request;
  if (!a.as.empty()) request.as = a.as;
  request.merge = a.merge;
  kvr::inventory::ImportReport report;
  try {
    report = store->ImportSite(*snapshot, request);
  } catch (const SiteExists& e) {
    throw UsageError{std::string(e.what()) +
                     "; nothing was imported (--as NEWNAME imports it under another name, "
                     "--merge into that site)"};
  } catch (const StoreError& e) {
    throw RunError{std::string(e.what()) + "; nothing was imported"};
  }
  if (o.json) {
    std::cout << nlohmann::json({{"site", report.site},
                                 {"merged", report.merged},
                                 {"devices_added", report.devices_added},
                                 {"devices_updated", report.devices_updated},
                                 {"jobs_added", report.jobs_added},
                                 {"events_added", report.events_added}})
                     .dump(2)
              << "\n";
    return kExitOk;
  }
  std::string line = report.merged
                         ? "merged into site " + TerminalSafe(report.site) + ": " +
                               std::to_string(report.devices_added) + " devices added, " +
                               std::to_string(report.devices_updated) + " updated"
                         : "site " + TerminalSafe(report.site) +
                               " imported: " + std::to_string(report.devices_added) + " devices";
  if (snapshot->history) {
    line += ", " + std::to_string(report.jobs_added) + " jobs and " +
            std::to_string(report.events_added) + " history lines added";
  }
  std::cout << line << "\n";
  return kExitOk;
}

}  // namespace

std::function<std::optional<int>()> AddSiteTransferCommands(CLI::App& site, Options& o) {
  auto a = std::make_shared<TransferArgs>();
  auto* exp = site.add_subcommand(
      "export", "write a site as a JSON document, to move it to another PC (no keys in it)");
  exp->add_option("NAME", a->name, "the site")->required();
  exp->add_flag("--history", a->history, "with its devices' history and the jobs that made it");
  exp->add_option("-o,--output", a->output,
                  "write the document to this file instead of standard output");
  exp->footer(
      "The document holds the site (name, ranges, adapter, notes) and its devices (MAC, name,\n"
      "tags, expected, first and last seen, address, model, firmware, the settings that are no\n"
      "secret). Keys are never in the site store, so never in the document.\n"
      "\n"
      "Examples:\n"
      "  kvrctl site export \"Plant 4\" > plant4.json\n"
      "  kvrctl site export \"Plant 4\" --history --output plant4.json   (PowerShell: use "
      "--output)");
  auto* imp =
      site.add_subcommand("import", "add a site from a document that kvrctl site export wrote");
  imp->add_option("FILE", a->file, "the document, or - for standard input")->required();
  imp->add_flag("--merge", a->merge, "into the site of that name when there is one (see below)");
  imp->add_option("--as", a->as, "import under this name instead of the document's");
  imp->add_flag("--json", o.json, "JSON on standard output");
  imp->footer(
      "The whole document is checked before anything is written, and written at once: a\n"
      "refused document leaves the store as it was. A site of the same name is refused unless\n"
      "--merge or --as NEWNAME is given.\n"
      "\n"
      "--merge matches devices by MAC and loses nothing the store holds: devices new to the\n"
      "site are added; for a device the site knows, the file's name replaces the store's when\n"
      "the file gives one, the file's tags join the store's, a device expected on either side\n"
      "stays expected, and the address, model, firmware and settings come from whichever side\n"
      "saw the device last. The site's own ranges, adapter and notes are kept. History lines and\n"
      "jobs the site already holds are not added twice, so merging a file again changes nothing.\n"
      "\n"
      "Examples:\n"
      "  kvrctl site import plant4.json\n"
      "  kvrctl site import plant4.json --as \"Plant 4 (laptop B)\"\n"
      "  kvrctl site import - --merge < plant4.json");
  return [&o, a, exp, imp]() -> std::optional<int> {
    if (exp->parsed()) return RunExport(*a);
    if (imp->parsed()) return RunImport(o, *a);
    return std::nullopt;
  };
}

}  // namespace kvrctl
