// Streams the test serves as a source's Read call would.
//
// Pacing belongs to Read call threads: the core paces a post that carries a
// stream key only when its thread serves that stream. A test that posts
// from its own thread would never see it, and a module that keeps frames
// (and so stalls a real source for good) would pass. Each served stream
// therefore gets a thread that the core takes for such a call: it posts what
// the test hands it, one post at a time, and the test waits for the verdict
// only as long as it chooses.
//
// Lifetime: a stream's thread is started by qvh_serve_stream and ends once
// qvh_end_stream or qvh_stop has marked it ending and its last post has
// returned; qvh_stop joins every one after the core has stopped (the stop
// ends pacing, so no post is left waiting) and before the core is
// destroyed. It touches the core only through the host callback and its
// registration, and its own Stream.
#include <chrono>
#include <cstring>

#include "bus/call_word.h"
#include "bus/host_callback.h"
#include "harness/src/harness_state.h"

namespace {

void Serve(Core* core, qvh::Stream* stream) {
  core->ServeStreamBegin(stream->key);
  // Named like a module's call, so that the core's pacing warning says who
  // posts.
  call_word::Scope call(call_word::SlotFor("qvharness-stream"), ENTRY_READ);
  stream->mutex.Lock();
  const auto handedOver = [&]() REQUIRES(stream->mutex) {
    return stream->pending && !stream->answered;
  };
  for (;;) {
    while (!stream->ending && !handedOver()) stream->changed.Wait();
    if (!handedOver()) break;  // ending, with nothing left to post
    EventRecord event = stream->event;
    // The payload stays put while the post is pending: only this thread's
    // answer lets the test hand over the next.
    event.data = stream->payload.empty() ? nullptr : stream->payload.data();
    stream->mutex.Unlock();
    EventReply reply;
    QV_PRESET(&reply, EventReply, 1);
    reply.result = POST_NOT_ADMITTED;
    host::HostCallback(&event, &reply);
    stream->mutex.Lock();
    stream->verdict = reply.result;
    stream->answered = true;
    stream->changed.SignalAll();
  }
  stream->mutex.Unlock();
  core->ServeStreamEnd(stream->key);
}

qvh::Stream* StreamAt(qvh_harness* h, int stream) {
  if (h == nullptr || stream < 0 || static_cast<size_t>(stream) >= h->streams.size())
    return nullptr;
  return h->streams[stream].get();
}

}  // namespace

namespace qvh {

void EndStreams(qvh_harness* h) {
  for (auto& stream : h->streams) {
    {
      MutexLock lock(&stream->mutex);
      stream->ending = true;
    }
    stream->changed.SignalAll();
  }
  for (auto& stream : h->streams)
    if (stream->thread.joinable()) stream->thread.join();
  h->streams.clear();
}

}  // namespace qvh

extern "C" {

int qvh_serve_stream(qvh_harness* h, uint32_t stream_key) {
  if (h == nullptr || !h->started || stream_key == 0) return -1;
  auto stream = std::make_unique<qvh::Stream>();
  stream->key = stream_key;
  stream->thread = std::thread(Serve, h->core.get(), stream.get());
  h->streams.push_back(std::move(stream));
  return static_cast<int>(h->streams.size() - 1);
}

int32_t qvh_stream_post(qvh_harness* h, int index, const EventRecord* event, int timeout_ms) {
  qvh::Stream* stream = StreamAt(h, index);
  if (stream == nullptr || event == nullptr) return -1;
  MutexLock lock(&stream->mutex);
  if (stream->ending) return -1;
  if (stream->pending) {
    // The last post still waits; once it has returned, its verdict is taken
    // and this post goes on.
    if (!stream->answered) return QVH_STILL_WAITING;
    stream->pending = false;
  }
  stream->event = *event;
  stream->event.streamKey = stream->key;
  const auto* bytes = static_cast<const unsigned char*>(event->data);
  stream->payload.assign(bytes, bytes != nullptr ? bytes + event->length : bytes);
  stream->pending = true;
  stream->answered = false;
  stream->changed.SignalAll();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  while (!stream->answered)
    if (!stream->changed.WaitUntil(deadline) && !stream->answered) return QVH_STILL_WAITING;
  stream->pending = false;
  stream->answered = false;
  return stream->verdict;
}

int32_t qvh_stream_post_event(qvh_harness* h, int stream, uint32_t sender, uint32_t flags,
                              uint32_t type, const void* data, uint32_t length, int timeout_ms) {
  const EventRecord event = HarnessEvent(sender, flags, type, 0, data, length);
  return qvh_stream_post(h, stream, &event, timeout_ms);
}

int qvh_end_stream(qvh_harness* h, int index) {
  qvh::Stream* stream = StreamAt(h, index);
  if (stream == nullptr) return -1;
  {
    MutexLock lock(&stream->mutex);
    stream->ending = true;
  }
  stream->changed.SignalAll();
  return 0;
}

}  // extern "C"
