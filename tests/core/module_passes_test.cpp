// The passes after loading: Open results and times, the close order that
// Close and Unload both follow, and unloading next to call threads that are
// still inside a module.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/core/module_fixture.h"

namespace qvtest {
namespace {

class ModulePassesTest : public testing::Test {
 protected:
  void SetUp() override { ProbeClear(); }
  ModuleDir dir;
  LogCapture log;
};

// Open's result and time are recorded; a failed Open changes nothing else:
// the module is closed and unloaded like the others. Each call gets its
// records preset.
TEST_F(ModulePassesTest, OpenResultsAreRecordedAndEveryModuleIsClosedAndUnloaded) {
  auto order = AddInListingOrder(dir, "load_probe", {"a.so", "b.so"},
                                 {"id=1\nopen_result=7\nopen_ms=60\n", "id=2\n"});
  Core core(dir.ExecutablePath());
  core.Start();
  ModuleTable& table = CoreTestAccess::Modules(core);
  ASSERT_EQ(TableNames(core), order);
  EXPECT_EQ(table.Record(0).openCode, 7);
  EXPECT_GE(table.Record(0).openTime, 55);  // milliseconds
  EXPECT_LT(table.Record(0).openTime, 60000);
  EXPECT_EQ(table.Record(1).openCode, 0);
  core.Stop();
  EXPECT_TRUE(TableNames(core).empty());

  for (auto& name : order) {
    SCOPED_TRACE(name);
    EXPECT_EQ(
        ProbeLinesWith("open " + name),
        std::vector<std::string>{"open " + name + " size=20 version=1 words=0,0,0 reply=16/1,0,0"});
    EXPECT_EQ(ProbeLinesWith("close " + name),
              std::vector<std::string>{"close " + name + " size=12 version=1 word=0 reply=12/1,0"});
    EXPECT_EQ(ProbeLinesWith("unload " + name),
              std::vector<std::string>{"unload " + name + " size=8 version=1 reply=12/1,0"});
    EXPECT_FALSE(IsMapped(dir.plugins() + "/" + name));
  }
  // The one failure is named for the operator; nothing else is logged.
  EXPECT_EQ(CoreMessages(log), std::vector<std::string>{"plugin " + order[0] + " open returned 7"});
}

// Loaded with mask 5 equal to 1, 4 and 2: closed and unloaded 4, 2, 1, and
// every module is closed before any is unloaded.
TEST_F(ModulePassesTest, CloseAndUnloadFollowMaskFiveDescending) {
  auto order = AddInListingOrder(dir, "load_probe", {"a.so", "b.so", "c.so"},
                                 {"id=1\nmask5=1\n", "id=2\nmask5=4\n", "id=3\nmask5=2\n"});
  Core core(dir.ExecutablePath());
  core.Start();
  core.Stop();
  const std::vector<std::string> closeOrder{order[1], order[2], order[0]};
  EXPECT_EQ(CallsOf("close"), closeOrder);
  EXPECT_EQ(CallsOf("unload"), closeOrder);
  auto lines = ProbeLines();
  long lastClose = -1, firstUnload = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("close ", 0) == 0) lastClose = static_cast<long>(i);
    if (lines[i].rfind("unload ", 0) == 0 && firstUnload < 0) firstUnload = static_cast<long>(i);
  }
  EXPECT_LT(lastClose, firstUnload);
}

// More than 16 modules, keys compared unsigned, equal keys in table order:
// the front module, listed last, closes first among its equals.
TEST_F(ModulePassesTest, CloseOrderIsStableAndUnsignedForAnyTableSize) {
  const uint32_t keys[3] = {0x80000000u, 1u, 0u};
  std::vector<std::string> names, configs;
  const int count = 21;
  for (int i = 0; i < count; ++i) {
    names.push_back(Join({"m", std::to_string(i), ".so"}));
    const bool front = i == count - 1;
    configs.push_back(Join({"id=", std::to_string(front ? FrontModuleId : 100 + i),
                            "\nmask5=", std::to_string(keys[front ? 1 : i % 3]), "\n"}));
  }
  auto order = AddInListingOrder(dir, "load_probe", names, configs);

  Core core(dir.ExecutablePath());
  core.Start();
  core.Stop();
  std::vector<std::string> expected;
  for (int k = 0; k < 3; ++k) {
    if (keys[k] == 1u) expected.push_back(order[count - 1]);
    for (int i = 0; i < count - 1; ++i)
      if (i % 3 == k) expected.push_back(order[i]);
  }
  EXPECT_EQ(CallsOf("close"), expected);
  EXPECT_EQ(CallsOf("unload"), expected);
}

