/*
 * Turns the payload of one event into additions to one camera's counters. Each counting function
 * checks the payload before it takes mu, then under mu books it as malformed, as untracked, or on
 * the entry that Find returns. Find looks the name up in byName and makes the entry in byLabel on
 * first sight. Take copies the entries and both totals under one lock, so a snapshot is
 * consistent.
 */
#include "modules/metrics/recording_figures.h"

#include <qvserver/qvframe.h>
#include <qvserver/qvrecording.h>

#include <cstring>

#include "modules/metrics/exposition.h"

namespace metrics {

namespace {

// A zero-terminated name in a fixed array (the checks made sure it ends).
std::string_view Name(const char* text, size_t capacity) {
  return std::string_view(text, strnlen(text, capacity));
}

}  // namespace

CameraFigures* RecordingFigures::Find(std::string_view name) {
  if (auto it = byName.find(name); it != byName.end()) return it->second;
  // The limit counts names as sent, so two names that share a label use up two places. Names
  // already known are still found when the map is full.
  if (byName.size() >= MAX_CAMERAS) return nullptr;
  CameraFigures* figures = &byLabel[ValidUtf8(name)];
  byName.emplace(std::string(name), figures);
  return figures;
}

void RecordingFigures::CountFrame(const void* data, uint32_t length) {
  const QvFrameHeader* h = qv_frame_check(data, length);
  qvm::MutexLock lock(&mu);
  if (h == nullptr) {
    ++malformed;
    return;
  }
  CameraFigures* c = Find(Name(h->camera, sizeof h->camera));
  if (c == nullptr) {
    ++untracked;
    return;
  }
  ++(QV_CODEC_IS_AUDIO(h->codec) ? c->audioFrames : c->videoFrames);
  c->frameBytes += h->dataSize;
}

void RecordingFigures::CountCameraState(const void* data, uint32_t length) {
  const QvCameraStateEvent* e = qv_camera_state_check(data, length);
  qvm::MutexLock lock(&mu);
  if (e == nullptr || (e->state != QV_CAMERA_UP && e->state != QV_CAMERA_DOWN)) {
    ++malformed;
    return;
  }
  CameraFigures* c = Find(Name(e->camera, sizeof e->camera));
  if (c == nullptr) {
    ++untracked;
    return;
  }
  c->state = e->state;
  c->stateTime = e->time;
  if (e->state == QV_CAMERA_UP) ++c->ups;
}

void RecordingFigures::CountSegment(const void* data, uint32_t length) {
  const QvSegmentEvent* e = qv_segment_check(data, length);
  qvm::MutexLock lock(&mu);
  if (e == nullptr) {
    ++malformed;
    return;
  }
  CameraFigures* c = Find(Name(e->camera, sizeof e->camera));
  if (c == nullptr) {
    ++untracked;
    return;
  }
  ++c->segments;
  if (e->flags & QV_SEGMENT_CUT_SHORT) ++c->segmentsCutShort;
  c->segmentBytes += e->bytes;
  c->recordedFrames += e->frames;
  c->recordedMs += e->durationMs;
  // The cast makes the product 64 bits wide. A start at 5000000 us with 2000 ms gives an end of
  // 7000000 us; an event that ends earlier than the stored mark leaves it alone.
  const int64_t end = e->startTimeUs + static_cast<int64_t>(e->durationMs) * 1000;
  if (end > c->lastSegmentEndUs) c->lastSegmentEndUs = end;
}

RecordingSnapshot RecordingFigures::Take() const {
  RecordingSnapshot snapshot;
  qvm::MutexLock lock(&mu);
  snapshot.cameras.assign(byLabel.begin(), byLabel.end());
  snapshot.malformed = malformed;
  snapshot.untracked = untracked;
  return snapshot;
}

}  // namespace metrics
