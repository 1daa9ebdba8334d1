// core.xml: what a start reads from it, what it leaves in it and what it
// tells the modules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "housekeeping/settings_file.h"
#include "tests/housekeeping/housekeeping_test_util.h"

using namespace hktest;
namespace fs = std::filesystem;

namespace {

std::string Nested(int depth, const std::string& inner) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  text += inner;
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

struct SettingsCase {
  const char* name;
  std::optional<std::string> file;  // none: no core.xml
  bool enabled;
};

TEST(Settings, ReadsTheSettingAndRewritesTheCanonicalFile) {
  const std::string memory0 = "<Memory ID=\"-2147483648\" Throttling=\"0\" />";
  const SettingsCase cases[] = {
      {"missing", std::nullopt, true},
      {"canonical, enabled", SettingsFile(1), true},
      {"canonical, disabled", SettingsFile(0), false},
      {"leading zeros", "<Quor><Memory Throttling=\"000\"/></Quor>", false},
      {"leading blanks", "<Quor><Memory Throttling=\"  0\"/></Quor>", false},
      {"trailing text after the number", "<Quor><Memory Throttling=\"0abc\"/></Quor>", false},
      {"2", "<Quor><Memory Throttling=\"2\"/></Quor>", true},
      {"-1", "<Quor><Memory Throttling=\"-1\"/></Quor>", true},
      {"not a number", "<Quor><Memory Throttling=\"off\"/></Quor>", true},
      {"no Throttling attribute", "<Quor><Memory ID=\"1\"/></Quor>", true},
      {"no Memory element", "<Quor><Other Throttling=\"0\"/></Quor>", true},
      {"another root, Memory third child",
       "<?xml version=\"1.0\"?><!-- old --><Settings Delta=\"7\"><A/><B x=\"1\"/>"
       "<Memory Throttling=\"0\" Extra=\"y\"/><Memory Throttling=\"1\"/></Settings>",
       false},
      {"Memory as the root", "<Memory Throttling=\"0\"/>", true},
      {"Memory nested one level too deep", "<Quor><X><Memory Throttling=\"0\"/></X></Quor>", true},
      {"empty file", "", true},
      {"malformed", "<Quor><Memory Throttling=\"0\"></Quor>", true},
      // The parser keeps what it read before the error; none of it counts.
      {"malformed after a complete Memory", "<Quor><Memory Throttling=\"0\"/><Broken", true},
      {"nested too deeply", Nested(8000, memory0).insert(3, memory0), true},
      {"too large", "<Quor>" + memory0 + "<!--" + std::string(70000, 'x') + "--></Quor>", true},
  };
  for (const SettingsCase& c : cases) {
    WorkingDir dir;
    QueueingCore q;
    if (c.file) qvtest::WriteFile(dir.File("core.xml"), *c.file);
    EXPECT_EQ(q.core.LoadSettings(), c.enabled) << c.name;
    const int value = c.enabled ? 1 : 0;
    EXPECT_EQ(qvtest::ReadFile(dir.File("core.xml")), SettingsFile(value)) << c.name;
    EXPECT_EQ(TakePosted(q.core), std::vector<Posted>{SettingsDocument(value)}) << c.name;
    // Nothing but core.xml is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << c.name;
  }
}

TEST(Settings, NestingDepthIsNeverBelowTheParsers) {
  EXPECT_EQ(XmlNestingDepth(SettingsFile(1)), 2);
  EXPECT_EQ(XmlNestingDepth("<a><b/><c><d/></c></a>"), 3);
  // Markup inside quotes, comments and CDATA opens nothing and closes nothing.
  EXPECT_EQ(XmlNestingDepth("<a x=\"</a><b>\"><b y='/>'><c/></b></a>"), 3);
  EXPECT_EQ(XmlNestingDepth("<a><!-- </a> --><b><![CDATA[</b></a>]]><c/></b></a>"), 3);
  EXPECT_EQ(XmlNestingDepth("<?xml version=\"1.0\"?><!DOCTYPE a><a/>"), 1);
}

TEST(Settings, FileThatIsNotRegularCountsAsMissing) {
  {
    WorkingDir dir;
    QueueingCore q;
    // A FIFO without a writer would block an ordinary open for reading.
    ASSERT_EQ(mkfifo(dir.File("core.xml").c_str(), 0644), 0);
    EXPECT_TRUE(q.core.LoadSettings());
    EXPECT_EQ(TakePosted(q.core), std::vector<Posted>{SettingsDocument(1)});
  }
  {
    WorkingDir dir;
    QueueingCore q;
    fs::create_directory(dir.File("core.xml"));
    EXPECT_TRUE(q.core.LoadSettings());
    EXPECT_TRUE(fs::is_directory(dir.File("core.xml")));
    EXPECT_EQ(TakePosted(q.core), std::vector<Posted>{SettingsDocument(1)});
  }
}

TEST(Settings, RewriteKeepsThePermissionBits) {
  WorkingDir dir;
  QueueingCore q;
  qvtest::WriteFile(dir.File("core.xml"), "<Quor><Memory Throttling=\"5\"/></Quor>");
  ASSERT_EQ(chmod(dir.File("core.xml").c_str(), 0640), 0);
  EXPECT_TRUE(q.core.LoadSettings());
  struct stat facts {};
  ASSERT_EQ(stat(dir.File("core.xml").c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 07777, 0640u);
  EXPECT_EQ(qvtest::ReadFile(dir.File("core.xml")), SettingsFile(1));
  TakePosted(q.core);
}

// Runs body in a child process without root's right to write anything, so
// that file permissions apply; the child's verdict is body's result.
bool AsUnprivilegedUser(const std::function<bool()>& body) {
  if (geteuid() != 0) return body();
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct ReadOnlyCase {
  const char* name;
  std::optional<std::string> file;
  mode_t fileMode;
  mode_t dirMode;
  bool enabled;
};

TEST(Settings, FileThatCannotBeWrittenStaysAsItWas) {
  const std::string odd = "<Config>\n  <Memory Throttling=\" 0\" Note=\"mine\"/>\n</Config>";
  const ReadOnlyCase cases[] = {
      {"read-only core.xml", odd, 0444, 0777, false},
      {"read-only directory, writable core.xml", odd, 0666, 0555, false},
      {"read-only directory, no core.xml", std::nullopt, 0, 0555, true},
  };
  for (const ReadOnlyCase& c : cases) {
    WorkingDir dir;
    QueueingCore q;
    if (c.file) {
      qvtest::WriteFile(dir.File("core.xml"), *c.file);
      ASSERT_EQ(chmod(dir.File("core.xml").c_str(), c.fileMode), 0);
    }
    ASSERT_EQ(chmod(dir.path().c_str(), c.dirMode), 0);
    const bool ok = AsUnprivilegedUser([&] {
      if (q.core.LoadSettings() != c.enabled) return false;
      // The modules hear the setting in force all the same.
      return TakePosted(q.core) == std::vector<Posted>{SettingsDocument(c.enabled ? 1 : 0)};
    });
    EXPECT_TRUE(ok) << c.name;
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    if (c.file) {
      EXPECT_EQ(qvtest::ReadFile(dir.File("core.xml")), *c.file) << c.name;
    } else {
      EXPECT_FALSE(qvtest::FileExists(dir.File("core.xml"))) << c.name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
              c.file ? 1 : 0)
        << c.name;
  }
}

}  // namespace
