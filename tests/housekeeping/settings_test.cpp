// core.xml: what a start reads from it, what it leaves in it and what it
// tells the modules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>
#include <tinyxml.h>

#include <algorithm>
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

// n opening tags, no closing ones: the deepest nesting a file of that size
// can ask for.
std::string Opening(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "<a>";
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
      // The parser's own reading of a declaration: the quote hides the
      // comment start, so every <a> below it is an element.
      {"declaration quoting a comment start", "<?xml version=\"a><!--\"?>" + Opening(21834),
       true},
      {"unknown markup quoting an element", "<1 \"><Quor>" + memory0 + "</Quor><!-- \" -->",
       false},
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

// The deepest element nesting in what TinyXML built, also from a parse that
// failed (it keeps the part it read).
int DocumentDepth(const TiXmlNode* node) {
  int deepest = 0;
  for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
    deepest = std::max(deepest, DocumentDepth(child));
  return deepest + (node->ToElement() != nullptr ? 1 : 0);
}

TEST(Settings, NestingDepthIsNeverBelowTheParsers) {
  EXPECT_EQ(XmlNestingDepth(SettingsFile(1)), 2);
  EXPECT_EQ(XmlNestingDepth("<a><b/><c><d/></c></a>"), 3);
  // Markup inside quotes, comments and CDATA opens nothing and closes nothing.
  EXPECT_EQ(XmlNestingDepth("<a x=\"</a><b>\"><b y='/>'><c/></b></a>"), 3);
  EXPECT_EQ(XmlNestingDepth("<a><!-- </a> --><b><![CDATA[</b></a>]]><c/></b></a>"), 3);
  EXPECT_EQ(XmlNestingDepth("<?xml version=\"1.0\"?><!DOCTYPE a><a/>"), 1);

  // Texts on which a scan that does not read markup as the parser does
  // counts too few levels; the parser must never build more than the scan.
  const std::string deep = Nested(40, "");
  const std::vector<std::string> tricky = {
      "<?xml version=\"a><!--\"?>" + deep,    // a declaration's quoted value
      "<?XML encoding='>' standalone=\"<!--\"?>" + deep,
      "<?xml foo=\"a><a>\" --><a><a></a></a>", // quotes count only after the keywords
      "<1 \">" + deep + "<!-- \" -->",           // unknown markup ends at its first '>'
      "< \">" + deep + "\">",
      "<!DOCTYPE \">" + deep + "\">",
      "<?other \">" + deep + "\">",
      "</a \">" + deep + "\">",
      "\xEF\xBB\xBF<?xml ?>" + deep,              // byte-order mark
      "<?xml ?><a>\xE2</a><a>\xE2</a><a>\xE2</a>", // UTF-8 lead bytes before '<'
      "<?xml ?><a x=\"\xE2\"><a>\xE2<!--</a><a><a>-->",
      "<a>&#x\"<a>;<a><a></a></a></a>",
      "<a\x7F><\x80><_/></\x80></a\x7F>",
  };
  for (const std::string& text : tricky) {
    TiXmlDocument document;
    std::string parsed = text;
    if (parsed.starts_with("\xEF\xBB\xBF")) parsed.erase(0, 3);
    document.Parse(parsed.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    EXPECT_GE(XmlNestingDepth(parsed), DocumentDepth(&document)) << text;
  }
  EXPECT_GE(XmlNestingDepth("<?xml version=\"a><!--\"?>" + deep), 40);
  EXPECT_GE(XmlNestingDepth("<1 \">" + deep), 40);
}

// A file that slipped past the bound crashed the core at start when the
// stack was small (the scheduler thread gets the default thread stack, which
// follows `ulimit -s`). The parse runs on a 256 KiB stack here.
TEST(Settings, DeepFilesAreRefusedBeforeTheParserRecursesOnASmallStack) {
  const std::vector<std::string> files = {
      "<?XML encoding='>' standalone=\"<!--\"?>" + Opening(21830),
      "<?xml version=\"a><!--\"?>" + Opening(21834),
      "<1 \">" + Opening(21000),
  };
  for (const std::string& file : files) {
    WorkingDir dir;
    QueueingCore q;
    qvtest::WriteFile(dir.File("core.xml"), file);
    struct Call {
      QueueingCore* q;
      bool enabled = false;
    } call{&q};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* arg) -> void* {
                    auto* c = static_cast<Call*>(arg);
                    c->enabled = c->q->core.LoadSettings();
                    return nullptr;
                  },
                  &call),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_TRUE(call.enabled);
    EXPECT_EQ(qvtest::ReadFile(dir.File("core.xml")), SettingsFile(1));
    TakePosted(q.core);
  }
}

