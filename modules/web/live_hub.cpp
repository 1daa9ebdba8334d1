/*
 * Carries video frames from Offer to the viewers' channels. Offer copies a frame into a queue
 * bounded by bytes; the thread made by Start takes it out in Run, and Mux turns it into a fragment
 * in the camera's Channel and signals the waiting viewers. Join creates the channels, and Offer
 * ignores cameras that have none. The hub's lock and a channel's lock are not held together here,
 * and a frame is muxed under neither.
 */
#include "modules/web/live_hub.h"

#include <cstring>

#include "modules/web/live_muxer.h"
#include "modules/web/module_log.h"

namespace web {

// Used only by the thread in Run, so it needs no lock. session and parameters are those the
// current muxer was opened with.
struct LiveHub::Camera {
  std::shared_ptr<Channel> channel;
  std::unique_ptr<LiveMuxer> muxer;
  uint32_t session = 0;
  std::string parameters;
  bool waitForKey = true;
};

void LiveHub::Start() {
  thread = std::thread([this] { Run(); });
}

void LiveHub::Stop() {
  std::map<std::string, std::shared_ptr<Channel>> current;
  {
    qvm::MutexLock lock(&mu);
    stopping = true;
    wake.SignalAll();
    // Copied so that each channel's lock can be taken after the hub's is released.
    current = channels;
  }
  for (auto& [name, channel] : current) {
    qvm::MutexLock lock(&channel->mu);
    channel->stopping = true;
    channel->changed.SignalAll();
  }
  // Joined without the hub's lock, which Run needs in order to see stopping. Frames still queued
  // are not muxed.
  if (thread.joinable()) thread.join();
}

std::shared_ptr<Channel> LiveHub::Join(const std::string& camera) {
  qvm::MutexLock lock(&mu);
  auto it = channels.find(camera);
  if (it == channels.end()) {
    if (channels.size() >= MAX_CAMERAS || stopping) return nullptr;
    it = channels.emplace(camera, std::make_shared<Channel>()).first;
  }
  ++it->second->viewers;
  return it->second;
}

void LiveHub::Offer(const QvFrameHeader* h) {
  if (QV_CODEC_IS_AUDIO(h->codec)) return;  // the live view is video only
  // Header, parameters and data are copied as one block, so the header pointer Run makes from the
  // payload finds the other two behind it.
  const size_t length = size_t{h->headerSize} + h->parametersSize + h->dataSize;
  qvm::MutexLock lock(&mu);
  if (stopping) return;
  const auto it = channels.find(h->camera);
  if (it == channels.end()) return;
  if (it->second->viewers.load() == 0) {
    // The frames after a pause start mid-group: the next viewer's stream
    // must begin at a key frame.
    skipToKey[h->camera] = true;
    return;
  }
  if (queuedBytes + length > MAX_QUEUED_BYTES) {
    skipToKey[h->camera] = true;
    ++dropped;
    return;
  }
  Queued q;
  q.camera = h->camera;
  const auto* p = reinterpret_cast<const uint8_t*>(h);
  q.payload.assign(p, p + length);
  queuedBytes += length;
  queue.push_back(std::move(q));
  wake.Signal();
}

void LiveHub::Run() {
  std::map<std::string, Camera> cameras;
  for (;;) {
    Queued q;
    bool skip = false;
    {
      qvm::MutexLock lock(&mu);
      while (!stopping && queue.empty()) wake.Wait();
      if (stopping) return;
      q = std::move(queue.front());
      queue.pop_front();
      queuedBytes -= q.payload.size();
      const auto s = skipToKey.find(q.camera);
      if (s != skipToKey.end()) {
        skip = true;
        skipToKey.erase(s);
      }
      Camera& c = cameras[q.camera];
      // Fetched under the lock and then kept, so Mux can reach the channel without the hub's lock.
      if (!c.channel) c.channel = channels[q.camera];
    }
    Camera& c = cameras[q.camera];
    if (skip) c.waitForKey = true;
    const QvFrameHeader* h = reinterpret_cast<const QvFrameHeader*>(q.payload.data());
    Mux(&c, h);
  }
}

void LiveHub::Mux(Camera* c, const QvFrameHeader* h) {
  const bool key = (h->flags & QV_FRAME_KEY) != 0;
  const std::string parameters(reinterpret_cast<const char*>(qv_frame_parameters(h)),
                               h->parametersSize);
  const bool restart =
      !c->muxer || h->session != c->session ||
      ((h->flags & QV_FRAME_NEW_PARAMETERS) && !parameters.empty() && parameters != c->parameters);
  if (restart || c->waitForKey) {
    // Nothing has changed yet, so a missing muxer or a new session is noticed again on the next
    // frame, until a key frame comes.
    if (!key) return;
    c->waitForKey = false;
  }
  Channel& ch = *c->channel;
  if (restart) {
    auto muxer = std::make_unique<LiveMuxer>();
    std::string why;
    if (!muxer->Open(h->codec, h->width, h->height, h->timeBaseNum, h->timeBaseDen,
                     qv_frame_parameters(h), h->parametersSize, &why)) {
      Log(QV_LOG_WARNING, "no live view of camera '%s': %s", h->camera, why.c_str());
      qvm::MutexLock lock(&ch.mu);
      ch.refusal = why;
      ch.changed.SignalAll();
      // Without a muxer, the next key frame tries Open again.
      c->muxer.reset();
      return;
    }
    c->muxer = std::move(muxer);
    c->session = h->session;
    c->parameters = parameters;
    qvm::MutexLock lock(&ch.mu);
    // The old fragments belong to the previous init data and are dropped with it. nextSeq runs on,
    // so sequence numbers do not repeat across generations.
    ++ch.generation;
    ch.init = std::make_shared<const std::string>(c->muxer->init());
    ch.codecString = c->muxer->codecString();
    ch.timeBaseNum = h->timeBaseNum;
    ch.timeBaseDen = h->timeBaseDen;
    ch.fragments.clear();
    ch.refusal.clear();
    ch.changed.SignalAll();
  }
  auto bytes = std::make_shared<std::string>();
  if (!c->muxer->Add(qv_frame_data(h), h->dataSize, h->pts, h->dts, h->duration, key,
                     bytes.get())) {
    // Later frames may build on the one that failed, so the stream resumes at a key frame.
    c->waitForKey = true;
    return;
  }
  Fragment f;
  f.key = key;
  f.receivedUs = h->receivedUs;
  f.dts = h->dts;
  f.session = h->session;
  f.bytes = std::move(bytes);
  qvm::MutexLock lock(&ch.mu);
  f.seq = ch.nextSeq++;
  ch.fragments.push_back(std::move(f));
  // Keep the last two key-frame groups, within MAX_CHANNEL_BYTES.
  size_t keys = 0, total = 0;
  for (const Fragment& x : ch.fragments) {
    keys += x.key;
    total += x.bytes->size();
  }
  // Whole groups leave from the front: with K P P K P K, keys is 3, the first K P P goes and keys
  // becomes 2. The inner loop stops at a key frame, so whatever remains after a removal starts
  // with one.
  while (!ch.fragments.empty() && (keys > 2 || total > MAX_CHANNEL_BYTES)) {
    do {
      total -= ch.fragments.front().bytes->size();
      ch.fragments.pop_front();
    } while (!ch.fragments.empty() && !ch.fragments.front().key);
    --keys;
    if (keys <= 1 && total <= MAX_CHANNEL_BYTES) break;
  }
  ch.changed.SignalAll();
}

}  // namespace web
