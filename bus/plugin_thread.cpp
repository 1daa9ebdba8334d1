#include "bus/plugin_thread.h"

#include <cstring>
#include <new>

#include "bus/bus.h"
#include "bus/call_word.h"
#include "bus/host_gate.h"
#include "bus/payload_memory.h"

PluginThread::PluginThread(Bus* bus, EntryPoint entry, const RequestEnvelope& request,
                           const ReplyEnvelope& reply, std::shared_ptr<ModuleCalls> calls)
    : Thread(true), bus_(bus), entry_(entry), request_(request), reply_(reply),
      calls_(std::move(calls)),
      callKey_(request_.code == ENTRY_READ ? request_.As<ReadRequest>().streamKey : 0) {
  if (calls_) {
    calls_->Enter(request_.code, callKey_);
    inside_ = true;
  }
  if (request_.code != ENTRY_READ) return;
  ReadRequest& read = request_.As<ReadRequest>();
  if (read.data == nullptr) return;
  // The poster's buffer is only borrowed for this constructor.
  copy_ = read.length != 0 ? AllocatePayloadCopy(read.length) : nullptr;
  if (copy_ != nullptr) {
    std::memcpy(copy_, read.data, read.length);
    copyLength_ = read.length;
  }
  read.data = copy_;
  if (copy_ == nullptr) read.length = 0;
}

PluginThread::~PluginThread() {
  if (inside_) calls_->Leave(request_.code, callKey_);
}

void PluginThread::Execute() {
  const bool isRead = request_.code == ENTRY_READ;
  const uint32_t streamKey = isRead ? request_.As<ReadRequest>().streamKey : 0;
  if (isRead && streamKey != 0) {
    // A call started while the core stops may find it closed: it then runs
    // unregistered, and its stream posts are refused like any post.
    host_gate::Entry gate;
    if (gate.bus() == bus_) {
      try {
        bus_->ServeStreamBegin(streamKey, Id());
      } catch (const std::bad_alloc&) {
        // Without a Waiter the call's stream posts are refused; the call
        // itself still runs.
      }
    }
  }
  {
    call_word::Scope call(calls_ ? calls_->slot : call_word::NO_SLOT, request_.code);
    entry_(request_.body, reply_.body);
  }
  // The module's code has returned: from here on only the core's code runs
  // on this thread, so the library may be unloaded.
  if (inside_) {
    calls_->Leave(request_.code, callKey_);
    inside_ = false;
  }
}

void PluginThread::Cleanup() {
  if (request_.code != ENTRY_READ) return;
  ReadRequest& read = request_.As<ReadRequest>();
  if (read.streamKey != 0) {
    // The call may come back long after Stop, even after the Core is gone:
    // only an open bus is touched, and the gate keeps it from closing until
    // this is done. A closed bus has dropped every Waiter already.
    host_gate::Entry gate;
    if (gate.bus() == bus_) bus_->ServeStreamEnd(read.streamKey, Id());
  }
  FreePayloadCopy(copy_, copyLength_);
  copy_ = nullptr;
}

void MakeReadEnvelopes(RequestEnvelope& request, ReplyEnvelope& reply, uint32_t length,
                       void* data, uint32_t streamKey) {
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
