// One-shot call threads into modules.
//
// A PluginThread makes exactly one entry-point call (Read, or IOCTL command 1)
// on a detached thread of its own and then deletes itself; the core never
// waits for it and never stops it. It owns copies of everything it uses: the
// request and reply envelopes, the entry point and, for Read, the payload.
// While its Read call with a stream key runs, the thread is registered in the
// bus's ThreadWaitTable, so that its posts carrying the key are paced.
//
// The module's ModuleCalls counter is held from construction to the moment
// the call has returned, so that unloading can tell that a call still runs.
//
// Lifetime: started by the scheduler, the loader or a stream opening (through
// StartCallThread); waited for by nobody; it deletes itself. What it touches
// last: its own copies, the module's ModuleCalls (shared ownership) and,
// through the host gate, the wait table of its bus only while that bus is
// open. A call that comes back after Stop, or after the Core is destroyed,
// therefore touches no freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "plugin/qvplugin.h"
#include "support/thread.h"

class Bus;
class ModuleCalls;
struct BusModule;

// A record wrapped for a call thread: three words, then the record itself.
// The module receives a pointer to `body`, never to the envelope.
template <size_t N>
struct CallEnvelope {
  uint32_t size = sizeof(CallEnvelope);  // 204 / 76 with 4-byte pointers
  uint32_t version = 1;
  uint32_t code = 0;  // ENTRY_READ or ENTRY_IOCTL
  alignas(void*) unsigned char body[N] = {};

  template <class Record>
  Record& As() {
    static_assert(sizeof(Record) <= N, "record does not fit the envelope");
    return *reinterpret_cast<Record*>(body);
  }
};
using RequestEnvelope = CallEnvelope<192>;
using ReplyEnvelope = CallEnvelope<64>;

class PluginThread : public Thread {
 public:
  // Copies both envelopes; for a Read request with a payload, copies the
  // payload too (a copy that cannot be allocated leaves the call without a
  // payload). Started by StartCallThread.
  PluginThread(Bus* bus, EntryPoint entry, const RequestEnvelope& request,
               const ReplyEnvelope& reply, std::shared_ptr<ModuleCalls> calls);
  ~PluginThread() override;

 protected:
  void Execute() override;
  void Cleanup() override;

 private:
  Bus* const bus;
  const EntryPoint entry;
  RequestEnvelope request;
  ReplyEnvelope reply;
  std::shared_ptr<ModuleCalls> calls;
  // The stream key the Read call was started with (0 for other calls); the
  // module may write over its request.
  const uint32_t callKey;
  bool inside = false;  // this thread holds an Enter on `calls`
  // The payload copy of a Read call, kept apart from the request, which the
  // module may have written to.
  void* copy = nullptr;
  size_t copyLength = 0;
};

// Envelopes for a Read call: ReadRequest with threaded 1 and the given
// payload and key, ReadReply preset.
void MakeReadEnvelopes(RequestEnvelope& request, ReplyEnvelope& reply, uint32_t length, void* data,
                       uint32_t streamKey);

// Starts one call of `entry` on a call thread of its own, which deletes
// itself when the call has returned.
void StartCallThread(Bus* bus, EntryPoint entry, const RequestEnvelope& request,
                     const ReplyEnvelope& reply, std::shared_ptr<ModuleCalls> calls);

// Starts a Read call with an empty request on the module's own thread.
// Skips a module that exports no Read.
void StartReadThread(Bus* bus, const BusModule& module);

// Starts the module's IOCTL command 1 call. Skips a module that exports no
// IOCTL.
void StartIoctlThread(Bus* bus, const BusModule& module);
