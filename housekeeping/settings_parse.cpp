#include "housekeeping/settings_parse.h"

#include <pthread.h>
#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <new>

#include "support/thread.h"

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// The byte classes of TinyXML's parser, byte by byte as it reads with
// TIXML_ENCODING_LEGACY.
bool IsXmlSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
// A name starts with a letter, '_' or any byte from 127 up.
bool StartsName(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 127 || std::isalpha(u) != 0 || c == '_';
}
bool InName(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 127 || std::isalnum(u) != 0 || c == '_' || c == '-' || c == '.' || c == ':';
}
bool StartsWithIgnoringCase(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(text[at + k])) != word[k]) return false;
  }
  return true;
}

constexpr size_t PARSE_FAILS = std::string_view::npos;

// Where the parser's reading of a "<?xml" declaration starting at `at` ends
// (just past it), or PARSE_FAILS where the parser stops with an error. The
// parser honours quotes only in a value that follows "version", "encoding"
// or "standalone" and '='; anything else it steps over up to a blank or '>'.
size_t DeclarationEnd(std::string_view text, size_t at) {
  const size_t n = text.size();
  size_t i = at + 5;
  auto skipBlanks = [&] {
    while (i < n && IsXmlSpace(text[i])) ++i;
  };
  while (i < n) {
    if (text[i] == '>') return i + 1;
    skipBlanks();
    if (StartsWithIgnoringCase(text, i, "version") || StartsWithIgnoringCase(text, i, "encoding") ||
        StartsWithIgnoringCase(text, i, "standalone")) {
      while (i < n && InName(text[i])) ++i;
      skipBlanks();
      if (i >= n || text[i] != '=') return PARSE_FAILS;
      ++i;
      skipBlanks();
      if (i >= n) return PARSE_FAILS;
      if (text[i] == '"' || text[i] == '\'') {
        const size_t close = text.find(text[i], i + 1);
        // A value must be followed by something.
        if (close == std::string_view::npos || close + 1 >= n) return PARSE_FAILS;
        i = close + 1;
      } else {
        for (; i < n && !IsXmlSpace(text[i]) && text[i] != '/' && text[i] != '>'; ++i) {
          if (text[i] == '"' || text[i] == '\'') return PARSE_FAILS;
        }
      }
    } else {
      while (i < n && text[i] != '>' && !IsXmlSpace(text[i])) ++i;
    }
  }
  return PARSE_FAILS;
}

