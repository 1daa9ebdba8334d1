// core.xml: the core's one setting, whether memory throttling runs.
//
// Every scheduler start reads the file, rewrites it in the canonical form
//   <?xml ?>
//   <Quor Delta="0">
//       <Memory ID="-2147483648" Throttling="1" />
//   </Quor>
// and posts the same document to every module. Anything unreadable counts
// as the default, enabled. The file is found once per start, and the file
// read is the file replaced (housekeeping/settings_file.h): a symbolic
// link's target is replaced, and the link stays; a file larger than the
// bound is neither read nor replaced. The text is parsed on a thread whose
// stack holds the deepest file there can be (housekeeping/settings_parse.h).
// The file lives in the working directory, which is the executable's
// directory. Scheduler thread only.
#include <tinyxml.h>
#include <wx/log.h>

#include "housekeeping/housekeeping.h"
#include "housekeeping/settings_file.h"
#include "housekeeping/settings_parse.h"
#include "plugin/qvplugin.h"

namespace {

constexpr char SETTINGS_FILE[] = "core.xml";

TiXmlDocument SettingsDocument(bool enabled) {
  TiXmlDocument document;
  document.InsertEndChild(TiXmlDeclaration());
  TiXmlElement root("Quor");
  root.SetAttribute("Delta", 0);
  TiXmlElement memory("Memory");
  memory.SetAttribute("ID", static_cast<int>(CORE_ID));
  memory.SetAttribute("Throttling", enabled ? 1 : 0);
  root.InsertEndChild(memory);
  document.InsertEndChild(root);
  return document;
}

}  // namespace

bool Housekeeping::LoadSettings() {
  FoundSettingsFile file(SETTINGS_FILE);
  bool enabled = true;
  bool oversized = false;
  bool judged = true;
  if (std::optional<std::string> text = file.ReadText(&oversized)) {
    judged = InspectSettingsText(*text, [&enabled](const TiXmlDocument& document) {
      // The root's name does not matter; its first Memory child does.
      const TiXmlElement* root = document.FirstChildElement();
      const TiXmlElement* memory = root ? root->FirstChildElement("Memory") : nullptr;
      int value = 0;
      if (memory != nullptr && memory->QueryIntAttribute("Throttling", &value) == TIXML_SUCCESS) {
        enabled = value != 0;
      }
    });
  }
  // Such files are not read and not replaced: the default is in force.
  if (oversized)
    wxLogWarning("%s is larger than %zu bytes: not read, left as it is", SETTINGS_FILE,
                 SETTINGS_FILE_MAX_BYTES);
  if (!judged)
    wxLogWarning(
        "%s could not be parsed (no thread or memory for the parse): not read, left as it is",
        SETTINGS_FILE);

  // A file that cannot be replaced stays as it was; the modules are told
  // the setting in force all the same.
  const TiXmlDocument document = SettingsDocument(enabled);
  if (judged) file.Replace(document);
  host.PostDocument(document, EVENT_BROADCAST_OTHERS);
  return enabled;
}

void Housekeeping::SaveSettings(bool enabled) {
  FoundSettingsFile file(SETTINGS_FILE);
  const TiXmlDocument document = SettingsDocument(enabled);
  file.Replace(document);
  host.PostDocument(document, EVENT_BROADCAST_OTHERS);
}