// Files that a start leaves exactly as they are: one over the size bound
// (never read, so replacing it would lose the operator's setting), and
// anything that is not a regular file, also behind a symbolic link.
TEST(Settings, FilesThatAreNotReadAreLeftAlone) {
  const std::string big = "<Quor><Memory ID=\"-2147483648\" Throttling=\"0\"/><!--" +
                          std::string(SETTINGS_FILE_MAX_BYTES, 'x') + "--></Quor>";
  {
    WorkingDir dir;
    QueueingCore q;
    qvtest::WriteFile(dir.File("core.xml"), big);
    EXPECT_TRUE(q.core.LoadSettings());  // not read: the default is in force
    EXPECT_EQ(qvtest::ReadFile(dir.File("core.xml")), big);
    EXPECT_EQ(TakePosted(q.core), std::vector<Posted>{SettingsDocument(1)});
  }
  {
    WorkingDir dir;
    QueueingCore q;
    ASSERT_EQ(mkfifo(dir.File("core.xml").c_str(), 0644), 0);
    EXPECT_TRUE(q.core.LoadSettings());
    EXPECT_TRUE(fs::is_fifo(dir.File("core.xml")));
    TakePosted(q.core);
  }
  {
    // A link to a device: the device is no file to replace, and no
    // world-writable core.xml appears in its place.
    WorkingDir dir;
    QueueingCore q;
    fs::create_symlink("/dev/zero", dir.File("core.xml"));
    EXPECT_TRUE(q.core.LoadSettings());
    EXPECT_TRUE(fs::is_symlink(dir.File("core.xml")));
    EXPECT_EQ(fs::read_symlink(dir.File("core.xml")), "/dev/zero");
    EXPECT_TRUE(fs::is_character_file("/dev/zero"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    TakePosted(q.core);
  }
}

// Through a symbolic link (the package keeps the file in a state directory
// and links to it from beside the executable) the link's target is replaced
// in its own directory, keeping owner, group and mode; the link stays. A new
// file, also one a dangling link points to, is never world-writable.
TEST(Settings, SymlinkedFileIsReplacedAtItsTarget) {
  struct Case {
    const char* name;
    std::optional<std::string> target;  // none: the link dangles
    bool relative;
  };
  const Case cases[] = {
      {"absolute link to a file", "<Quor><Memory Throttling=\"0\"/></Quor>", false},
      {"relative link to a file", "<Quor><Memory Throttling=\"0\"/></Quor>", true},
      {"dangling link", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkingDir dir;
    QueueingCore q;
    fs::create_directory(dir.File("state"));
    const std::string target = dir.File("state/core.xml");
    if (c.target) {
      qvtest::WriteFile(target, *c.target);
      ASSERT_EQ(chmod(target.c_str(), 0640), 0);
      if (geteuid() == 0) {
        ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
      }
    }
    fs::create_symlink(c.relative ? "state/core.xml" : target, dir.File("core.xml"));
    const mode_t previous = umask(0);
    const bool enabled = q.core.LoadSettings();
    umask(previous);
    EXPECT_EQ(enabled, !c.target);
    EXPECT_TRUE(fs::is_symlink(dir.File("core.xml")));
    EXPECT_EQ(qvtest::ReadFile(target), SettingsFile(enabled ? 1 : 0));
    struct stat facts {};
    ASSERT_EQ(stat(target.c_str(), &facts), 0);
    if (c.target) {
      EXPECT_EQ(facts.st_mode & 07777, 0640u);
      if (geteuid() == 0) {
        EXPECT_EQ(facts.st_uid, 65534u);
        EXPECT_EQ(facts.st_gid, 65534u);
      }
    } else {
      EXPECT_EQ(facts.st_mode & 07777, 0664u) << "created world-writable";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.File("state")), fs::directory_iterator()),
              1);
    TakePosted(q.core);
  }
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
