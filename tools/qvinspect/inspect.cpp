// The core's decisions, applied in directory order as the core applies them
// (plugin_loader.cpp): the listing rules, opening, Load, its result and
// error, the core's own id, and ids already held.
#include "tools/qvinspect/inspect.h"

#include <signal.h>
#include <string.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "tools/qvinspect/elf_symbols.h"

namespace qvinspect {

namespace {

// Walks a plugins directory and gives each entry a verdict, a reason and warnings, in the order of
// the listing. The listing rules come first; only an entry marked kLoad, in a directory that is
// not world-writable, has its symbols read and its Load run in a child by ProbeLoad. The returned
// ModuleInfo is then judged against the ids of modules accepted earlier in the same run, so the
// order of entries decides who keeps a duplicate id. Once all verdicts are known, a last pass
// derives the exit status from them.
const char* const kEntryNames[ENTRY_COUNT] = {"Load", "Unload", "Open", "Close",
                                              "Read", "Write",  "Seek", "IOCTL"};

// Pads to eight digits, so id 42 reads 0x0000002A; with the terminator that takes 11 of the 16
// bytes.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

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

// Warnings on a module the core accepts.
void WarnAboutInfo(const ModuleInfo& info, const ElfSymbols& symbols, EntryReport& report) {
  // Runs only for accepted modules, and its warnings change neither the verdict nor the exit
  // status.
  if (info.id == 0) {
    report.warnings.push_back(
        "id 0: the core takes every post with sender 0 as a stream request, so none of this "
        "module's ordinary posts is delivered and each starts Read calls instead");
  }
  bool anyMask = false, anyButClose = false;
  for (int i = 0; i < 9; ++i) {
    anyMask |= info.masks[i] != 0;
    // Mask 5 is left out of the second test: a module with only that mask set, and neither
    // acceptWrite nor useReadThreads, gets neither of the two warnings below.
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
  // These three checks compare what the module asked for at run time with the symbols read from
  // its file; a flag without its entry point is reported but does not refuse the module.
  if (info.acceptWrite != 0 && !Exports(symbols, "Write"))
    report.warnings.push_back("acceptWrite is set but the library exports no Write");
  if (info.useReadThreads != 0 && !Exports(symbols, "Read"))
    report.warnings.push_back("useReadThreads is set but the library exports no Read");
  if (info.startIoctlThread != 0 && !Exports(symbols, "IOCTL"))
    report.warnings.push_back("startIoctlThread is set but the library exports no IOCTL");
}

}  // namespace

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kAccepted:
      return "accepted";
    case Verdict::kRefused:
      return "refused";
    case Verdict::kSkipped:
      return "skipped";
  }
  return "?";
}

