// Loading: which files of the plugins directory are taken, what Load
// receives, which modules are refused and with which message, and the order
// of the table.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bus/host_callback.h"
#include "core/plugin_open.h"
#include "tests/core/module_fixture.h"

namespace qvtest {
namespace {

class PluginLoaderTest : public testing::Test {
 protected:
  void SetUp() override { ProbeClear(); }
  ModuleDir dir;
  LogCapture log;
};

// Only plain, visible files whose whole name matches "*.so" are looked at;
// a library without Load is closed untouched, and the core logs nothing of
// its own for any of them.
TEST_F(PluginLoaderTest, ListingTakesOnlyPlainVisibleFilesNamedSo) {
  std::filesystem::create_directory(dir.plugins() + "/extra.so");
  dir.AddModule("load_probe", "camera.so.1");
  dir.AddModule("load_probe", ".camera.so");
  WriteFile(dir.plugins() + "/notlib.so", "not a shared library\n");
  const std::string noEntry = dir.AddModule("load_without_entry", "noentry.so");
  dir.AddModule("load_probe", "good.so");

  Core core(dir.ExecutablePath());
  core.LoadPlugins();
  EXPECT_EQ(TableNames(core), std::vector<std::string>{"good.so"});
  EXPECT_EQ(CallsOf("load"), std::vector<std::string>{"good.so"});
  EXPECT_FALSE(IsMapped(noEntry));

  core.OpenModules();
  core.CloseModules();
  core.UnloadModules();
  EXPECT_TRUE(CoreMessages(log).empty());
  // The library without Load never had any of its other entry points called.
  for (const char* verb : {"open", "close", "unload"})
    EXPECT_EQ(CallsOf(verb), std::vector<std::string>{"good.so"}) << verb;
}

// A directory or module file that any user may write is refused; group
// write is allowed.
TEST_F(PluginLoaderTest, WorldWritableDirectoryOrFileIsRefused) {
  struct Case {
    const char* what;
    mode_t dirMode;
    mode_t fileMode;
    bool loaded;
    std::string message;  // empty: none of the core's own
  };
  const Case cases[] = {
      {"group-writable", 0775, 0775, true, ""},
      {"world-writable file", 0755, 0757, false, "plugin m.so is world-writable, not loaded"},
      {"world-writable directory", 0777, 0755, false,
       "plugin directory PLUGINS is world-writable, no plugin loaded"},
      {"sticky world-writable directory", 01777, 0755, false,
       "plugin directory PLUGINS is world-writable, no plugin loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeClear();
    ModuleDir local;
    LogCapture capture;
    const std::string path = local.AddModule("load_probe", "m.so");
    chmod(path.c_str(), c.fileMode);
    chmod(local.plugins().c_str(), c.dirMode);

    Core core(local.ExecutablePath());
    core.LoadPlugins();
    EXPECT_EQ(TableNames(core).size(), c.loaded ? 1u : 0u);
    EXPECT_EQ(CallsOf("load").size(), c.loaded ? 1u : 0u);  // never mapped when refused
    std::string expected = c.message;
    if (auto at = expected.find("PLUGINS"); at != std::string::npos)
      expected.replace(at, 7, local.plugins());
    std::vector<std::string> want;
    if (!expected.empty()) want.push_back(expected);
    EXPECT_EQ(CoreMessages(capture), want);
    core.UnloadModules();
  }
}

TEST_F(PluginLoaderTest, MissingDirectoryIsNotListedAndEmptyOneIs) {
  Core empty(dir.ExecutablePath());
  empty.LoadPlugins();
  EXPECT_TRUE(TableNames(empty).empty());

  TempDir bare;  // no plugins directory at all
  Core missing(wxFileName(wxString::FromUTF8(bare.path()), "qvServer"));
  missing.LoadPlugins();
  EXPECT_TRUE(TableNames(missing).empty());
  EXPECT_TRUE(log.Entries().empty());

  // Start and Stop go through the whole sequence without modules.
  EXPECT_TRUE(missing.Start());
  missing.Stop();
  EXPECT_FALSE(CoreTestAccess::HasTrigger(missing));
}

// A refused module has had Load called and nothing else; its library is
// closed and the table stays empty.
TEST_F(PluginLoaderTest, RefusedLoadIsLoggedAndClosed) {
  struct Case {
    std::string config;
    wxLogLevel level;
    std::string message;
  };
  const Case cases[] = {
      {"load_result=3\n", wxLOG_Error, "plugin m.so load returned 3 error 0"},
      {"load_error=5\n", wxLOG_Error, "plugin m.so load returned 0 error 5"},
      {"load_result=-1\nload_error=-2\n", wxLOG_Error, "plugin m.so load returned -1 error -2"},
      {"id=0x80000000\n", wxLOG_Error,
       "plugin m.so ID 0x80000000 is reserved for the core, not loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProbeClear();
    ModuleDir local;
    LogCapture capture;
    const std::string path = local.AddModule("load_probe", "m.so", c.config);

    Core core(local.ExecutablePath());
    core.Start();
    EXPECT_TRUE(TableNames(core).empty());
    EXPECT_FALSE(IsMapped(path));
    core.Stop();

    EXPECT_EQ(CoreMessages(capture), std::vector<std::string>{c.message});
    EXPECT_TRUE(capture.Contains(c.level, c.message));
    EXPECT_EQ(CallsOf("load").size(), 1u);
    EXPECT_EQ(ProbeLines().size(), 1u) << "a refused module gets no call after Load";
  }
}

// Of two modules with one id the first listed stays; the second has its Load
// called, is closed with the warning, and never gets Unload. Id 0 is an id
// like any other.
TEST_F(PluginLoaderTest, DuplicateIdKeepsTheFirstListed) {
  for (const char* id : {"0", "0xABCDEF01"}) {
    SCOPED_TRACE(id);
    ProbeClear();
    ModuleDir local;
    LogCapture capture;
    const std::string cfg = std::string("id=") + id + "\n";
    auto order = AddInListingOrder(local, "load_probe", {"a.so", "b.so"}, {cfg, cfg});

    Core core(local.ExecutablePath());
    core.Start();
    EXPECT_EQ(TableNames(core), std::vector<std::string>{order[0]});
    EXPECT_FALSE(IsMapped(local.plugins() + "/" + order[1]));
    core.Stop();

    char message[128];
    std::snprintf(message, sizeof message, "plugin %s ID 0x%08lX already loaded", order[1].c_str(),
                  std::strtoul(id, nullptr, 0));
    EXPECT_EQ(CoreMessages(capture), std::vector<std::string>{message});
    EXPECT_TRUE(capture.Contains(wxLOG_Warning, message));
    EXPECT_EQ(CallsOf("load"), order);
    for (const char* verb : {"open", "close", "unload"})
      EXPECT_EQ(CallsOf(verb), std::vector<std::string>{order[0]}) << verb;
  }
}

// The module with FrontModuleId goes first even when listed last; the others
// keep listing order, and so do the calls that follow the table.
TEST_F(PluginLoaderTest, FrontModuleListedLastComesFirst) {
  auto order = AddInListingOrder(dir, "load_probe", {"x.so", "y.so", "z.so"},
                                 {"id=1\n", "id=2\n", "id=0x00060000\n"});
  Core core(dir.ExecutablePath());
  core.Start();
  const std::vector<std::string> table{order[2], order[0], order[1]};
  EXPECT_EQ(TableNames(core), table);
  EXPECT_EQ(CallsOf("load"), order);
  EXPECT_EQ(CallsOf("open"), table);
  core.Stop();
}

// What Load receives, and that ModuleInfo is stored as the module left it
// (its header included) with the time Load took.
TEST_F(PluginLoaderTest, LoadReceivesPresetRecordsAndInfoIsStoredAsReturned) {
  dir.AddModule("load_probe", "m.so", "id=0x42\ninfo_size=99\ninfo_version=7\nload_ms=60\n");
  Core core(dir.ExecutablePath());
  core.LoadPlugins();

  char expected[256];
  std::snprintf(expected, sizeof expected,
                "load m.so size=%zu version=3 context=%p callback=%p info=64/1 zero=1 waited=1",
                sizeof(LoadParams), static_cast<void*>(&core),
                reinterpret_cast<void*>(&host::HostCallback));
  EXPECT_EQ(ProbeLinesWith("load "), std::vector<std::string>{expected});

  ModuleTable& table = CoreTestAccess::Modules(core);
  ASSERT_EQ(table.size(), 1u);
  const ModuleInfo& info = table[0].info;
  EXPECT_EQ(info.header.size, 99u);
  EXPECT_EQ(info.header.version, 7u);
  EXPECT_EQ(info.id, 0x42u);
  EXPECT_EQ(info.reserved0, 0xA5A5A5A5u);
  EXPECT_GE(table.Record(0).loadTime, 55);  // milliseconds, not seconds or microseconds
  EXPECT_LT(table.Record(0).loadTime, 60000);
  core.UnloadModules();
}

// A module that asks for it gets IOCTL command 1 on a call thread started
// before the next library is loaded: the next module's Load waits for that
// call and would time out if the thread started later.
TEST_F(PluginLoaderTest, IoctlCommandOneRunsBeforeTheNextLibraryLoads) {
  auto order = AddInListingOrder(dir, "load_probe", {"a.so", "b.so"}, {"", ""});
  WriteFile(dir.plugins() + "/" + order[0] + ".cfg", "id=1\nstart_ioctl=1\n");
  WriteFile(dir.plugins() + "/" + order[1] + ".cfg",
            "id=2\nload_waits_for=ioctl " + order[0] + "\n");

  Core core(dir.ExecutablePath());
  core.LoadPlugins();
  char ioctl[256];
  std::snprintf(ioctl, sizeof ioctl,
                "ioctl %s command=1 size=%zu input=8/1,0,0 reply=%zu/1 command=1 output=8/1",
                order[0].c_str(), sizeof(IoctlRequest), sizeof(IoctlReply));
  EXPECT_EQ(ProbeLinesWith("ioctl "), std::vector<std::string>{ioctl});
  EXPECT_LT(JournalIndex("ioctl "), JournalIndex("load " + order[1]));
  auto second = ProbeLinesWith("load " + order[1]);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].ends_with("waited=1")) << second[0];

  ModuleTable& table = CoreTestAccess::Modules(core);
  ASSERT_EQ(table.size(), 2u);
  core.CloseModules();
  core.UnloadModules();
}

// A module of another machine, width or byte order is refused before the
// dynamic loader sees it, with a message that names both architectures
// (the loader would say only "wrong ELF class" or "invalid ELF header").
TEST_F(PluginLoaderTest, OtherArchitectureIsRefusedNamingBoth) {
  unsigned char self[20];
  {
    std::ifstream exe("/proc/self/exe", std::ios::binary);
    ASSERT_TRUE(exe.read(reinterpret_cast<char*>(self), sizeof self));
  }
  const unsigned selfClass = self[EI_CLASS];
  const unsigned selfMachine = self[18] | self[19] << 8;  // little-endian builds only
  ASSERT_EQ(self[EI_DATA], ELFDATA2LSB);
  const bool wide = selfClass == ELFCLASS64;
  const std::string core = plugin_rules::ArchitectureName(selfMachine, selfClass);
  // "x86-64 (64-bit)" -> "x86-64 (64-bit, big-endian)"
  const auto ordered = [&](const char* order) {
    return core.substr(0, core.size() - 1) + ", " + order + ")";
  };
  struct Case {
    const char* what;
    unsigned elfClass, data, machine;
    std::string module, core;  // how the message names both
  };
  const Case cases[] = {
      {"other width", wide ? unsigned{ELFCLASS32} : unsigned{ELFCLASS64}, ELFDATA2LSB,
       wide ? unsigned{EM_386} : unsigned{EM_X86_64}, wide ? "i386 (32-bit)" : "x86-64 (64-bit)",
       core},
      {"other machine", selfClass, ELFDATA2LSB, EM_RISCV,
       std::string("RISC-V ") + (wide ? "(64-bit)" : "(32-bit)"), core},
      {"other byte order", selfClass, ELFDATA2MSB, selfMachine, ordered("big-endian"),
       ordered("little-endian")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeClear();
    ModuleDir local;
    LogCapture capture;
    const std::string path = local.AddModule("load_bare", "m.so");
    {
      std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
      const unsigned char lo = c.machine & 0xFF, hi = c.machine >> 8;
      const unsigned char ident[2] = {static_cast<unsigned char>(c.elfClass),
                                      static_cast<unsigned char>(c.data)};
      const unsigned char machine[2] = {c.data == ELFDATA2LSB ? lo : hi,
                                        c.data == ELFDATA2LSB ? hi : lo};
      file.seekp(EI_CLASS);
      file.write(reinterpret_cast<const char*>(ident), 2);
      file.seekp(18);
      file.write(reinterpret_cast<const char*>(machine), 2);
      ASSERT_TRUE(file.good());
    }
    Core loader(local.ExecutablePath());
    loader.LoadPlugins();
    EXPECT_TRUE(TableNames(loader).empty());
    EXPECT_TRUE(CallsOf("load").empty());
    EXPECT_EQ(CoreMessages(capture),
              std::vector<std::string>{"plugin m.so not loaded: architecture mismatch: the module "
                                       "is built for " +
                                       c.module + ", the core for " + c.core});
  }
}

// Only Load is required: a module that exports nothing else, and even asks
// for the IOCTL call it cannot take, is loaded, opened, closed and unloaded
// with the missing calls skipped.
TEST_F(PluginLoaderTest, ModuleWithOnlyLoadRunsThroughItsLife) {
  const std::string path = dir.AddModule("load_bare", "bare.so", "start_ioctl=1\n");
  Core core(dir.ExecutablePath());
  core.Start();
  ModuleTable& table = CoreTestAccess::Modules(core);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.Record(0).ioctl, nullptr);  // no IOCTL call to start
  EXPECT_EQ(table.Record(0).openCode, 0);
  EXPECT_TRUE(IsMapped(path));
  core.Stop();
  EXPECT_FALSE(IsMapped(path));
  // Missing optional entry points are normal: nothing is logged about them.
  EXPECT_TRUE(log.Entries().empty());
}

}  // namespace
}  // namespace qvtest
