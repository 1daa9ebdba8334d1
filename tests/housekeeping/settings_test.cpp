// core.xml: what a start reads from it, what it leaves in it and what it
// tells the modules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "housekeeping/settings_file.h"
#include "housekeeping/settings_parse.h"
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
      {"declaration quoting a comment start", "<?xml version=\"a><!--\"?>" + Opening(21834), true},
      {"unknown markup quoting an element", "<1 \"><Quor>" + memory0 + "</Quor><!-- \" -->", false},
  };
  for (const SettingsCase& c : cases) {
    WorkingDir dir;
    QueueingCore q;
    if (c.file) qvtest::WriteFile(dir.File("core.xml"), *c.file);
    EXPECT_EQ(CoreTestAccess::HousekeepingOf(q.core).LoadSettings(), c.enabled) << c.name;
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
      "<?xml version=\"a><!--\"?>" + deep,  // a declaration's quoted value
      "<?XML encoding='>' standalone=\"<!--\"?>" + deep,
      "<?xml foo=\"a><a>\" --><a><a></a></a>",  // quotes count only after the keywords
      "<1 \">" + deep + "<!-- \" -->",          // unknown markup ends at its first '>'
      "< \">" + deep + "\">",
      "<!DOCTYPE \">" + deep + "\">",
      "<?other \">" + deep + "\">",
      "</a \">" + deep + "\">",
      "\xEF\xBB\xBF<?xml ?>" + deep,                // byte-order mark
      "<?xml ?><a>\xE2</a><a>\xE2</a><a>\xE2</a>",  // UTF-8 lead bytes before '<'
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
                    c->enabled = CoreTestAccess::HousekeepingOf(c->q->core).LoadSettings();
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
    EXPECT_TRUE(CoreTestAccess::HousekeepingOf(q.core)
                    .LoadSettings());  // not read: the default is in force
    EXPECT_EQ(qvtest::ReadFile(dir.File("core.xml")), big);
    EXPECT_EQ(TakePosted(q.core), std::vector<Posted>{SettingsDocument(1)});
  }
  {
    WorkingDir dir;
    QueueingCore q;
    ASSERT_EQ(mkfifo(dir.File("core.xml").c_str(), 0644), 0);
    EXPECT_TRUE(CoreTestAccess::HousekeepingOf(q.core).LoadSettings());
    EXPECT_TRUE(fs::is_fifo(dir.File("core.xml")));
    TakePosted(q.core);
  }
  {
    // A link to a device: the device is no file to replace, and no
    // world-writable core.xml appears in its place.
    WorkingDir dir;
    QueueingCore q;
    fs::create_symlink("/dev/zero", dir.File("core.xml"));
    EXPECT_TRUE(CoreTestAccess::HousekeepingOf(q.core).LoadSettings());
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
    const bool enabled = CoreTestAccess::HousekeepingOf(q.core).LoadSettings();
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
    EXPECT_TRUE(CoreTestAccess::HousekeepingOf(q.core).LoadSettings());
    EXPECT_EQ(TakePosted(q.core), std::vector<Posted>{SettingsDocument(1)});
  }
  {
    WorkingDir dir;
    QueueingCore q;
    fs::create_directory(dir.File("core.xml"));
    EXPECT_TRUE(CoreTestAccess::HousekeepingOf(q.core).LoadSettings());
    EXPECT_TRUE(fs::is_directory(dir.File("core.xml")));
    EXPECT_EQ(TakePosted(q.core), std::vector<Posted>{SettingsDocument(1)});
  }
}

TEST(Settings, RewriteKeepsThePermissionBits) {
  WorkingDir dir;
  QueueingCore q;
  qvtest::WriteFile(dir.File("core.xml"), "<Quor><Memory Throttling=\"5\"/></Quor>");
  ASSERT_EQ(chmod(dir.File("core.xml").c_str(), 0640), 0);
  EXPECT_TRUE(CoreTestAccess::HousekeepingOf(q.core).LoadSettings());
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
      if (CoreTestAccess::HousekeepingOf(q.core).LoadSettings() != c.enabled) return false;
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

// Sets the default stack of threads created without a size (the scheduler
// thread's), as `ulimit -s` does for a process, and restores it.
// ThreadSanitizer keeps its per-thread state (about 0.8 MB) in thread-local
// storage, which glibc places in the thread's stack.
#if defined(__SANITIZE_THREAD__)
constexpr size_t SMALL_THREAD_STACK = 2 << 20;
#else
constexpr size_t SMALL_THREAD_STACK = 1 << 20;  // ulimit -s 1024
#endif
class DefaultThreadStack {
 public:
  explicit DefaultThreadStack(size_t bytes) {
    pthread_getattr_default_np(&saved);
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, bytes);
    EXPECT_EQ(pthread_setattr_default_np(&small), 0);
    pthread_attr_destroy(&small);
  }
  ~DefaultThreadStack() {
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&saved);
  }

 private:
  pthread_attr_t saved;
};