// Owns pthread attributes.
class ThreadAttributes {
 public:
  ThreadAttributes() : initialised(pthread_attr_init(&attributes) == 0) {}
  ~ThreadAttributes() {
    if (initialised) pthread_attr_destroy(&attributes);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  bool valid() const { return initialised; }
  pthread_attr_t* get() { return &attributes; }

 private:
  pthread_attr_t attributes;
  bool initialised;
};

// Runs work on a thread with SETTINGS_PARSE_STACK_BYTES of stack and waits
// for it to end. False, without running it, when no such thread can be
// created (no memory or address space for the stack). work must not throw.
// The thread has an alternate signal stack like every other core thread, so
// that a crash there is still reported.
bool OnParseStack(const std::function<void()>& work) {
  ThreadAttributes attributes;
  if (!attributes.valid() ||
      pthread_attr_setstacksize(attributes.get(), SETTINGS_PARSE_STACK_BYTES) != 0)
    return false;
  pthread_t thread;
  auto entry = [](void* arg) -> void* {
    AltSignalStack altStack;
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // Created with the core threads' mask, which it keeps.
  sigset_t creator;
  pthread_sigmask(SIG_SETMASK, &ThreadSignalMask(), &creator);
  const int rc =
      pthread_create(&thread, attributes.get(), entry, const_cast<std::function<void()>*>(&work));
  pthread_sigmask(SIG_SETMASK, &creator, nullptr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

// The deepest element nesting under node, walked without recursion (the
// document may be thousands of levels deep).
int DocumentDepth(const TiXmlNode& top) {
  int depth = 0;  // elements from top down to node, node included
  int deepest = 0;
  const TiXmlNode* node = top.FirstChild();
  while (node != nullptr) {
    if (node->ToElement() != nullptr) deepest = std::max(deepest, ++depth);
    if (node->FirstChild() != nullptr) {
      node = node->FirstChild();
      continue;
    }
    // Leave node, and every ancestor whose children are done, up to the
    // next sibling.
    for (;;) {
      if (node->ToElement() != nullptr) --depth;
      if (node->NextSibling() != nullptr) {
        node = node->NextSibling();
        break;
      }
      node = node->Parent();
      if (node == &top) {
        node = nullptr;
        break;
      }
    }
  }
  return deepest;
}

// Parses text as the settings are parsed: a byte-order mark dropped, then
// byte by byte. TIXML_ENCODING_LEGACY keeps a UTF-8 lead byte from taking
// the bytes after it (a '<', a quote) into one character; the setting is
// ASCII. May throw std::bad_alloc.
void Parse(const std::string& text, TiXmlDocument& document) {
  const char* start = text.c_str();
  if (std::string_view(text).starts_with(BOM)) start += BOM.size();
  document.Parse(start, nullptr, TIXML_ENCODING_LEGACY);
}

}  // namespace

int XmlNestingDepth(std::string_view text) {
  // Follows the parser's own reading of the text: at every '<' the markup
  // is told apart the way the parser does (declaration, comment, CDATA,
  // other "<!" markup, element, anything else), and each is stepped over as
  // far as the parser reads it. Where the two could differ, every possible
  // element start counts. Once the parser would stop with an error it
  // recurses no deeper, so the scan may stop there too.
  int depth = 0;
  int deepest = 0;
  size_t i = 0;
  const size_t n = text.size();
  auto skipPast = [&](std::string_view end, size_t from) {
    const size_t at = text.find(end, from);
    i = at == std::string_view::npos ? n : at + end.size();
  };
  while (i < n) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    std::string_view rest = text.substr(i);
    if (StartsWithIgnoringCase(text, i, "<?xml")) {
      i = DeclarationEnd(text, i);
      if (i == PARSE_FAILS) break;
    } else if (rest.starts_with("<!--")) {
      skipPast("-->", i + 4);
    } else if (rest.starts_with("<![CDATA[")) {
      skipPast("]]>", i + 9);
    } else if (i + 1 < n && StartsName(text[i + 1])) {
      // An element: its tag ends at the first '>' outside a quoted value.
      size_t j = i + 1;
      char quote = 0;
      for (; j < n; ++j) {
        const char c = text[j];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      // The parser recurses into every element, a self-closing one too.
      deepest = std::max(deepest, depth + 1);
      if (!(j < n && text[j - 1] == '/')) ++depth;
      i = j < n ? j + 1 : n;
    } else {
      // An end tag (which the parser reads up to '>': a name and blanks),
      // "<!" markup, other "<?" markup and a '<' that starts nothing: all
      // are read up to the first '>'.
      if (rest.starts_with("</") && depth > 0) --depth;
      skipPast(">", i + 1);
    }
  }
  return deepest;
}

bool InspectSettingsTextHere(const std::string& text, const SettingsInspector& inspect) {
  if (text.size() > SETTINGS_FILE_MAX_BYTES) return true;  // malformed: never parsed
  try {
    TiXmlDocument document;
    Parse(text, document);
    if (!document.Error() && DocumentDepth(document) <= SETTINGS_FILE_MAX_DEPTH) inspect(document);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool InspectSettingsText(const std::string& text, const SettingsInspector& inspect) {
  if (text.size() > SETTINGS_FILE_MAX_BYTES) return true;  // malformed: never parsed
  // Most deep texts are refused here, without the parse.
  std::string_view start = text.c_str();  // the parser reads up to a NUL byte
  if (start.starts_with(BOM)) start.remove_prefix(BOM.size());
  if (XmlNestingDepth(start) > SETTINGS_FILE_MAX_DEPTH) return true;
  bool judged = false;
  if (!OnParseStack([&] { judged = InspectSettingsTextHere(text, inspect); })) return false;
  return judged;
}
