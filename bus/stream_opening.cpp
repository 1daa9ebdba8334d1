// A stream opening: the modules that subscribe to it get a Read call each,
// on a call thread of its own (bus/plugin_thread.h).
#include "bus/bus.h"
#include "bus/matching.h"
#include "bus/plugin_thread.h"

bool Bus::OpenStream(const EventRecord& event) {
  const uint32_t key = StreamKeyWord(event.type);
  // A stream opened while the core stops would start calls into modules
  // that are being closed. Admission is looked at, and the calls started,
  // under the table's lock held shared, and the stop ends admission under
  // the same lock held exclusively (Core::EndAdmission): an opening either
  // has started all its calls before the stop begins, and they are calls
  // that Close must end like any other, or it sees the stop and starts none.
  // The walk also keeps loading (which may still be filling the table) and
  // unloading from changing the table underneath. Starting a call thread
  // runs no module code.
  return modules.WalkIf(
      [&] {
        if (!handOff.Accepting()) return false;
        MutexLock lock(&streamMutex);
        cancelledStreams.erase(event.streamKey);
        return true;
      },
      [&](const BusModule& module) {
        if (!module.loaded || !module.info.useReadThreads || module.read == nullptr) return;
        if (!MasksMatch(module.info, event.flags, key)) return;
        RequestEnvelope request;
        ReplyEnvelope reply;
        MakeReadEnvelopes(request, reply, event.length, event.data, event.streamKey);
        StartCallThread(this, module.read, request, reply, module.calls);
      });
}