// A character reference that swallows a '<' hides each <b> from the depth
// scan: the parser nests one level deeper per repetition than the scan
// counts.
std::string HiddenLevels(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "&#x<&x;<b>";
  return text;
}

// The scheduler loads core.xml on its own thread, whose stack follows
// `ulimit -s`; the parse must not depend on it. The deepest texts a file
// within the bound can hold: the depth rule holds exactly, on the document,
// also where the scan counts too few levels.
TEST(Settings, DeepestFilesLoadUnderASchedulerWithASmallStack) {
  const std::string memory0 = "<Memory Throttling=\"0\"/>";
  auto closed = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "</b>";
    return text + "</a>";
  };
  const SettingsCase cases[] = {
      {"60 KB of levels hidden from the scan", "<a>" + HiddenLevels(6000), true},
      {"64 KiB of hidden levels", "<a>" + HiddenLevels(6553), true},
      {"64 KiB of hidden levels, closed", "<a>" + memory0 + HiddenLevels(4678) + closed(4678),
       true},
      {"every byte triple an element", Opening(SETTINGS_FILE_MAX_BYTES / 3), true},
      {"32 levels, 31 of them hidden", "<a>" + memory0 + HiddenLevels(31) + closed(31), false},
      {"33 levels, 32 of them hidden", "<a>" + memory0 + HiddenLevels(32) + closed(32), true},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.file->size(), SETTINGS_FILE_MAX_BYTES);
    WorkingDir dir;
    QueueingCore q;
    qvtest::WriteFile(dir.File("core.xml"), *c.file);
    {
      DefaultThreadStack small(SMALL_THREAD_STACK);
      RunPasses(q, 1);
    }
    const int value = c.enabled ? 1 : 0;
    EXPECT_EQ(qvtest::ReadFile(dir.File("core.xml")), SettingsFile(value));
    const std::vector<Posted> posted = TakePosted(q.core);
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.front(), SettingsDocument(value));
  }
}

constexpr unsigned char PAINT = 0xA5;

// How much of the painted stack a thread used: the lowest byte it changed.
// Not instrumented: the sanitizers may still mark the dead thread's frames.
__attribute__((no_sanitize("address", "thread"))) size_t UsedBytes(
    const volatile unsigned char* stack, size_t size) {
  size_t untouched = 0;
  while (untouched < size && stack[untouched] == PAINT) ++untouched;
  return size - untouched;
}

