/*
 * Builds the module's messages: bus events and counters are copied straight into JSON, while core
 * XML is first flattened by ParseDocument into a list of elements that the status and throttling
 * builders search. A builder that does not recognise its input returns nullopt, so one text can be
 * offered to several in turn. Nothing is kept between calls. Topics are the base plus a suffix
 * with no slash added between them, so the base must already end in one.
 */
#include "modules/mqtt/messages.h"

#include <expat.h>
#include <qvserver/qvxml.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "modules/mqtt/json.h"
#include "modules/mqtt/topics.h"

namespace mqtt {
namespace {

// A whole core document as elements with their attributes, in order; the
// documents are a few levels of attribute-only elements.
struct Element {
  std::string name;
  std::string parent;
  std::map<std::string, std::string> attributes;
};

void OnStart(void* user, const XML_Char* name, const XML_Char** attributes) {
  auto* elements = static_cast<std::vector<Element>*>(user);
  Element e;
  e.name = name;
  // Expat passes names and values alternating in one array that ends in a null, hence the step of
  // two. The strings belong to the parser, so they are copied.
  for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) e.attributes[a[0]] = a[1];
  elements->push_back(std::move(e));
}

// Appends elements in document order. Those read before a syntax error stay in the vector, so its
// content counts only when this returns true.
bool ParseDocument(std::string_view xml, std::vector<Element>* elements) {
  // The 16 MiB bound also keeps the length within the int that XML_Parse takes.
  if (xml.size() > (1u << 24)) return false;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) return false;
  XML_SetUserData(parser.get(), elements);
  XML_SetStartElementHandler(parser.get(), &OnStart);
  size_t length = 0;
  const char* body = qv_xml_body(xml.data(), xml.size(), &length);
  // The final 1 marks this buffer as the whole document, so a truncated one fails here instead of
  // waiting for more input.
  return XML_Parse(parser.get(), body, static_cast<int>(length), 1) == XML_STATUS_OK;
}

// A decimal attribute as the core writes it ("%d"); false when absent or
// not a number.
bool IntAttribute(const Element& e, const char* name, int64_t* out) {
  auto it = e.attributes.find(name);
  // An empty value is refused here because strtoll would read it as 0 and leave end at the
  // terminator, just like a good number.
  if (it == e.attributes.end() || it->second.empty()) return false;
  char* end = nullptr;
  long long v = std::strtoll(it->second.c_str(), &end, 10);
  // The whole value must be a number: "12ms" stops at the m and is refused, with *out left as the
  // caller set it.
  if (*end != '\0') return false;
  *out = v;
  return true;
}

// An absent attribute and an empty one look the same to the caller.
std::string Attribute(const Element& e, const char* name) {
  auto it = e.attributes.find(name);
  return it == e.attributes.end() ? std::string() : it->second;
}

// Only the topic carries the name as TopicLevel returns it; the payloads hold the camera name as
// the event gave it.
std::string CameraTopic(const std::string& base, const char* camera, const char* what) {
  return base + "camera/" + TopicLevel(camera) + "/" + what;
}

}  // namespace

// Any state other than QV_CAMERA_UP is published as "down".
Message CameraStateMessage(const std::string& base, const QvCameraStateEvent& e) {
  Json j;
  j.Begin()
      .Text("camera", e.camera)
      .Text("state", e.state == QV_CAMERA_UP ? "up" : "down")
      .Uint("session", e.session)
      .Int("time", e.time)
      .Text("url", e.url)
      .Text("reason", e.reason)
      .End();
  return Message{CameraTopic(base, e.camera, "state"), j.Take(), true, true};
}

Message SegmentMessage(const std::string& base, const QvSegmentEvent& e) {
  Json j;
  j.Begin()
      .Text("camera", e.camera)
      .Text("path", qv_segment_path(&e))
      .Int("start", e.startTime)
      .Int("startUs", e.startTimeUs)
      .Uint("bytes", e.bytes)
      .Uint("durationMs", e.durationMs)
      .Uint("frames", e.frames)
      .Uint("session", e.session)
      .Bool("cutShort", (e.flags & QV_SEGMENT_CUT_SHORT) != 0)
      .End();
  // A segment is an event, not a state: it is neither retained nor repeated after a reconnect.
  return Message{CameraTopic(base, e.camera, "segment"), j.Take(), false, false};
}

std::optional<Message> StatusMessage(const std::string& base, std::string_view xml, int64_t now) {
  std::vector<Element> elements;
  if (!ParseDocument(xml, &elements)) return std::nullopt;
  const Element* core = nullptr;
  std::vector<const Element*> plugins;
  bool modules = false;
  // The pointers collected here point into elements, which must not grow or move from now on.
  for (const Element& e : elements) {
    if (e.name == "Modules") modules = true;
    if (e.name == "Module" && Attribute(e, "Name") == "Core") core = &e;
    if (e.name == "Plugin") plugins.push_back(&e);
  }
  // All three marks are required, which is how other core documents are told apart. It also makes
  // plugins[0] below valid.
  if (!modules || core == nullptr || plugins.empty()) return std::nullopt;
  Json j;
  j.Begin().Int("time", now).Object("core");
  j.Text("version", Attribute(*core, "Version"));
  j.Text("executable", Attribute(*plugins[0], "Filename")).End();
  j.BeginArray("modules");
  // Entry 0 is the core's own executable, reported above, so modules start at 1; a document with a
  // single Plugin gives an empty array.
  for (size_t i = 1; i < plugins.size(); ++i) {
    const Element& p = *plugins[i];
    // IntAttribute leaves its output alone on failure, so an attribute that is absent or malformed
    // is published as 0.
    int64_t id = 0, openCode = 0, loadMs = 0, openMs = 0;
    IntAttribute(p, "ID", &id);
    IntAttribute(p, "OpenCode", &openCode);
    IntAttribute(p, "LoadTime", &loadMs);
    IntAttribute(p, "OpenTime", &openMs);
    // The id is read as signed text and cast back to unsigned, so "-1" is published as 4294967295.
    j.Begin()
        .Text("file", Attribute(p, "Filename"))
        .Uint("id", static_cast<uint32_t>(id))
        .Int("openCode", openCode)
        .Bool("running", openCode == 0)
        .Int("loadMs", loadMs)
        .Int("openMs", openMs)
        .End();
  }
  j.EndArray().End();
  return Message{base + "status", j.Take(), true, true};
}

