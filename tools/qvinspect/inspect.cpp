// The core's decisions, applied in directory order as the core applies them
// (plugin_loader.cpp): the listing rules, opening, Load, its result and
// error, the core's own id, and ids already held.
#include "tools/qvinspect/inspect.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "plugin/entry_names.h"
#include "support/display_name.h"
#include "tools/qvinspect/elf_symbols.h"

namespace qvinspect {

// Pads to eight digits, so id 42 reads 0x0000002A; with the terminator that takes 11 of the 16
// bytes.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

namespace {

// Signal 11 gives "signal 11, SIGSEGV" on Linux; a number without an abbreviation gives the number
// alone.
std::string SignalText(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return "signal " + std::to_string(sig) + (abbrev != nullptr ? std::string(", SIG") + abbrev : "");
}

// A nonzero signal takes precedence; exitStatus has a meaning only when the child exited by
// itself.
std::string EndText(const LoadProbe& probe) {
  if (probe.signal != 0) return SignalText(probe.signal);
  return "exit status " + std::to_string(probe.exitStatus);
}

// The size test comes first because size() - 3 would wrap round for a shorter name.
bool EndsWithSo(const std::string& name) {
  return name.size() >= 3 && name.compare(name.size() - 3, 3, ".so") == 0;
}

bool Has(const LoadProbe& probe, int code) { return (probe.entryMask & (1u << code)) != 0; }

// `path` made absolute from the working directory, without "." and ".."
// and without a trailing slash (the core's own directory is absolute).
std::string Absolute(const std::string& path) {
  std::filesystem::path full(path);
  if (full.is_relative()) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) full = std::filesystem::path(cwd) / full;
  }
  std::string text = full.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why the listing leaves an entry alone, when it does.
bool ListingVerdict(const plugin_rules::Entry& entry, EntryReport& r) {
  switch (entry.listing) {
    case plugin_rules::Listing::LOAD:
      return false;
    case plugin_rules::Listing::NOT_REGULAR:
      r.verdict = Verdict::REFUSED;
      r.reason = std::string("not a regular file (") + r.fileType + "): not opened";
      break;
    case plugin_rules::Listing::UNREACHABLE:
      r.verdict = Verdict::REFUSED;
      r.reason = std::string("cannot be reached (") + std::strerror(entry.statError) +
                 "), e.g. a dangling symbolic link: not opened";
      break;
    case plugin_rules::Listing::WORLD_WRITABLE:
      r.verdict = Verdict::REFUSED;
      r.reason = "world-writable: not opened (any user could replace its code)";
      break;
    default:
      r.verdict = r.counted ? Verdict::REFUSED : Verdict::SKIPPED;
      r.reason = plugin_rules::Reason(entry.listing);
      break;
  }
  return true;
}

// Warnings on a module the core accepts, from what it returned and from the
// entry points the core finds.
void WarnAboutInfo(const LoadProbe& probe, EntryReport& report) {
  const ModuleInfo& info = probe.info;
  if (info.id == 0) {
    report.warnings.push_back(
        "id 0: the core takes every post with sender 0 as a stream request, so none of this "
        "module's ordinary posts is delivered and each starts Read calls instead");
  }
  bool anyMask = false, anyButClose = false;
  for (int i = 0; i < 9; ++i) {
    anyMask |= info.masks[i] != 0;
    if (i != 5) anyButClose |= info.masks[i] != 0;
  }
  if (!anyMask && info.acceptWrite == 0) {
    report.warnings.push_back(
        "subscribes to nothing and accepts no Write: only broadcasts (IOCTL 2 and 3) reach it");
  } else if (anyButClose && info.acceptWrite == 0 && info.useReadThreads == 0) {
    report.warnings.push_back(
        "sets subscription masks but neither acceptWrite nor useReadThreads: the masks select "
        "nothing for it");
  }
  if (info.acceptWrite != 0 && !Has(probe, ENTRY_WRITE))
    report.warnings.push_back("acceptWrite is set but the library exports no Write");
  if (info.useReadThreads != 0 && !Has(probe, ENTRY_READ))
    report.warnings.push_back("useReadThreads is set but the library exports no Read");
  if (info.startIoctlThread != 0 && !Has(probe, ENTRY_IOCTL))
    report.warnings.push_back("startIoctlThread is set but the library exports no IOCTL");
}

// The reason for a probe that did not get a reply from Load.
std::string ProbeReason(const LoadProbe& probe, const InspectOptions& options) {
  switch (probe.outcome) {
    case LoadProbe::Outcome::NO_CHILD:
      return "could not be probed: " + probe.text;
    case LoadProbe::Outcome::NOT_OPENED:
      if (probe.error == EACCES && options.user) {
        return "the probe's user " + options.user->name + " cannot open it (" +
               std::strerror(probe.error) +
               "); the core, as root, may: qvinspect --keep-root probes it as root";
      }
      return std::string("cannot be opened (") + std::strerror(probe.error) + ")";
    case LoadProbe::Outcome::REFUSED_FILE:
      if (probe.listing == plugin_rules::Listing::WORLD_WRITABLE)
        return "world-writable when opened: not loaded (any user could replace its code)";
      return std::string("not a regular file (") + plugin_rules::FileTypeName(probe.mode) +
             ") when opened: not loaded";
    case LoadProbe::Outcome::OTHER_ARCHITECTURE:
      return probe.text;
    case LoadProbe::Outcome::LOADER_REFUSED:
      return "the dynamic loader refused it: " + probe.text;
    case LoadProbe::Outcome::DIED_OPENING:
      return "opening it ended the process (" + EndText(probe) +
             "): a constructor of the library or of a library it needs";
    case LoadProbe::Outcome::NO_LOAD:
      return "no Load";
    case LoadProbe::Outcome::DIED_IN_LOAD:
      return "Load ended the process (" + EndText(probe) + ")";
    case LoadProbe::Outcome::TIMED_OUT:
      return "Load did not return within " + std::to_string(options.timeoutMs / 1000) +
             " s (the core would wait for ever)";
    case LoadProbe::Outcome::RETURNED:
      break;
  }
  return "";
}

// What the symbol tables add: likely causes of a missing Load, entry points
// the core will never find though the library means them, and what could
// not be read.
void Explain(const std::string& path, const LoadProbe& probe, EntryReport& r) {
  const ElfSymbols symbols = ReadElfSymbols(path);
  if (!symbols.readable) {
    r.notes.push_back("the symbol tables cannot be read (" + symbols.problem +
                      "): why an entry point is missing cannot be told");
    return;
  }
  if (!symbols.symtabProblem.empty())
    r.notes.push_back(symbols.symtabProblem + ": a hidden entry point may go unnamed");
  if (symbols.more != 0)
    r.notes.push_back(std::to_string(symbols.more) +
                      " more symbols carry entry-point names; the first are named");
  if (probe.outcome == LoadProbe::Outcome::NO_LOAD) r.causes = ExplainMissing(symbols, "Load");
  for (int code = 1; code < ENTRY_COUNT; ++code) {
    if (Has(probe, code)) continue;
    const char* name = ENTRY_POINT_NAMES[code];
    for (const std::string& cause : ExplainMissing(symbols, name)) {
      if (cause.find("stripped") != std::string::npos) continue;
      r.warnings.push_back(std::string(name) + " is never called: " + cause);
    }
  }
}

// The module's own description, and what is wrong with it.
void Describe(const DescriptionRecord& record, EntryReport& r) {
  for (const std::string& problem : DescriptionProblems(record)) r.warnings.push_back(problem);
  if (!DescriptionUsable(record)) return;
  r.described = true;
  for (int i = 0; i < DESCRIPTION_FIELDS; ++i) {
    const DescriptionText state = record.states[i];
    if (state == DescriptionText::READ || state == DescriptionText::CUT)
      r.description[i] = std::string(record.texts[i]);
  }
}

}  // namespace

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::ACCEPTED:
      return "accepted";
    case Verdict::REFUSED:
      return "refused";
    case Verdict::SKIPPED:
      return "skipped";
  }
  return "?";
}

