// archive.so: segment recording with retention. Every camera's frames
// (QV_FRAME_TYPE, <qvserver/qvframe.h>) are recorded, without re-encoding,
// to fragmented MP4 segments under the root of conf.d/archive.conf; every
// closed segment is posted as a QvSegmentEvent (<qvserver/qvrecording.h>);
// the oldest segments are deleted by age, total size and free space. A
// recording command (QvRecordingCommand, <qvserver/qvcommand.h>) pauses or
// resumes one camera until the next command or the next start.
//
// Entry points and their threads: Load, Open, Close and Unload on the
// core's start/stop thread; Write on the dispatcher, where it only copies
// the frame into its camera's queue (a command only marks its camera's
// queue). Each camera gets a writer thread with
// its first frame (recorder.h); one janitor thread keeps retention
// (retention.h). Close lets every writer finish its queue and segment, then
// joins them all.
#include <dirent.h>
#include <qvserver/qvcommand.h>
#include <qvserver/qvframe.h>
#include <qvserver/qvplugin.h>
#include <qvserver/qvrecording.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "modules/archive/archive_config.h"
#include "modules/archive/episodes.h"
#include "modules/archive/recorder.h"
#include "modules/archive/retention.h"
#include "modules/archive/segment_paths.h"
#include "modules/common/ini_file.h"
#include "modules/common/log.h"
#include "modules/common/names.h"
#include "modules/common/sync.h"

namespace {

constexpr const char* CONFIG_PATH = "conf.d/archive.conf";
// More camera names than this are not recorded: each has a thread and a queue.
constexpr size_t MAX_CAMERAS = 256;

struct Module {
  qvm::Host host;  // set in Load, read-only afterwards
  std::atomic<bool> open{false};
  std::unique_ptr<archive::RecorderShared> shared;  // set in Open, reset in Close
  std::unique_ptr<archive::Retention> retention;
  archive::Episodes episodes;
  qvm::Mutex mu;
  std::map<std::string, std::unique_ptr<archive::Recorder>> recorders GUARDED_BY(mu);
  // Cameras known without a recorder: named by a camera state event (one
  // that is down has sent no frame yet). At most MAX_CAMERAS.
  std::set<std::string> announced GUARDED_BY(mu);
  // Cameras paused by a command, known ones only; emptied at Open.
  std::set<std::string> paused GUARDED_BY(mu);
  // Unknown cameras a command named, each logged once. At most MAX_CAMERAS.
  std::set<std::string> warnedUnknown GUARDED_BY(mu);
  // Dispatcher only: what was already warned about.
  bool warnedInvalid = false, warnedName = false, warnedMany = false, warnedCommand = false;
};

Module& TheModule() {
  static Module module;
  return module;
}

uint64_t OpenBytes() {
  Module& m = TheModule();
  qvm::MutexLock lock(&m.mu);
  uint64_t bytes = 0;
  for (const auto& entry : m.recorders) bytes += entry.second->openBytes();
  return bytes;
}

// Segments left open by a run that ended without closing them (a kill, a
// power cut) are in the newest day directories of each camera.
void RecoverParts(const std::string& root) {
  std::unique_ptr<DIR, int (*)(DIR*)> cameras(opendir(root.c_str()), closedir);
  if (!cameras) return;
  while (dirent* c = readdir(cameras.get())) {
    const std::string camera = c->d_name;
    if (!qvm::IsValidCameraName(camera)) continue;
    const std::string cameraDir = archive::CameraDirectory(root, camera);
    std::vector<std::string> days;
    if (std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(cameraDir.c_str()), closedir); dir) {
      while (dirent* d = readdir(dir.get()))
        if (archive::IsDayDirectoryName(d->d_name)) days.push_back(d->d_name);
    }
    std::sort(days.begin(), days.end());
    for (size_t i = days.size() > 2 ? days.size() - 2 : 0; i < days.size(); ++i) {
      const std::string dayDir = cameraDir + "/" + days[i];
      std::vector<std::string> parts;
      if (std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(dayDir.c_str()), closedir); dir) {
        while (dirent* f = readdir(dir.get())) {
          std::string name = f->d_name;
          const std::string suffix = std::string(".mp4") + archive::PART_SUFFIX;
          if (name.size() > suffix.size() &&
              name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            parts.push_back(name);
        }
      }
      for (const std::string& part : parts) {
        std::string kept, why;
        uint64_t bytes = 0;
        const std::string path = dayDir + "/" + part;
        if (!archive::RecoverPart(path, &kept, &bytes, &why))
          qvm_log(QVM_LOG_WARNING, "cannot recover %s, left open by an earlier run: %s",
                  path.c_str(), why.c_str());
        else if (kept.empty())
          qvm_log(QVM_LOG_INFO, "removed %s, left open by an earlier run with no whole fragment",
                  path.c_str());
        else
          qvm_log(QVM_LOG_INFO, "recovered %s (%s), left open by an earlier run", kept.c_str(),
                  qvm::FormatBytes(bytes).c_str());
      }
    }
  }
}

