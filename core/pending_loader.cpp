// Temporary: replaced by the loader and the module passes.
#include "core/core.h"
bool Core::LoadPlugins() { return true; }
bool Core::OpenModules() { return true; }
bool Core::CloseModules() { return true; }
bool Core::UnloadModules() { modules.Clear(); return true; }
