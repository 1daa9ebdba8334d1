/*
 * Turns the core's status XML into a StatusDocument and holds the latest one, with a table of
 * cameras, behind one mutex. ParseStatusDocument works on its arguments alone and takes no lock;
 * SetStatus then swaps the result in. CameraEvent and Frame fill different fields of the same
 * camera entry, and either may create it. Status and Cameras return copies, so readers hold no
 * lock while using them.
 */
#include "modules/web/server_state.h"

#include <qvserver/qvframe.h>
#include <qvserver/qvrecording.h>

#include <cstdlib>
#include <ctime>

namespace web {

namespace {

// The value of attribute `name` in the element text `element`, XML
// entities decoded; "" when absent.
std::string Attribute(const std::string& element, const std::string& name) {
  // The leading space keeps a search for ID from matching the end of a longer attribute name.
  const std::string key = " " + name + "=\"";
  const size_t at = element.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  const size_t to = element.find('"', from);
  if (to == std::string::npos) return "";
  std::string raw = element.substr(from, to - from), out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    const size_t semi = raw.find(';', i);
    // An ampersand with no semicolon after it ends the value there; an unknown entity adds
    // nothing.
    if (semi == std::string::npos) break;
    const std::string entity = raw.substr(i + 1, semi - i - 1);
    if (entity == "amp")
      out += '&';
    else if (entity == "lt")
      out += '<';
    else if (entity == "gt")
      out += '>';
    else if (entity == "quot")
      out += '"';
    else if (entity == "apos")
      out += '\'';
    // Resumes after the semicolon, so decoded text is not decoded again: "&amp;lt;" gives "&lt;".
    i = semi;
  }
  return out;
}

// Digits must run to the end of the text: "12" gives 12, while "12x" or empty text gives
// `otherwise`.
int64_t Number(const std::string& text, int64_t otherwise) {
  if (text.empty()) return otherwise;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  return *end == '\0' ? v : otherwise;
}

}  // namespace

// Scans tag by tag without building a tree. A failure in the opening checks leaves `out`
// untouched; once they pass it is reset, and the result is true only if at least one Plugin
// element was found.
bool ParseStatusDocument(const char* text, size_t length, StatusDocument* out) {
  // The core's declaration, "<?xml ?>", comes first; the elements after it.
  std::string doc(text, length);
  if (doc.compare(0, 2, "<?") == 0) {
    const size_t end = doc.find("?>");
    if (end == std::string::npos) return false;
    size_t at = end + 2;
    while (at < doc.size() &&
           (doc[at] == ' ' || doc[at] == '\n' || doc[at] == '\r' || doc[at] == '\t'))
      ++at;
    doc.erase(0, at);
  }
  if (doc.compare(0, 5, "<Quor") != 0 || doc.find("<Modules") == std::string::npos) return false;
  *out = StatusDocument{};
  out->received = true;
  out->receivedAt = static_cast<int64_t>(time(nullptr));
  bool first = true;
  for (size_t at = 0; (at = doc.find('<', at)) != std::string::npos;) {
    const size_t end = doc.find('>', at);
    if (end == std::string::npos) break;
    const std::string element = doc.substr(at, end - at + 1);
    at = end;
    // The trailing space in the pattern keeps the enclosing "<Modules" tag from matching.
    if (element.compare(0, 8, "<Module ") == 0) {
      out->coreVersion = Attribute(element, "Version");
    } else if (element.compare(0, 8, "<Plugin ") == 0) {
      if (first) {  // the core's own executable comes first
        out->executable = Attribute(element, "Filename");
        first = false;
        continue;
      }
      ModuleEntry m;
      m.fileName = Attribute(element, "Filename");
      // Keeps the low 32 bits, so an ID written as -1 becomes 4294967295.
      m.id = Number(Attribute(element, "ID"), 0) & 0xFFFFFFFFll;
      m.openCode = Number(Attribute(element, "OpenCode"), 0);
      // A missing or malformed time becomes -1, which stays distinct from a measured 0.
      m.loadMs = Number(Attribute(element, "LoadTime"), -1);
      m.openMs = Number(Attribute(element, "OpenTime"), -1);
      out->modules.push_back(m);
    }
  }
  return !first;
}

void ServerState::SetStatus(StatusDocument doc) {
  qvm::MutexLock lock(&mu);
  status = std::move(doc);
}

void ServerState::CameraEvent(const void* data, uint32_t length) {
  const QvCameraStateEvent* e = qv_camera_state_check(data, length);
  if (e == nullptr) return;
  qvm::MutexLock lock(&mu);
  // At the limit only new names are turned away; cameras already in the table keep updating.
  if (cameras.size() >= MAX_CAMERAS && cameras.count(e->camera) == 0) return;
  CameraState& c = cameras[e->camera];
  c.known = true;
  c.up = e->state == QV_CAMERA_UP;
  c.since = e->time;
  c.session = e->session;
  c.reason = e->reason;
  c.url = e->url;
}

void ServerState::Frame(const char* camera, uint32_t codec, uint32_t width, uint32_t height,
                        int64_t receivedUs) {
  qvm::MutexLock lock(&mu);
  auto it = cameras.find(camera);
  if (it == cameras.end()) {
    if (cameras.size() >= MAX_CAMERAS) return;
    it = cameras.emplace(camera, CameraState{}).first;
  }
  CameraState& c = it->second;
  // Audio frames leave the picture's codec and size alone but still advance lastFrameUs.
  if (!QV_CODEC_IS_AUDIO(codec)) {
    c.codec = codec;
    c.width = width;
    c.height = height;
  }
  c.lastFrameUs = receivedUs;
}

StatusDocument ServerState::Status() {
  qvm::MutexLock lock(&mu);
  return status;
}

std::map<std::string, CameraState> ServerState::Cameras() {
  qvm::MutexLock lock(&mu);
  return cameras;
}

}  // namespace web
