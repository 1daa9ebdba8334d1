// The status document: once per start, after the modules are opened, every
// module learns which core and which modules are running.
#include <tinyxml.h>

#include <cstdio>

#include "core/core.h"

namespace {

// Integers go out as signed 32-bit decimals, so CORE_ID reads -2147483648.
int AsSigned(uint64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); }

}  // namespace

void Core::PublishStatusReport() {
  OpenModules();

  char version[100];
  std::snprintf(version, sizeof version, "%d.%d.%d.%d", CORE_VERSION_MAJOR, CORE_VERSION_MINOR,
                CORE_VERSION_RELEASE, CORE_VERSION_BUILD);

  TiXmlElement corePlugin("Plugin");
  corePlugin.SetAttribute("Filename", executablePath.GetFullName().utf8_str().data());
  corePlugin.SetAttribute("Opened", 1);
  corePlugin.SetAttribute("OpenCode", 0);
  corePlugin.SetAttribute("ID", AsSigned(CORE_ID));

  TiXmlElement coreModule("Module");
  coreModule.SetAttribute("Name", "Core");
  coreModule.SetAttribute("Version", version);
  coreModule.SetAttribute("ID", AsSigned(CORE_ID));
  coreModule.InsertEndChild(corePlugin);

  TiXmlElement list("Modules");
  list.InsertEndChild(coreModule);

  TiXmlElement root("Quor");
  root.SetAttribute("Delta", 0);
  root.InsertEndChild(list);

  TiXmlDocument document;
  document.InsertEndChild(TiXmlDeclaration());
  document.InsertEndChild(root);

  TiXmlElement* parent = TiXmlHandle(&document)
                             .FirstChildElement("Quor")
                             .FirstChildElement("Modules")
                             .FirstChildElement("Module")
                             .ToElement();
  for (size_t i = 0; i < modules.size(); ++i) {
    const ModuleRecord& module = modules.Record(i);
    TiXmlElement plugin("Plugin");
    plugin.SetAttribute("Filename", module.fileNameUtf8.c_str());
    plugin.SetAttribute("Opened", 1);
    plugin.SetAttribute("OpenCode", module.openCode);
    plugin.SetAttribute("LoadTime", AsSigned(static_cast<uint64_t>(module.loadTime)));
    plugin.SetAttribute("OpenTime", AsSigned(static_cast<uint64_t>(module.openTime)));
    plugin.SetAttribute("ID", AsSigned(module.info.id));
    parent->InsertEndChild(plugin);
  }

  bus.PostDocument(document, EVENT_BROADCAST_OTHERS);
}
