#include "bus/plugin_thread.h"

#include <cstring>

#include "bus/payload_memory.h"
#include "core/core.h"

PluginThread::PluginThread(Core* core, EntryPoint entry, const RequestEnvelope& request,
                           const ReplyEnvelope& reply, std::shared_ptr<ModuleCalls> calls)
    : Thread(true), core(core), entry(entry), request(request), reply(reply),
      calls(std::move(calls)) {
  if (this->calls) {
    this->calls->Enter();
    inside = true;
  }
  if (this->request.code != ENTRY_READ) return;
  ReadRequest& read = this->request.As<ReadRequest>();
  if (read.data == nullptr) return;
  // The poster's buffer is only borrowed for this constructor.
  void* copy = read.length != 0 ? AllocatePayloadCopy(read.length) : nullptr;
  if (copy != nullptr) std::memcpy(copy, read.data, read.length);
  read.data = copy;
  if (copy == nullptr) read.length = 0;
}

PluginThread::~PluginThread() {
  if (inside) calls->Leave();
}

void PluginThread::Execute() {
  const bool isRead = request.code == ENTRY_READ;
  const uint32_t streamKey = isRead ? request.As<ReadRequest>().streamKey : 0;
  if (isRead) core->threadWaitTable.RegisterWaiter(streamKey, Id());
  entry(request.body, reply.body);
  // The module's code has returned: from here on only the core's code runs
  // on this thread, so the library may be unloaded.
  if (inside) {
    calls->Leave();
    inside = false;
  }
}

void PluginThread::Cleanup() {
  if (request.code != ENTRY_READ) return;
  ReadRequest& read = request.As<ReadRequest>();
  core->threadWaitTable.UnregisterWaiter(read.streamKey, Id());
  FreePayloadCopy(read.data);
  read.data = nullptr;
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

void StartReadThread(Core* core, ModuleRecord& record) {
  if (record.read == nullptr) return;
  RequestEnvelope request;
  ReplyEnvelope reply;
  MakeReadEnvelopes(request, reply, 0, nullptr, 0);
  PluginThread* thread = new PluginThread(core, record.read, request, reply, record.calls);
  record.readThread = thread;
  thread->Start();
}

void StartIoctlThread(Core* core, ModuleRecord& record) {
  if (record.ioctl == nullptr) return;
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

  PluginThread* thread = new PluginThread(core, record.ioctl, request, reply, record.calls);
  record.ioctlThread = thread;
  thread->Start();
}