std::string Totals(const archive::RecorderStats& s) {
  char text[512];
  std::snprintf(
      text, sizeof text,
      "%llu frames received, %llu written, %llu dropped, %llu segments; %s received, "
      "%s in files; latency to the file p50 %lld ms, p99 %lld ms (to the muxer p50 %lld "
      "ms, p99 %lld ms)",
      static_cast<unsigned long long>(s.framesIn), static_cast<unsigned long long>(s.framesWritten),
      static_cast<unsigned long long>(s.framesDropped), static_cast<unsigned long long>(s.segments),
      qvm::FormatBytes(s.bytesIn).c_str(), qvm::FormatBytes(s.bytesInFiles).c_str(),
      static_cast<long long>(s.toFile.Percentile(0.50)),
      static_cast<long long>(s.toFile.Percentile(0.99)),
      static_cast<long long>(s.toMuxer.Percentile(0.50)),
      static_cast<long long>(s.toMuxer.Percentile(0.99)));
  if (s.framesPaused == 0) return text;
  return std::string(text) + "; " + std::to_string(s.framesPaused) +
         " frames received while recording was off";
}

// A camera state event: its camera is one a command may name.
void NoteCamera(const EventBody& ev) {
  const QvCameraStateEvent* e = qv_camera_state_check(ev.data, ev.length);
  if (e == nullptr || !qvm::IsValidCameraName(e->camera)) return;
  Module& m = TheModule();
  qvm::MutexLock lock(&m.mu);
  if (m.announced.size() < MAX_CAMERAS) m.announced.insert(e->camera);
}

// "recording on" or "off" for one camera. Only the camera's queue is
// marked here; its writer closes the segment.
void OnCommand(const EventBody& ev) {
  Module& m = TheModule();
  const QvRecordingCommand* c = qv_recording_command_check(ev.data, ev.length);
  if (c == nullptr || !qvm::IsValidCameraName(c->camera)) {
    if (!m.warnedCommand)
      qvm_log(QVM_LOG_WARNING,
              "a recording command from sender 0x%08x is not in a format this archive knows "
              "or names no camera it could record; it is ignored",
              static_cast<unsigned>(ev.sender));
    m.warnedCommand = true;
    return;
  }
  const std::string camera = c->camera;
  const bool pause = c->action == QV_RECORDING_OFF;
  archive::Recorder* recorder = nullptr;
  bool changed = false, unknown = false, warn = false;
  {
    qvm::MutexLock lock(&m.mu);
    auto it = m.recorders.find(camera);
    if (it == m.recorders.end() && m.announced.count(camera) == 0) {
      unknown = true;
      warn = m.warnedUnknown.size() < MAX_CAMERAS && m.warnedUnknown.insert(camera).second;
    } else {
      changed = pause ? m.paused.insert(camera).second : m.paused.erase(camera) > 0;
      if (it != m.recorders.end()) recorder = it->second.get();
    }
  }
  // The origin is the sender's word: shown only when it is a plain one.
  char from[80];
  if (qvm::IsValidCameraName(c->origin))
    std::snprintf(from, sizeof from, "%s", c->origin);
  else
    std::snprintf(from, sizeof from, "sender 0x%08x", static_cast<unsigned>(ev.sender));
  if (unknown) {
    if (warn)
      qvm_log(QVM_LOG_WARNING,
              "recording command %s for camera %s from %s ignored: the archive knows no such "
              "camera",
              pause ? "off" : "on", camera.c_str(), from);
    return;
  }
  if (!changed) {
    qvm_log(QVM_LOG_DEBUG, "camera %s: recording already %s; command %u from %s changes nothing",
            camera.c_str(), pause ? "paused" : "on", static_cast<unsigned>(c->sequence), from);
    return;
  }
  if (recorder != nullptr) recorder->SetPaused(pause);
  qvm_log(QVM_LOG_INFO, "camera %s: recording %s by command (%s, command %u)", camera.c_str(),
          pause ? "paused" : "resumed", from, static_cast<unsigned>(c->sequence));
}

}  // namespace

int32_t Load(void* request, void* reply) {
  const auto* params = static_cast<const LoadParams*>(request);
  auto* info = static_cast<ModuleInfo*>(reply);
  qvm_log_init("archive", QV_ARCHIVE_MODULE_ID);
  TheModule().host.Attach(params->hostCallback, QV_ARCHIVE_MODULE_ID);
  info->id = QV_ARCHIVE_MODULE_ID;
  info->masks[1] = QV_FRAME_DISPATCH_KEY;  // every camera's frames
  info->masks[3] = QV_CAMERA_STATE_KEY;    // the cameras that are down, for the commands
  info->masks[4] = QV_RECORDING_COMMAND_KEY;
  info->acceptWrite = 1;
  return 0;
}