// The stack the parse thread's work takes for text, measured on a painted
// stack of the parse thread's size.
size_t ParseStackUse(const std::string& text) {
  const size_t size = SETTINGS_PARSE_STACK_BYTES;
  void* stack =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  EXPECT_NE(stack, MAP_FAILED);
  if (stack == MAP_FAILED) return 0;
  std::memset(stack, PAINT, size);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, stack, size);
  pthread_t thread;
  const std::string* arg = &text;
  EXPECT_EQ(pthread_create(
                &thread, &attributes,
                [](void* t) -> void* {
                  InspectSettingsTextHere(*static_cast<const std::string*>(t),
                                          [](const TiXmlDocument&) {});
                  return nullptr;
                },
                const_cast<std::string*>(arg)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  const size_t used = UsedBytes(static_cast<const unsigned char*>(stack), size);
  munmap(stack, size);
  return used;
}

// The parse thread's stack holds the deepest nesting a file within the
// bound can ask for, twice over, in this build: the figure it was sized by
// (TinyXML's stack per level) is measured again.
TEST(Settings, ParseStackHoldsTheDeepestFileTwice) {
  const size_t shallow = ParseStackUse(Opening(1000));
  const size_t deepest = ParseStackUse(Opening(SETTINGS_DEEPEST_NESTING));
  const double perLevel =
      static_cast<double>(deepest - shallow) / static_cast<double>(SETTINGS_DEEPEST_NESTING - 1000);
  std::printf("parse stack: %zu bytes for %zu levels, %.1f bytes per level; %zu bytes given\n",
              deepest, SETTINGS_DEEPEST_NESTING, perLevel, SETTINGS_PARSE_STACK_BYTES);
  EXPECT_LE(2 * deepest, SETTINGS_PARSE_STACK_BYTES);
  EXPECT_LE(perLevel, static_cast<double>(TINYXML_STACK_PER_LEVEL));
}

// A start that cannot create the parse thread knows nothing of the file: it
// applies the default and leaves the file as it is, though it could write it.
TEST(Settings, FileThatCannotBeParsedIsLeftAlone) {
  const std::string file = "<Quor><Memory Throttling=\"0\" Note=\"mine\"/></Quor>";
  WorkingDir dir;
  QueueingCore q;
  qvtest::WriteFile(dir.File("core.xml"), file);
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.File("core.xml").c_str(), 65534, 65534), 0);
  }
  const pid_t child = fork();
  if (child == 0) {
    // No thread can be created once the user may have no more processes
    // (root is exempt from the limit, so the child gives that up first).
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    const struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(3);
    if (!CoreTestAccess::HousekeepingOf(q.core).LoadSettings()) _exit(4);
    _exit(TakePosted(q.core) == std::vector<Posted>{SettingsDocument(1)} ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  EXPECT_EQ(qvtest::ReadFile(dir.File("core.xml")), file);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A canonical settings document, as a start writes it.
TiXmlDocument CanonicalDocument(int throttling) {
  TiXmlDocument document;
  document.Parse(SettingsFile(throttling).c_str());
  return document;
}

// The file replaced is the file read, whatever happens to the names between:
// a swapped link leaves the other target alone, and a file that took the
// place of the one read (or appeared where there was none) is left as well.
TEST(Settings, ReplacesTheFileItRead) {
  const std::string other = "<Quor><Memory Throttling=\"0\" Note=\"b\"/></Quor>";
  const std::string planted = "<Quor><Memory Throttling=\"0\" Note=\"planted\"/></Quor>";
  struct Case {
    const char* name;
    bool targetExists;  // a/core.xml before the start
    std::function<void(const WorkingDir&)> meanwhile;
    bool replaced;
    std::optional<std::string> target;  // a/core.xml afterwards; none: missing
  };
  auto swapLink = [](const WorkingDir& dir) {
    fs::create_symlink("b/core.xml", dir.File("swap"));
    fs::rename(dir.File("swap"), dir.File("core.xml"));
  };
  auto plant = [&](const WorkingDir& dir) {
    qvtest::WriteFile(dir.File("planted"), planted);
    fs::rename(dir.File("planted"), dir.File("a/core.xml"));
  };
  const Case cases[] = {
      {"link swapped to another file", true, swapLink, true, SettingsFile(1)},
      {"dangling link swapped to another file", false, swapLink, true, SettingsFile(1)},
      {"the file read replaced by another", true, plant, false, planted},
      {"a file put where there was none", false, plant, false, planted},
      {"the file read removed", true,
       [](const WorkingDir& dir) { fs::remove(dir.File("a/core.xml")); }, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkingDir dir;
    fs::create_directory(dir.File("a"));
    fs::create_directory(dir.File("b"));
    if (c.targetExists) qvtest::WriteFile(dir.File("a/core.xml"), "<Quor/>");
    qvtest::WriteFile(dir.File("b/core.xml"), other);
    fs::create_symlink("a/core.xml", dir.File("core.xml"));

    FoundSettingsFile file("core.xml");
    EXPECT_EQ(file.ReadText().has_value(), c.targetExists);
    c.meanwhile(dir);
    EXPECT_EQ(file.Replace(CanonicalDocument(1)), c.replaced);
    EXPECT_EQ(qvtest::ReadFile(dir.File("b/core.xml")), other);
    if (c.target) {
      EXPECT_EQ(qvtest::ReadFile(dir.File("a/core.xml")), *c.target);
    } else {
      EXPECT_FALSE(qvtest::FileExists(dir.File("a/core.xml")));
    }
    // No temporary file is left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.File("a")), fs::directory_iterator()),
              c.target ? 1 : 0);
  }
}

}  // namespace