std::optional<Message> ThrottlingMessage(const std::string& base, std::string_view xml) {
  std::vector<Element> elements;
  if (!ParseDocument(xml, &elements)) return std::nullopt;
  // The first Memory element with both numbers decides; one lacking either is passed over.
  for (const Element& e : elements) {
    int64_t throttling = 0, time = 0;
    if (e.name != "Memory" || !IntAttribute(e, "Throttling", &throttling) ||
        !IntAttribute(e, "Time", &time))
      continue;
    Json j;
    j.Begin().Bool("throttling", throttling != 0).Int("time", time).End();
    return Message{base + "throttling", j.Take(), true, true};
  }
  return std::nullopt;
}

std::optional<Message> ClockMessage(const std::string& base, std::string_view text, int64_t now) {
  constexpr std::string_view HEAD = "system time changed by ";
  constexpr std::string_view TAIL = " seconds";
  // The strict length test leaves at least one character between head and tail and keeps the
  // subtraction below from wrapping. "system time changed by -3 seconds" has 33 characters; less
  // 23 and 8, the two of "-3" remain.
  if (text.size() <= HEAD.size() + TAIL.size() || text.substr(0, HEAD.size()) != HEAD ||
      text.substr(text.size() - TAIL.size()) != TAIL)
    return std::nullopt;
  std::string number(text.substr(HEAD.size(), text.size() - HEAD.size() - TAIL.size()));
  char* end = nullptr;
  long long seconds = std::strtoll(number.c_str(), &end, 10);
  if (number.empty() || *end != '\0') return std::nullopt;
  Json j;
  j.Begin().Int("seconds", seconds).Int("time", now).End();
  return Message{base + "clock", j.Take(), false, false};
}

Message StatisticsMessage(const std::string& base, const QvBusStatistics& bus,
                          const std::vector<QvModuleStatistics>& modules, const OwnFigures& own,
                          int64_t now) {
  // Indexed by refusal kind: the loop below pairs each name with the same index of m.refused, so
  // the order here must match the core's.
  static const char* const REFUSED[QV_REFUSED_KINDS] = {"stream", "notAdmitted", "lapsed",
                                                        "throttled", "noMemory"};
  Json j;
  j.Begin().Int("time", now).Object("bus");
  j.Uint("queuedEvents", bus.queuedEvents)
      .Uint("highWaterEvents", bus.highWaterEvents)
      .Uint("queuedBytes", bus.queuedBytes)
      .Uint("livePayloads", bus.livePayloads)
      .Uint("livePayloadBytes", bus.livePayloadBytes)
      .Uint("moduleCount", bus.moduleCount)
      .End();
  j.BeginArray("modules");
  for (const QvModuleStatistics& m : modules) {
    // The name is bounded by its array, since one that fills it need not have a terminator.
    std::string file(m.fileName, strnlen(m.fileName, sizeof m.fileName));
    j.Begin()
        .Text("file", file)
        .Uint("id", m.id)
        .Uint("deliveries", m.deliveries)
        .Uint("callNanoseconds", m.callNanoseconds)
        .Uint("longestCallNanoseconds", m.longestCallNanoseconds)
        .Uint("callsOver100ms", m.callsOver100ms)
        .Uint("retainedPayloads", m.retainedPayloads)
        .Uint("postedEvents", m.postedEvents)
        .Object("refused");
    for (int k = 0; k < QV_REFUSED_KINDS; ++k) j.Uint(REFUSED[k], m.refused[k]);
    // The first End closes "refused", the second the module's object.
    j.End().End();
  }
  j.EndArray().Object("mqtt");
  j.Uint("published", own.published)
      .Uint("queued", own.queued)
      .Uint("dropped", own.dropped)
      .Uint("connections", own.connections)
      .Uint("commands", own.commands)
      .End();
  j.End();
  return Message{base + "statistics", j.Take(), false, false};
}

Message DroppedMessage(const std::string& base, uint64_t dropped, uint64_t total, int64_t since,
                       int64_t now) {
  Json j;
  j.Begin()
      .Uint("dropped", dropped)
      .Uint("total", total)
      .Int("since", since)
      .Int("time", now)
      .End();
  return Message{base + "dropped", j.Take(), false, false};
}

// Retained but not a state message: the link publishes availability itself at every connection,
// ahead of the stored states.
Message AvailabilityMessage(const std::string& base, bool online) {
  return Message{base + "availability", online ? "online" : "offline", true, false};
}

}  // namespace mqtt