DirectoryReport Inspect(const std::string& directory, int timeoutMs) {
  DirectoryReport report;
  report.directory = directory;
  const plugin_rules::DirectoryListing listing = plugin_rules::ListPluginDirectory(directory);
  report.exists = listing.exists;
  // A directory that is missing or cannot be listed ends the inspection with status 1 and no
  // entries; openError is filled only in the second case.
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
  std::string workDir = directory;
  while (workDir.size() > 1 && workDir.back() == '/') workDir.pop_back();
  const size_t slash = workDir.rfind('/');
  // Takes the parent of the directory: "/opt/app/plugins/" gives "/opt/app", "/plugins" gives "/",
  // and a bare "plugins" gives ".".
  workDir = slash == std::string::npos ? "." : (slash == 0 ? "/" : workDir.substr(0, slash));

  std::map<uint32_t, std::string> holders;  // id -> the file that holds it
  for (const plugin_rules::Entry& entry : listing.entries) {
    EntryReport r;
    r.name = plugin_rules::DisplayName(entry.name);
    r.nameIsUtf8 = plugin_rules::IsUtf8(entry.name);
    r.listing = entry.listing;
    r.fileType = entry.mode != 0 ? plugin_rules::FileTypeName(entry.mode) : "unreachable";
    // Tests the raw name, not the display name. "a.so" is counted, while ".a.so" and "notes.txt"
    // are not and cannot affect the exit status.
    r.counted = !entry.name.empty() && entry.name[0] != '.' && EndsWithSo(entry.name);
    if (!r.nameIsUtf8) {
      r.warnings.push_back("the name is not valid UTF-8: the core loads it and names it \"" +
                           r.name + "\" in its log and status document");
    }
    // Built from the raw bytes of the name, since the display form may differ from what is on
    // disk.
    const std::string path = directory + "/" + entry.name;

    switch (entry.listing) {
      case plugin_rules::Listing::kLoad:
        break;
      case plugin_rules::Listing::kNotRegular:
        r.verdict = Verdict::kRefused;
        r.reason = std::string("not a regular file (") + r.fileType + "): not opened";
        break;
      case plugin_rules::Listing::kUnreachable:
        r.verdict = Verdict::kRefused;
        r.reason = std::string("cannot be reached (") + std::strerror(entry.statError) +
                   "), e.g. a dangling symbolic link: not opened";
        break;
      case plugin_rules::Listing::kWorldWritable:
        r.verdict = Verdict::kRefused;
        r.reason = "world-writable: not opened (any user could replace its code)";
        break;
      default:
        // The remaining listing results refuse a visible "*.so" but merely skip other names, which
        // keeps unrelated files from looking like failures.
        r.verdict = r.counted ? Verdict::kRefused : Verdict::kSkipped;
        r.reason = plugin_rules::Reason(entry.listing);
        break;
    }
    if (entry.listing != plugin_rules::Listing::kLoad) {
      report.entries.push_back(std::move(r));
      continue;
    }
    // Tested after the listing result, so an entry that is refused or skipped for its own sake
    // keeps its more specific reason.
    if (listing.worldWritable) {
      // Nothing from a directory anyone may write is opened, by the core or by us.
      r.verdict = Verdict::kRefused;
      r.reason = "the plugins directory is world-writable: not opened";
      report.entries.push_back(std::move(r));
      continue;
    }

    const ElfSymbols symbols = ReadElfSymbols(path);
    // Refused is the starting point, so the cases below need only give a reason; kReturned is the
    // one case that can change it to accepted.
    r.verdict = Verdict::kRefused;
    const LoadProbe probe = ProbeLoad(path, workDir, timeoutMs);
    // An entry code is the index into kEntryNames, which gives the list its order. It comes from
    // the file's symbols, so it is filled even when the probe failed.
    for (int code = 0; code < ENTRY_COUNT; ++code)
      if (Exports(symbols, kEntryNames[code])) r.entryPoints.push_back(kEntryNames[code]);
    switch (probe.outcome) {
      case LoadProbe::Outcome::kNoChild:
        r.reason = "could not be probed: " + probe.error;
        break;
      case LoadProbe::Outcome::kOpenFailed:
        r.reason = "the dynamic loader refused it: " + probe.error;
        break;
      case LoadProbe::Outcome::kDiedOpening:
        r.reason = "opening it ended the process (" + EndText(probe) +
                   "): a constructor of the library or of a library it needs";
        break;
      case LoadProbe::Outcome::kNoLoad:
        r.reason = "no Load";
        r.causes = ExplainMissing(symbols, "Load");
        break;
      case LoadProbe::Outcome::kDiedInLoad:
        r.reason = "Load ended the process (" + EndText(probe) + ")";
        break;
      case LoadProbe::Outcome::kTimedOut:
        // Integer division: 10000 ms is shown as 10 s, and a limit that is not a whole number of
        // seconds is rounded down.
        r.reason = "Load did not return within " + std::to_string(timeoutMs / 1000) +
                   " s (the core would wait for ever)";
        break;
      case LoadProbe::Outcome::kReturned: {
        const ModuleInfo& info = probe.info;
        // Either value alone refuses the module: a result of 0 with error 5 gives "Load returned 0
        // error 5". This precedes the id checks, so the id of a failed Load is not looked at.
        if (probe.result != 0 || info.error != 0) {
          r.reason = "Load returned " + std::to_string(probe.result) + " error " +
                     std::to_string(info.error);
        } else if (info.id == CORE_ID) {
          r.reason = "id " + Hex(info.id) + " is reserved for the core";
        } else if (auto held = holders.find(info.id); held != holders.end()) {
          r.reason = "id " + Hex(info.id) + " already held by " + held->second;
        } else {
          // Only an accepted module takes its id. If a.so and b.so both return id 7, the one
          // listed first is accepted and the other is refused as "already held"; a module refused
          // earlier blocks nobody.
          holders.emplace(info.id, r.name);
          r.verdict = Verdict::kAccepted;
          // The flag and the text record the front placement; the entry itself stays in directory
          // order in the report.
          r.front = info.id == FrontModuleId;
          r.reason = "id " + Hex(info.id) + (r.front ? ", front module (placed first)" : "");
          WarnAboutInfo(info, symbols, r);
        }
        break;
      }
    }
    // Entry points the core will never find, though the library means them.
    for (int code = 1; code < ENTRY_COUNT; ++code) {
      for (const std::string& cause : ExplainMissing(symbols, kEntryNames[code])) {
        // Matches the wording of the fallback cause in ExplainMissing, so the two must change
        // together. Without this test, a stripped library would get a warning for each entry point
        // it simply does not have.
        if (cause.find("stripped") != std::string::npos) continue;
        r.warnings.push_back(std::string(kEntryNames[code]) + " is never called: " + cause);
      }
    }
    r.probe = probe;
    report.entries.push_back(std::move(r));
  }
  // Uncounted entries are passed over, so a directory with no visible "*.so" ends with status 0.
  for (const EntryReport& r : report.entries)
    if (r.counted && r.verdict != Verdict::kAccepted) report.exitStatus = 1;
  return report;
}

}  // namespace qvinspect
