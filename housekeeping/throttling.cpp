// The throttling state machine and the memory document that announces it.
//
// The host's throttling flag follows every memory sample and is what
// admission refuses counted events by; `lastLowSample` is what the modules
// have been told: non-zero while throttling is in force, holding the time of
// the latest low sample, so that the release waits until memory has stayed
// fine for 60 seconds. Both are written by the scheduler thread only;
// admission reads the flag from any thread without a lock.
#include <tinyxml.h>

#include "housekeeping/housekeeping.h"
#include "plugin/qvplugin.h"

namespace {

// Seconds that memory has to stay below the ceiling after the latest low
// sample before throttling is lifted.
constexpr int32_t RELEASE_HOLD_SECONDS = 60;

}  // namespace

void Housekeeping::PostMemoryState(int32_t time) {
  TiXmlDocument document;
  document.InsertEndChild(TiXmlDeclaration());
  TiXmlElement root("Quor");
  TiXmlElement memory("Memory");
  memory.SetAttribute("ID", static_cast<int>(CORE_ID));
  memory.SetAttribute("Throttling", host.Throttling() ? 1 : 0);
  memory.SetAttribute("Time", time);
  root.InsertEndChild(memory);
  document.InsertEndChild(root);
  host.PostDocument(document, EVENT_SELECT_2);
}

void Housekeeping::UpdateThrottling(bool low, int32_t now) {
  host.SetThrottling(low);
  if (low) {
    if (lastLowSample == 0) {
      host.PostText("available system memory is low, throttling video");
      PostMemoryState(now);
    }
    lastLowSample = now;
    return;
  }
  // Signed 32-bit seconds: a clock set back makes the difference negative,
  // and the release waits until the clock has caught up again. Computed in
  // 64 bits so that no pair of times overflows.
  if (lastLowSample != 0 && static_cast<int64_t>(now) - lastLowSample >= RELEASE_HOLD_SECONDS) {
    host.PostText("available system memory ok, not throttling video");
    PostMemoryState(lastLowSample);
    lastLowSample = 0;
  }
}