// A call thread that returns only when Close arrives (and lingers a little
// in the module's code) is waited for: when Stop returns it has left the
// module, and the library has been closed.
TEST_F(ModulePassesTest, UnloadWaitsForACallThatCloseEnds) {
  const std::string path =
      dir.AddModule("module_held_call", "held.so", "hold=close\nlinger_ms=300\n");
  Core core(dir.ExecutablePath());
  core.Start();
  ASSERT_TRUE(WaitForProbe("ioctl enter held.so"));
  core.Stop();
  EXPECT_GE(JournalIndex("ioctl leave held.so"), 0);
  EXPECT_FALSE(IsMapped(path));
  EXPECT_TRUE(CoreMessages(log).empty());
}

// A call that never returns keeps its library mapped, with a warning, while
// the other modules are unloaded as usual; the call can still finish later.
TEST_F(ModulePassesTest, UnloadLeavesTheLibraryOfARunningCallMapped) {
  const std::string held = dir.AddModule("module_held_call", "stuck.so", "id=3\nhold=release\n");
  const std::string other = dir.AddModule("load_probe", "other.so", "id=4\n");
  Core core(dir.ExecutablePath());
  core.Start();
  ASSERT_TRUE(WaitForProbe("ioctl enter stuck.so"));
  core.Stop();

  EXPECT_EQ(CoreMessages(log),
            std::vector<std::string>{"plugin stuck.so still running a call at unload, library "
                                     "left loaded (entry IOCTL)"});
  ASSERT_EQ(core.LastStopReport().modules.size(), 1u);
  EXPECT_EQ(core.LastStopReport().modules[0].runningEntry, uint32_t(ENTRY_IOCTL));
  EXPECT_EQ(core.LastStopReport().modules[0].runningStreamKey, 0u);
  EXPECT_TRUE(log.Contains(wxLOG_Warning,
                           "plugin stuck.so still running a call at unload, "
                           "library left loaded (entry IOCTL)"));
  EXPECT_GE(JournalIndex("close stuck.so"), 0);
  EXPECT_GE(JournalIndex("unload stuck.so"), 0);
  EXPECT_FALSE(IsMapped(other));
  ASSERT_TRUE(IsMapped(held));

  void* handle = dlopen(held.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto release = reinterpret_cast<void (*)()>(dlsym(handle, "held_call_release"));
  ASSERT_NE(release, nullptr);
  release();
  EXPECT_TRUE(WaitForProbe("ioctl leave stuck.so"));
  dlclose(handle);
}

// Walks of the table (as stream openings make them from call threads) may
// run while loading fills it: each walk sees only whole records.
TEST_F(ModulePassesTest, TableCanBeWalkedWhileLoadingFillsIt) {
  std::vector<std::string> names, configs;
  for (int i = 0; i < 64; ++i) {
    names.push_back(Join({"w", std::to_string(i), ".so"}));
    configs.push_back(Join({"id=", std::to_string(i == 40 ? FrontModuleId : 200 + i), "\n"}));
  }
  AddInListingOrder(dir, "load_probe", names, configs);
  Core core(dir.ExecutablePath());
  ModuleTable& table = CoreTestAccess::Modules(core);

  std::atomic<bool> done{false};
  std::atomic<long> walks{0}, broken{0};
  std::thread walker([&] {
    while (!done.load()) {
      table.WalkIf([] { return true; },
                   [&](const BusModule& module) {
                     if (!module.loaded || !module.fileName.EndsWith(".so")) ++broken;
                   });
      ++walks;
    }
  });
  const bool walking = WaitUntil([&] { return walks.load() > 0; });
  core.LoadPlugins();
  done.store(true);
  walker.join();
  ASSERT_TRUE(walking);
  EXPECT_EQ(table.size(), 64u);
  EXPECT_EQ(broken.load(), 0);
  core.UnloadModules();
}

}  // namespace
}  // namespace qvtest
