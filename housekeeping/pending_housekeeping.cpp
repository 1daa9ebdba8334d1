// Temporary: replaced by the scheduler, throttling and settings.
#include "core/core.h"
#include "housekeeping/clock_and_memory.h"
bool Core::LoadSettings() { return true; }
void Core::SaveSettings(bool) {}
void Core::PostMemoryState(int32_t) {}
void Core::UpdateThrottling(bool, int32_t) {}
void SchedulerThread::Execute() { while (!Signalled()) Relax(100); }
std::unique_ptr<HousekeepingEnvironment> MakeSystemEnvironment() { return nullptr; }
