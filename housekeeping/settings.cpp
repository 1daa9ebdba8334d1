// core.xml: the core's one setting, whether memory throttling runs.
//
// Every scheduler start reads the file, rewrites it in the canonical form
//   <?xml ?>
//   <Quor Delta="0">
//       <Memory ID="-2147483648" Throttling="1" />
//   </Quor>
// and posts the same document to every module. Anything unreadable counts
// as the default, enabled. A file larger than the bound is neither read
// nor replaced; a symbolic link's target is replaced, and the link stays
// (housekeeping/settings_file.h). The file lives in the working directory, which
// is the executable's directory. Scheduler thread only.
#include <tinyxml.h>
#include <wx/log.h>

#include "core/core.h"
#include "housekeeping/settings_file.h"

namespace {

constexpr char SETTINGS_FILE[] = "core.xml";

}  // namespace

bool Core::LoadSettings() {
  bool enabled = true;
  bool oversized = false;
  if (std::optional<std::string> text = ReadSettingsText(SETTINGS_FILE, &oversized)) {
    TiXmlDocument document;
    if (ParseSettingsText(*text, document)) {
      // The root's name does not matter; its first Memory child does.
      const TiXmlElement* root = document.FirstChildElement();
      const TiXmlElement* memory = root ? root->FirstChildElement("Memory") : nullptr;
      int value = 0;
      if (memory != nullptr && memory->QueryIntAttribute("Throttling", &value) == TIXML_SUCCESS) {
        enabled = value != 0;
      }
    }
  }
  // Such a file is not read and not replaced (ReplaceSettingsFile leaves it).
  if (oversized)
    wxLogWarning("%s is larger than %zu bytes: not read, left as it is", SETTINGS_FILE,
                 SETTINGS_FILE_MAX_BYTES);
  SaveSettings(enabled);
  return enabled;
}

void Core::SaveSettings(bool enabled) {
  TiXmlDocument document;
  document.InsertEndChild(TiXmlDeclaration());
  TiXmlElement root("Quor");
  root.SetAttribute("Delta", 0);
  TiXmlElement memory("Memory");
  memory.SetAttribute("ID", static_cast<int>(CORE_ID));
  memory.SetAttribute("Throttling", enabled ? 1 : 0);
  root.InsertEndChild(memory);
  document.InsertEndChild(root);

  // A file that cannot be replaced stays as it was; the modules are told
  // the setting in force all the same.
  ReplaceSettingsFile(SETTINGS_FILE, document);
  PostDocument(document, EVENT_BROADCAST_OTHERS);
}
