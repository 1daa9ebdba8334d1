#include "bus/plugin_thread.h"

#include <cstring>
#include <new>

#include "bus/bus.h"
#include "bus/call_word.h"
#include "bus/host_gate.h"
#include "bus/payload_memory.h"

PluginThread::PluginThread(Bus* owner, EntryPoint call, const RequestEnvelope& callRequest,
                           const ReplyEnvelope& callReply, std::shared_ptr<ModuleCalls> moduleCalls)
    : Thread(true),
      bus(owner),
      entry(call),
      request(callRequest),
      reply(callReply),
      calls(std::move(moduleCalls)),
      callKey(request.code == ENTRY_READ ? request.As<ReadRequest>().streamKey : 0) {
  if (calls) {
    calls->Enter(request.code, callKey);
    inside = true;
  }
  if (request.code != ENTRY_READ) return;
  ReadRequest& read = request.As<ReadRequest>();
  if (read.data == nullptr) return;
  // The poster's buffer is only borrowed for this constructor.
  copy = read.length != 0 ? AllocatePayloadCopy(read.length) : nullptr;
  if (copy != nullptr) {
    std::memcpy(copy, read.data, read.length);
    copyLength = read.length;
  }
  read.data = copy;
  if (copy == nullptr) read.length = 0;
}

PluginThread::~PluginThread() {
  if (inside) calls->Leave(request.code, callKey);
}

void PluginThread::Execute() {
  const bool isRead = request.code == ENTRY_READ;
  const uint32_t streamKey = isRead ? request.As<ReadRequest>().streamKey : 0;
  if (isRead && streamKey != 0) {
    // A call started while the core stops may find it closed: it then runs
    // unregistered, and its stream posts are refused like any post.
    host_gate::Entry gate;
    if (gate.bus() == bus) {
      try {
        bus->ServeStreamBegin(streamKey, Id());
      } catch (const std::bad_alloc&) {
        // Without a Waiter the call's stream posts are refused; the call
        // itself still runs.
      }
    }
  }
  {
    call_word::Scope call(calls ? calls->slot : call_word::NO_SLOT, request.code);
    entry(request.body, reply.body);
  }
  // The module's code has returned: from here on only the core's code runs
  // on this thread, so the library may be unloaded.
  if (inside) {
    calls->Leave(request.code, callKey);
    inside = false;
  }
}

void PluginThread::Cleanup() {
  if (request.code != ENTRY_READ) return;
  ReadRequest& read = request.As<ReadRequest>();
  if (read.streamKey != 0) {
    // The call may come back long after Stop, even after the Core is gone:
    // only an open bus is touched, and the gate keeps it from closing until
    // this is done. A closed bus has dropped every Waiter already.
    host_gate::Entry gate;
    if (gate.bus() == bus) bus->ServeStreamEnd(read.streamKey, Id());
  }
  FreePayloadCopy(copy, copyLength);
  copy = nullptr;
}

void MakeReadEnvelopes(RequestEnvelope& request, ReplyEnvelope& reply, uint32_t length, void* data,
                       uint32_t streamKey) {
  request = RequestEnvelope{};
  request.code = ENTRY_READ;
  ReadRequest& read = request.As<ReadRequest>();
  read.header = {sizeof(ReadRequest), 1};
  read.threaded = 1;
  read.length = length;
  read.data = data;
  read.streamKey = streamKey;

  reply = ReplyEnvelope{};
  reply.code = ENTRY_READ;
  reply.As<ReadReply>().header = {sizeof(ReadReply), 1};
}

void StartCallThread(Bus* bus, EntryPoint entry, const RequestEnvelope& request,
                     const ReplyEnvelope& reply, std::shared_ptr<ModuleCalls> calls) {
  // Owned by itself from Start on (Thread's auto-free mode).
  (new PluginThread(bus, entry, request, reply, std::move(calls)))->Start();
}

void StartReadThread(Bus* bus, const BusModule& module) {
  if (module.read == nullptr) return;
  RequestEnvelope request;
  ReplyEnvelope reply;
  MakeReadEnvelopes(request, reply, 0, nullptr, 0);
  StartCallThread(bus, module.read, request, reply, module.calls);
}

void StartIoctlThread(Bus* bus, const BusModule& module) {
  if (module.ioctl == nullptr) return;
  RequestEnvelope request;
  request.code = ENTRY_IOCTL;
  IoctlRequest& ioctl = request.As<IoctlRequest>();
  ioctl.header = {sizeof(IoctlRequest), 1};
  ioctl.command = IOCTL_START;
  ioctl.input.header = {sizeof(RecordHeader), 1};  // a bare header, two zero words

  ReplyEnvelope reply;
  reply.code = ENTRY_IOCTL;
  IoctlReply& out = reply.As<IoctlReply>();
  out.header = {sizeof(IoctlReply), 1};
  out.command = IOCTL_START;
  out.output = {sizeof(RecordHeader), 1};

  StartCallThread(bus, module.ioctl, request, reply, module.calls);
}