DirectoryReport Inspect(const std::string& path, const InspectOptions& options) {
  DirectoryReport report;
  report.probeUser = options.user;
  std::string directory = Absolute(path);
  // A path that is no directory (a file, a FIFO, a dangling link) is one
  // entry of the directory that holds it, judged as the core would judge it
  // there; one that does not exist at all is a missing directory.
  struct stat st;
  if (!(stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) &&
      lstat(directory.c_str(), &st) == 0) {
    report.file = directory.substr(directory.rfind('/') + 1);
    directory = Parent(directory);
  }
  report.directory = directory;
  const plugin_rules::DirectoryListing listing = plugin_rules::ListPluginDirectory(directory);
  report.exists = listing.exists;
  if (!listing.exists) {
    report.exitStatus = 1;
    return report;
  }
  if (listing.openError != 0) {
    report.openError = std::strerror(listing.openError);
    report.exitStatus = 1;
    return report;
  }
  report.worldWritable = listing.worldWritable;
  // The core runs in the directory of its executable, which holds plugins/.
  ProbeOptions probeOptions;
  probeOptions.workDir = Parent(directory);
  probeOptions.timeoutMs = options.timeoutMs;
  probeOptions.user = options.user;

  std::map<uint32_t, std::string> holders;  // id -> the file that holds it
  for (const plugin_rules::Entry& entry : listing.entries) {
    if (!report.file.empty() && entry.name != report.file) continue;
    EntryReport r;
    r.name = entry.name;
    r.nameIsUtf8 = IsUtf8(entry.name);
    r.listing = entry.listing;
    r.fileType = entry.mode != 0 ? plugin_rules::FileTypeName(entry.mode) : "unreachable";
    r.counted = !entry.name.empty() && entry.name[0] != '.' && EndsWithSo(entry.name);
    if (!r.nameIsUtf8) {
      r.warnings.push_back("the name is not valid UTF-8: the core loads it and names it \"" +
                           DisplayName(r.name) + "\" in its log and status document");
    }
    const std::string file = directory + "/" + entry.name;
    if (ListingVerdict(entry, r)) {
      report.entries.push_back(std::move(r));
      continue;
    }
    if (listing.worldWritable) {
      // Nothing from a directory anyone may write is opened, by the core or by us.
      r.verdict = Verdict::REFUSED;
      r.reason = "the plugins directory is world-writable: not opened";
      report.entries.push_back(std::move(r));
      continue;
    }

    r.verdict = Verdict::REFUSED;
    const LoadProbe probe = ProbeLoad(file, probeOptions);
    if (probe.opened) {
      for (int code = 0; code < ENTRY_COUNT; ++code)
        if (Has(probe, code)) r.entryPoints.push_back(ENTRY_POINT_NAMES[code]);
      Explain(file, probe, r);
      Describe(probe.description, r);
    }
    if (probe.outcome != LoadProbe::Outcome::RETURNED) {
      r.reason = ProbeReason(probe, options);
    } else {
      const ModuleInfo& info = probe.info;
      if (probe.result != 0 || info.error != 0) {
        r.reason = "Load returned " + std::to_string(probe.result) + " error " +
                   std::to_string(info.error);
      } else if (info.id == CORE_ID) {
        r.reason = "id " + Hex(info.id) + " is reserved for the core";
      } else if (auto held = holders.find(info.id); held != holders.end()) {
        r.reason = "id " + Hex(info.id) + " already held by " + held->second;
      } else {
        holders.emplace(info.id, DisplayName(r.name));
        r.verdict = Verdict::ACCEPTED;
        r.front = info.id == FrontModuleId;
        r.reason = "id " + Hex(info.id) + (r.front ? ", front module (placed first)" : "");
        WarnAboutInfo(probe, r);
      }
    }
    // Module code that failed as the unprivileged user may not fail as root,
    // nor a library it needs that only root may read.
    const bool ranCode = probe.outcome == LoadProbe::Outcome::RETURNED ||
                         probe.outcome == LoadProbe::Outcome::DIED_OPENING ||
                         probe.outcome == LoadProbe::Outcome::DIED_IN_LOAD ||
                         probe.outcome == LoadProbe::Outcome::TIMED_OUT ||
                         (probe.outcome == LoadProbe::Outcome::LOADER_REFUSED &&
                          probe.text.find(std::strerror(EACCES)) != std::string::npos);
    if (options.user && ranCode && r.verdict == Verdict::REFUSED) {
      r.notes.push_back("its code ran as " + options.user->name +
                        ", not as root like the core: a module that needs root to load fails "
                        "here (qvinspect --keep-root probes it as root)");
    }
    r.probe = probe;
    report.entries.push_back(std::move(r));
  }
  for (const EntryReport& r : report.entries) {
    const bool decides = report.file.empty() ? r.counted : true;
    if (decides && r.verdict != Verdict::ACCEPTED) report.exitStatus = 1;
  }
  return report;
}

}  // namespace qvinspect
