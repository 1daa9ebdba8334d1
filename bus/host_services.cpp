// The host services: what the core offers modules besides the host callback
// (plugin/qvplugin.h, QvHostServices). The executable exports
// QvGetHostServices, which modules reference weakly, so that a module that
// uses the services still loads where there are none.
//
// Like the host callback, every service reaches the core through the host
// gate: a module thread that calls one after Stop, or after the Core is gone,
// finds no bus and gets nothing done, and the gate keeps a stopping core
// alive until the call has left. No exception crosses into the module.
#include <cstdarg>

#include "bus/bus.h"
#include "bus/host_gate.h"

namespace {

void Log(uint32_t moduleId, int32_t level, const char* format, ...) {
  host_gate::Entry entry;
  if (entry.bus() == nullptr) return;
  va_list args;
  va_start(args, format);
  try {
    entry.bus()->LogFromModule(moduleId, level, format, args);
  } catch (...) {
    // Out of memory for the line: it is lost.
  }
  va_end(args);
}

int32_t ReadStatistics(QvBusStatistics* bus, QvModuleStatistics* modules, uint32_t capacity) {
  host_gate::Entry entry;
  if (entry.bus() == nullptr) return -1;
  try {
    return entry.bus()->ReadStatistics(bus, modules, capacity);
  } catch (...) {
    return -1;
  }
}

constexpr QvHostServices SERVICES = {
    {sizeof(QvHostServices), 1},
    &Log,
    &ReadStatistics,
};

}  // namespace

extern "C" const QvHostServices* QvGetHostServices(void) { return &SERVICES; }
