// qvinspect [--json] [--keep-root] [PATH]: what the core would load from a
// plugins directory, or do with one file in it, and why. See qvinspect.1.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/qvinspect/inspect.h"
#include "tools/qvinspect/output.h"

namespace {

// Probes of Load that take longer are reported as hanging.
constexpr int LOAD_TIMEOUT_MS = 10000;

void Usage(FILE* to) {
  std::fputs(
      "Usage: qvinspect [--json] [--keep-root] [DIR | FILE]\n"
      "Lists the plugins directory DIR (default: plugins/ beside the installed core) by the\n"
      "core's rules, calls Load of every library it would load, and reports what the core\n"
      "would do with each entry, and why. With FILE, only that file, as the core would\n"
      "judge it in its directory.\n"
      "  --json       print the report as JSON\n"
      "  --keep-root  run as root, call Load as root too (by default root's probes run as\n"
      "               nobody)\n"
      "  --help       print this text\n"
      "Exit status: 0 every *.so (or FILE) would load, 1 some would not, 2 usage error.\n",
      to);
}

// plugins/ beside this executable: the tool is installed beside the core
// (a link in bin/ resolves to it through /proc/self/exe).
std::string DefaultDirectory() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "plugins";
  self[n] = '\0';
  std::string path(self);
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/plugins";
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  bool keepRoot = false;
  std::string target;
  bool onlyOperands = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!onlyOperands && arg == "--json") {
      json = true;
    } else if (!onlyOperands && arg == "--keep-root") {
      keepRoot = true;
    } else if (!onlyOperands && (arg == "--help" || arg == "-h")) {
      Usage(stdout);
      return 0;
    } else if (!onlyOperands && arg == "--") {
      onlyOperands = true;
    } else if (!onlyOperands && arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "qvinspect: unknown option %s\n", qvinspect::Printable(arg).c_str());
      Usage(stderr);
      return 2;
    } else if (target.empty()) {
      target = arg;
    } else {
      std::fprintf(stderr, "qvinspect: only one directory or file may be given\n");
      Usage(stderr);
      return 2;
    }
  }
  if (target.empty()) target = DefaultDirectory();

  qvinspect::InspectOptions options;
  options.timeoutMs = LOAD_TIMEOUT_MS;
  if (!keepRoot) options.user = qvinspect::UnprivilegedUser();
  const qvinspect::DirectoryReport report = qvinspect::Inspect(target, options);
  const std::string text = json ? qvinspect::FormatJson(report) : qvinspect::FormatTable(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return report.exitStatus;
}