int32_t Open(void*, void*) {
  Module& m = TheModule();
  auto shared = std::make_unique<archive::RecorderShared>();
  std::vector<std::string> warnings;
  std::string error;
  if (!archive::LoadArchiveConfig(CONFIG_PATH, &shared->config, &warnings, &error)) {
    qvm_log(QVM_LOG_ERROR, "%s; nothing is recorded", error.c_str());
    return 1;
  }
  for (const std::string& warning : warnings) qvm_log(QVM_LOG_WARNING, "%s", warning.c_str());
  const archive::ArchiveConfig& config = shared->config;
  struct stat st;
  if (stat(config.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    qvm_log(QVM_LOG_ERROR,
            "root %s is not a directory; recording starts once it is (the archive makes "
            "only what is below it)",
            config.root.c_str());
  RecoverParts(config.root);
  qvm_log_capture_ffmpeg();
  m.retention = std::make_unique<archive::Retention>(config, OpenBytes);
  shared->host = &m.host;
  shared->retention = m.retention.get();
  shared->episodes = &m.episodes;
  qvm_log(QVM_LOG_INFO,
          "recording to %s: segment_seconds %d, keep_days %d, max_bytes %s, min_free %s",
          config.root.c_str(), config.segmentSeconds, config.keepDays,
          config.maxBytes ? qvm::FormatBytes(config.maxBytes).c_str() : "0 (no limit)",
          qvm::FormatBytes(config.minFree).c_str());
  {
    qvm::MutexLock lock(&m.mu);  // a start records every camera
    m.announced.clear();
    m.paused.clear();
    m.warnedUnknown.clear();
  }
  m.shared = std::move(shared);
  m.retention->Start();
  m.open = true;
  return 0;
}

// Write, on the dispatcher: a frame goes into its camera's queue.
int32_t Write(void* request, void*) {
  const auto* req = static_cast<const WriteRequest*>(request);
  const EventBody& ev = req->event;
  Module& m = TheModule();
  if (!m.open.load()) return 0;
  if (ev.type == QV_RECORDING_COMMAND_TYPE) {
    OnCommand(ev);
    return 0;
  }
  if (ev.type == QV_CAMERA_STATE_TYPE) {
    NoteCamera(ev);
    return 0;
  }
  if (ev.type != QV_FRAME_TYPE) return 0;
  const QvFrameHeader* h = qv_frame_check(ev.data, ev.length);
  if (h == nullptr) {
    if (!m.warnedInvalid)
      qvm_log(QVM_LOG_WARNING,
              "frames from sender 0x%08x are not in a format this archive "
              "knows; they are not recorded",
              static_cast<unsigned>(ev.sender));
    m.warnedInvalid = true;
    return 0;
  }
  if (!qvm::IsValidCameraName(h->camera)) {
    if (!m.warnedName)
      qvm_log(QVM_LOG_WARNING,
              "frames from sender 0x%08x name a camera that cannot be a "
              "directory name; they are not recorded",
              static_cast<unsigned>(ev.sender));
    m.warnedName = true;
    return 0;
  }
  archive::Recorder* recorder = nullptr;
  {
    qvm::MutexLock lock(&m.mu);
    auto it = m.recorders.find(h->camera);
    if (it == m.recorders.end()) {
      if (m.recorders.size() >= MAX_CAMERAS) {
        if (!m.warnedMany)
          qvm_log(QVM_LOG_WARNING, "more than %zu cameras: camera %s is not recorded", MAX_CAMERAS,
                  h->camera);
        m.warnedMany = true;
        return 0;
      }
      auto created =
          std::make_unique<archive::Recorder>(h->camera, ev.sender, ev.streamKey, m.shared.get());
      // Paused before its first frame (it was down): it stays paused.
      if (m.paused.count(h->camera) != 0) created->SetPaused(true);
      created->Start();
      it = m.recorders.emplace(h->camera, std::move(created)).first;
    }
    recorder = it->second.get();
  }
  if (!recorder->Owns(ev.sender, ev.streamKey)) return 0;
  recorder->Enqueue(*h, ev.data, ev.length);
  return 0;
}

int32_t Close(void*, void*) {
  Module& m = TheModule();
  if (!m.open.exchange(false)) return 0;
  std::map<std::string, std::unique_ptr<archive::Recorder>> recorders;
  {
    qvm::MutexLock lock(&m.mu);
    for (auto& entry : m.recorders) entry.second->Stop();  // all drain at once
    recorders.swap(m.recorders);
  }
  archive::RecorderStats total;
  for (auto& entry : recorders) {
    entry.second->Join();
    const archive::RecorderStats& s = entry.second->stats();
    qvm_log(QVM_LOG_INFO, "camera %s: %s", entry.first.c_str(), Totals(s).c_str());
    total.framesIn += s.framesIn;
    total.framesWritten += s.framesWritten;
    total.framesDropped += s.framesDropped;
    total.framesPaused += s.framesPaused;
    total.segments += s.segments;
    total.bytesIn += s.bytesIn;
    total.bytesInFiles += s.bytesInFiles;
    total.toFile.Merge(s.toFile);
    total.toMuxer.Merge(s.toMuxer);
  }
  if (recorders.size() > 1)
    qvm_log(QVM_LOG_INFO, "all %zu cameras: %s", recorders.size(), Totals(total).c_str());
  recorders.clear();
  m.retention->Stop();
  m.retention.reset();
  m.shared.reset();
  return 0;
}

int32_t Unload(void*, void*) {
  qvm_log_release_ffmpeg();
  return 0;
}
