// Parsing core.xml on a stack sized for the deepest text it can be.
//
// Classic TinyXML recurses once per element nesting level, when it parses a
// document and again when it destroys one, and it keeps the part it read
// behind a failed parse. How deep a text can make it recurse is a matter of
// size alone: every level takes at least three bytes ("<a>"), so a text
// within SETTINGS_FILE_MAX_BYTES nests at most SETTINGS_DEEPEST_NESTING
// deep. The parse therefore runs on a thread of its own whose stack holds
// that nesting twice over, whatever stack its caller has (the scheduler
// thread's follows `ulimit -s`). The depth rule (SETTINGS_FILE_MAX_DEPTH)
// is applied to the document the parser built, so it is exact. A scan of
// the text (XmlNestingDepth) refuses most deep texts before the parse, only
// to save time: TinyXML's parse time grows with the square of the depth
// (about 4.4 s for the deepest text). Safety never rests on the scan.
//
// The parse thread is started and joined by InspectSettingsText within the
// call; it touches only the text and the caller's inspector, and the
// document lives and dies on it.
//
// Stack per level, measured on x86-64 with Debian 12's TinyXML 2.6.2
// (tests/housekeeping/settings_test.cpp measures it again in every build):
// 224 bytes, the same in Release, ASan and TSan builds, as the library is
// not instrumented (the sanitizers' interceptors are leaves, not levels).
// The deepest text, 21,845 levels, takes 4.9 MB; the thread's own frames
// below the first level add 9 KB in Release and ASan and 0.8 MB under TSan
// (its thread start), 5.7 MB in all. The stack given is twice the per-level
// figure times the deepest nesting plus 1 MiB for the frames below, rounded
// up to whole MiB: 12 MiB of address space, of which a normal core.xml
// touches a few KiB.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "housekeeping/settings_file.h"

class TiXmlDocument;

// Documents nested deeper count as malformed.
constexpr int SETTINGS_FILE_MAX_DEPTH = 32;

// The deepest element nesting a text within SETTINGS_FILE_MAX_BYTES can ask
// the parser for.
constexpr size_t SETTINGS_DEEPEST_NESTING = SETTINGS_FILE_MAX_BYTES / 3;
// TinyXML's stack use per level (measured, see above), and an allowance for
// the parse thread's frames below the first level.
constexpr size_t TINYXML_STACK_PER_LEVEL = 224;
constexpr size_t SETTINGS_PARSE_BASE_STACK = size_t{1} << 20;
constexpr size_t SETTINGS_PARSE_STACK_BYTES =
    (2 * (SETTINGS_DEEPEST_NESTING * TINYXML_STACK_PER_LEVEL + SETTINGS_PARSE_BASE_STACK) +
     (size_t{1} << 20) - 1) &
    ~((size_t{1} << 20) - 1);

// Receives the parsed document on the parse thread; it must not keep
// pointers into it, and must not throw.
using SettingsInspector = std::function<void(const TiXmlDocument&)>;

// Parses text with TinyXML on the parse thread, byte by byte
// (TIXML_ENCODING_LEGACY) after a leading UTF-8 byte-order mark, and, when
// the text is within SETTINGS_FILE_MAX_BYTES, well-formed and nested at
// most SETTINGS_FILE_MAX_DEPTH deep, calls inspect with the document there.
// True when the text was judged (inspect called or not); false, without a
// call, when no parse thread could be created or the parse ran out of
// memory: then nothing is known about the text.
bool InspectSettingsText(const std::string& text, const SettingsInspector& inspect);

// The parse thread's work, on the calling thread, whose stack must hold
// SETTINGS_PARSE_STACK_BYTES: InspectSettingsText without the scan.
bool InspectSettingsTextHere(const std::string& text, const SettingsInspector& inspect);

// A quick count of the element nesting TinyXML would build from text, read
// the way the parser reads markup: comments, CDATA, declarations and quoted
// attribute values are stepped over as it steps over them, and every
// possible element start counts. It is no bound: texts have been found that
// it counts too low (a character reference that swallows a '<'). Those are
// parsed, safely, and refused by the depth rule on the document.
int XmlNestingDepth(std::string_view text);
