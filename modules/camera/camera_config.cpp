#include "modules/camera/camera_config.h"

#include <map>

#include "modules/common/ini_file.h"
#include "modules/common/names.h"
#include "modules/common/url.h"

namespace camera {

bool LoadCameraConfig(const std::string& path, std::vector<CameraConfig>* cameras,
                      std::vector<std::string>* warnings, std::string* error) {
  qvm::IniFile file;
  if (!qvm::ReadIniFile(path, &file, error)) return false;
  cameras->clear();
  std::map<std::string, int> firstLine;  // of each camera's section
  std::map<std::string, int> transportLine;
  for (const qvm::IniEntry& entry : file.entries) {
    const std::string where = qvm::Where(file, entry);
    if (entry.section.empty()) {
      *error = where + "outside a [camera] section";
      return false;
    }
    if (!qvm::IsValidCameraName(entry.section)) {
      *error = file.path + ":" + std::to_string(entry.line) + ": camera name [" + entry.section +
               "] is not usable: 1 to 63 letters, digits, '.', '_' or '-', not starting with '.'";
      return false;
    }
    if (cameras->empty() || cameras->back().name != entry.section) {
      cameras->push_back(CameraConfig{});
      cameras->back().name = entry.section;
      firstLine[entry.section] = entry.line;
    }
    CameraConfig& camera = cameras->back();
    std::string why;
    if (entry.key == "url") {
      if (entry.value.empty()) {
        *error = where + "empty";
        return false;
      }
      camera.url = entry.value;
    } else if (entry.key == "transport") {
      if (entry.value != "tcp" && entry.value != "udp") {
        *error = where + "'" + entry.value + "' is neither tcp nor udp";
        return false;
      }
      camera.udp = entry.value == "udp";
      transportLine[entry.section] = entry.line;
    } else if (entry.key == "timeout") {
      uint64_t seconds = 0;
      if (!qvm::ParseUnsigned(entry.value, 1, 3600, &seconds, &why)) {
        *error = where + why + " (seconds)";
        return false;
      }
      camera.timeoutSeconds = static_cast<int>(seconds);
    } else if (entry.key == "audio") {
      if (!qvm::ParseBool(entry.value, &camera.audio, &why)) {
        *error = where + why;
        return false;
      }
    } else if (entry.key == "enabled") {
      if (!qvm::ParseBool(entry.value, &camera.enabled, &why)) {
        *error = where + why;
        return false;
      }
    } else {
      warnings->push_back(where + "unknown key, ignored (url, transport, timeout, audio, enabled)");
    }
  }
  for (const CameraConfig& camera : *cameras) {
    if (camera.url.empty()) {
      *error = file.path + ":" + std::to_string(firstLine[camera.name]) + ": camera [" +
               camera.name + "] has no url";
      return false;
    }
    auto transport = transportLine.find(camera.name);
    if (transport != transportLine.end() && qvm::UrlScheme(camera.url) != "rtsp" &&
        qvm::UrlScheme(camera.url) != "rtsps") {
      warnings->push_back(file.path + ":" + std::to_string(transport->second) +
                          ": key 'transport': applies to rtsp URLs only, ignored for [" +
                          camera.name + "]");
    }
  }
  return true;
}

}  // namespace camera
