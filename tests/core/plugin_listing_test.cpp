// The listing rules on entries that are not plain library files: a FIFO named
// "*.so" must be skipped without being opened (opening one waits for a writer
// for ever), also when it replaces a library after the listing; a link to a
// library loads as the library, and a name that is not UTF-8 loads and is
// named with \x escapes. The rules themselves, through plugin_rules::Classify,
// on every kind of entry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "core/plugin_rules.h"
#include "support/display_name.h"
#include "tests/core/module_fixture.h"

namespace qvtest {
namespace {

using plugin_rules::Listing;

// Runs LoadPlugins with a bound; true when it returned within it. Should it
// hang on the FIFO, opening the FIFO's other end releases it, so the test
// fails instead of hanging.
bool LoadWithinBound(Core& core, const std::string& fifo) {
  auto done = std::async(std::launch::async, [&] { core.LoadPlugins(); });
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
  // Closed at once: the loader then reads the end of the file and gives up.
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) close(fd);
  done.wait();
  ADD_FAILURE() << "LoadPlugins blocked on the FIFO";
  return false;
}

TEST(PluginListingTest, FifoIsSkippedAndLinksAndNonUtf8NamesLoad) {
  ProbeClear();
  ModuleDir dir;
  LogCapture log;
  const std::string fifo = dir.plugins() + "/camera.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // A socket named *.so is no library either.
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir.plugins() + "/s.so";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  sockPath.copy(addr.sun_path, sockPath.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string real = dir.AddModule("load_probe", "real.lib", "id=1\n");
  ASSERT_EQ(symlink(real.c_str(), (dir.plugins() + "/linked.so").c_str()), 0);
  WriteFile(dir.plugins() + "/linked.so.cfg", "id=1\n");
  dir.AddModule("load_probe", "bad\xff\xfename.so", "id=2\n");

  Core core(dir.ExecutablePath());
  EXPECT_TRUE(LoadWithinBound(core, fifo));
  std::vector<std::string> names = TableNames(core);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bad\\xff\\xfename.so", "linked.so"}));
  EXPECT_TRUE(CoreMessages(log).empty());
  core.UnloadModules();
  close(sock);
}

// A file that the listing took for a library and that a module listed before
// it changes in its Load is judged again as it is opened: a FIFO or a
// directory is skipped as the listing skips one, without waiting for a
// writer; a world-writable file is refused with the listing's message.
TEST(PluginListingTest, FileChangedAfterTheListingIsJudgedAsItIsOpened) {
  struct Case {
    const char* into;
    std::string message;  // the only log line, "" for none; SECOND: the changed file
  };
  const Case cases[] = {
      {"fifo", ""},
      {"directory", ""},
      {"world-writable", "plugin SECOND is world-writable, not loaded"},
      {"gone", "PLUGINS/SECOND: cannot open shared object file: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.into);
    ProbeClear();
    ModuleDir dir;
    LogCapture log;
    const std::vector<std::string> order =
        AddInListingOrder(dir, "swaps_sibling", {"a.so", "b.so"}, {"", "id=2\n"});
    WriteFile(dir.plugins() + "/" + order[0] + ".cfg",
              "id=1\nsibling=" + order[1] + "\ninto=" + c.into + "\n");

    Core core(dir.ExecutablePath());
    EXPECT_TRUE(LoadWithinBound(core, dir.plugins() + "/" + order[1]));
    EXPECT_EQ(TableNames(core), std::vector<std::string>{order[0]});
    EXPECT_EQ(ProbeLinesWith("swapped "),
              std::vector<std::string>{"swapped " + order[1] + " into " + c.into});
    std::string expected = c.message;
    if (auto at = expected.find("PLUGINS"); at != std::string::npos)
      expected.replace(at, 7, dir.plugins());
    if (auto at = expected.find("SECOND"); at != std::string::npos)
      expected.replace(at, 6, order[1]);
    std::vector<std::string> logged;
    for (auto& [level, text] : log.Entries()) logged.push_back(text);
    EXPECT_EQ(logged,
              expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
    core.UnloadModules();
  }
}

TEST(PluginListingTest, RulesDecideByNameThenType) {
  struct stat regular {
  }, directory{}, fifo{}, writable{};
  regular.st_mode = S_IFREG | 0644;
  directory.st_mode = S_IFDIR | 0755;
  fifo.st_mode = S_IFIFO | 0644;
  writable.st_mode = S_IFREG | 0646;
  struct Case {
    const char* name;
    int statResult;
    const struct stat& st;
    Listing want;
  };
  const Case cases[] = {
      {"m.so", 0, regular, Listing::LOAD},         {".m.so", 0, regular, Listing::HIDDEN},
      {".m.so", 0, fifo, Listing::HIDDEN},         {"m.so.1", 0, regular, Listing::VERSIONED_NAME},
      {"m.SO", 0, regular, Listing::NOT_SO_NAME},  {"m.so", 0, directory, Listing::DIRECTORY},
      {"m", 0, directory, Listing::DIRECTORY},     {"m.so", 0, fifo, Listing::NOT_REGULAR},
      {"m.so", -1, regular, Listing::UNREACHABLE}, {"m.so", 0, writable, Listing::WORLD_WRITABLE},
      {"bad\xff.so", 0, regular, Listing::LOAD},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plugin_rules::Classify(c.name, c.statResult, c.st), c.want) << c.name;
}

TEST(PluginListingTest, DisplayNameEscapesOnlyInvalidBytes) {
  EXPECT_EQ(DisplayName("bad\xff\xfename.so"), "bad\\xff\\xfename.so");
  EXPECT_EQ(DisplayName("kamera-\xc3\xa4.so"), "kamera-\xc3\xa4.so");
  // An overlong form and a lone surrogate are not UTF-8.
  EXPECT_EQ(DisplayName("\xc0\xafx.so"), "\\xc0\\xafx.so");
  EXPECT_EQ(DisplayName("\xed\xa0\x80.so"), "\\xed\\xa0\\x80.so");
  EXPECT_TRUE(IsUtf8("kamera-\xc3\xa4.so"));
  EXPECT_FALSE(IsUtf8("bad\xff.so"));
}

}  // namespace
}  // namespace qvtest
