// The harness's life: its temporary directory, the core it starts and
// stops there, posts made for the test, the post log and the stop report.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/init.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "bus/host_callback.h"
#include "bus/post_observer.h"
#include "harness/src/harness_state.h"

namespace fs = std::filesystem;

// Claimed by compare-and-swap in qvh_create; reset to null when creation fails later on or when
// qvh_destroy finishes.
std::atomic<qvh_harness*> qvh::current{nullptr};

namespace {

// The probe module lives beside this library (in the build tree and under an
// installed prefix alike).
constexpr char PROBE_MODULE[] = "probe.so";

std::string ProbeModulePath() {
  Dl_info info;
  if (dladdr(reinterpret_cast<const void*>(&qvh_create), &info) == 0 || info.dli_fname == nullptr)
    return {};
  return (fs::path(info.dli_fname).parent_path() / PROBE_MODULE).string();
}

// Copies `source` into plugins/ as `name`; 0755, because the loader refuses
// world-writable files whatever the umask made.
int CopyModule(const qvh_harness* h, const std::string& source, const std::string& name) {
  std::error_code ec;
  const fs::path target = fs::path(h->directory) / "plugins" / name;
  // Anything but a regular file, a directory included, is reported as ENOENT before plugins/ is
  // touched.
  if (!fs::is_regular_file(source, ec)) {
    errno = ENOENT;
    return -1;
  }
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  // The copy can bring the source's permissions with it, so the mode is set afterwards. On failure
  // errno comes from the copy if that failed, otherwise from chmod.
  if (ec || chmod(target.c_str(), 0755) != 0) {
    errno = ec ? ec.value() : errno;
    return -1;
  }
  return 0;
}

void ObservePost(void* context, const EventRecord& event, int32_t result) {
  auto* h = static_cast<qvh_harness*>(context);
  qvh_post_record record{event.sender,    event.flags,  event.type,
                         event.streamKey, event.length, result};
  MutexLock lock(&h->postMutex);
  h->posts.push_back(record);
}

void BuildReport(qvh_harness* h, const StopReport& stop) {
  h->reportNames.clear();
  h->reportModules.clear();
  h->refused.clear();
  for (const StopReport::Module& module : stop.modules)
    h->reportNames.emplace_back(module.fileName.utf8_str());
  // The names are complete before any pointer into them is taken.
  h->reportCalls.clear();
  for (size_t i = 0; i < stop.modules.size(); ++i) {
    const StopReport::Module& module = stop.modules[i];
    h->reportModules.push_back(qvh_report_module{h->reportNames[i].c_str(), module.id,
                                                 module.retainedPayloads,
                                                 module.callRunningAtUnload ? 1 : 0});
    h->reportCalls.emplace_back(module.runningEntry, module.runningStreamKey);
  }
  {
    MutexLock lock(&h->postMutex);
    for (const qvh_post_record& post : h->posts)
      if (post.result != POST_ACCEPTED) h->refused.push_back(post);
  }
  h->report = qvh_report{};
  h->report.module_count = h->reportModules.size();
  h->report.modules = h->reportModules.empty() ? nullptr : h->reportModules.data();
  h->report.undelivered_events = stop.undeliveredEvents;
  h->report.refused_count = h->refused.size();
  h->report.refused = h->refused.empty() ? nullptr : h->refused.data();
}

}  // namespace

extern "C" {

// Claims the process-wide slot before touching the disk, so a second harness fails without leaving
// a directory behind. Every later failure gives the slot back.
qvh_harness* qvh_create(void) {
  qvh_harness* expected = nullptr;
  auto h = std::make_unique<qvh_harness>();
  if (!qvh::current.compare_exchange_strong(expected, h.get())) {
    errno = EBUSY;
    return nullptr;
  }
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qvharness-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path from here on.
  if (mkdtemp(pattern.data()) == nullptr) {
    qvh::current.store(nullptr);
    return nullptr;
  }
  h->directory = pattern;
  const std::string plugins = h->directory + "/plugins";
  // mkdtemp makes the directory 0700 and mkdir's mode is cut by the umask (0755 under umask 077
  // becomes 0700), hence the explicit chmod calls.
  if (chmod(h->directory.c_str(), 0755) != 0 || mkdir(plugins.c_str(), 0755) != 0 ||
      chmod(plugins.c_str(), 0755) != 0 || !wxInitialize()) {
    // Saved first, because removing the directory may overwrite errno.
    const int error = errno;
    std::error_code ec;
    fs::remove_all(h->directory, ec);
    qvh::current.store(nullptr);
    errno = error;
    return nullptr;
  }
  h->log.Install();
  return h.release();
}

// Undoes qvh_create in reverse: the core goes while the log target is still installed, the target
// goes before wxWidgets shuts down, and the slot is freed only once the directory has been dealt
// with. Null is accepted.
void qvh_destroy(qvh_harness* h) {
  if (h == nullptr) return;
  if (h->started) qvh_stop(h);
  h->core.reset();
  h->log.Uninstall();
  wxUninitialize();
  std::error_code ec;
  fs::remove_all(h->directory, ec);
  qvh::current.store(nullptr);
  delete h;
}

const char* qvh_directory(const qvh_harness* h) { return h ? h->directory.c_str() : nullptr; }

int qvh_add_module(qvh_harness* h, const char* path) {
  if (h == nullptr || path == nullptr || h->started) {
    errno = EINVAL;
    return -1;
  }
  const std::string name = fs::path(path).filename().string();
  if (CopyModule(h, path, name) != 0) return -1;
  h->added.push_back(name);
  return 0;
}

int qvh_add_probe(qvh_harness* h, const qvh_probe_config* config) {
  if (h == nullptr || config == nullptr || h->started) {
    errno = EINVAL;
    return -1;
  }
  auto probe = std::make_unique<qvh::Probe>();
  probe->config = *config;
  // The number is the probe's index in h->probes and part of its file name, qvh-probe-0.so for the
  // first. The probe is appended only after its copy succeeds, so a failed call uses up no number.
  const int number = static_cast<int>(h->probes.size());
  probe->fileName = "qvh-probe-" + std::to_string(number) + ".so";
  const std::string source = ProbeModulePath();
  if (source.empty() || CopyModule(h, source, probe->fileName) != 0) return -1;
  h->probes.push_back(std::move(probe));
  return number;
}

int qvh_start(qvh_harness* h) {
  if (h == nullptr || h->started) return -1;
  h->core.reset();
  {
    MutexLock lock(&h->recordMutex);
    for (auto& probe : h->probes) {
      probe->received.clear();
      probe->post = nullptr;
    }
  }
  {
    MutexLock lock(&h->postMutex);
    h->posts.clear();
  }
  h->log.Clear();
  h->report = qvh_report{};

  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return -1;
  h->previousDirectory = buf;
  // The core keeps core.xml in its working directory.
  if (chdir(h->directory.c_str()) != 0) return -1;
  SetPostObserver(&ObservePost, h);
  h->core = std::make_unique<Core>(wxFileName(wxString::FromUTF8(h->directory), "qvServer"));
  h->core->Start();
  h->started = true;
  // A module the core never called Load on would only show as a test that
  // waits out its timeout: the start fails, and the log says why.
  const std::vector<std::string> problems = qvh::ModulesNotLoaded(h);
  if (!problems.empty()) {
    for (const std::string& problem : problems) h->log.AddOwn(problem);
    qvh_stop(h);
    errno = ENOENT;
    return -1;
  }
  return 0;
}

const qvh_report* qvh_stop(qvh_harness* h) {
  if (h == nullptr || !h->started) return nullptr;
  h->core->Stop();
  // The stop has ended pacing and closed the core: a served stream's post
  // returns at once, and its thread ends.
  qvh::EndStreams(h);
  h->started = false;
  SetPostObserver(nullptr, nullptr);
  BuildReport(h, h->core->LastStopReport());
  // Once stopped, no thread reaches the core again (a call still inside a
  // module finds the host gate closed), so it can go now.
  h->core.reset();
  if (chdir(h->previousDirectory.c_str()) != 0) {
    // The previous directory is gone; the harness directory stays current.
  }
  return &h->report;
}

int32_t qvh_post(qvh_harness* h, const EventRecord* event) {
  (void)h;
  EventReply reply;
  QV_PRESET(&reply, EventReply, 1);
  // The verdict the caller gets if the host callback returns without writing one.
  reply.result = POST_NOT_ADMITTED;
  host::HostCallback(event, &reply);
  return reply.result;
}

int32_t qvh_post_event(qvh_harness* h, uint32_t sender, uint32_t flags, uint32_t type,
                       const void* data, uint32_t length) {
  const EventRecord event = HarnessEvent(sender, flags, type, 0, data, length);
  return qvh_post(h, &event);
}

int32_t qvh_open_stream(qvh_harness* h, uint32_t flags, uint32_t type, uint32_t stream_key,
                        const void* data, uint32_t length) {
  const EventRecord event = HarnessEvent(0, flags, type, stream_key, data, length);
  return qvh_post(h, &event);
}

int32_t qvh_cancel_stream(qvh_harness* h, uint32_t stream_key) {
  EventRecord event;
  QV_PRESET(&event, EventRecord, 1);
  event.flags = EVENT_CANCEL_STREAM;
  event.streamKey = stream_key;
  return qvh_post(h, &event);
}

int qvh_report_running_call(const qvh_report* report, size_t index, uint32_t* entry,
                            uint32_t* stream_key) {
  qvh_harness* h = qvh::current.load();
  if (h == nullptr || report != &h->report || index >= h->reportCalls.size() ||
      !h->reportModules[index].call_running_at_unload)
    return 0;
  if (entry != nullptr) *entry = h->reportCalls[index].first;
  if (stream_key != nullptr) *stream_key = h->reportCalls[index].second;
  return 1;
}

size_t qvh_post_count(qvh_harness* h) {
  if (h == nullptr) return 0;
  MutexLock lock(&h->postMutex);
  return h->posts.size();
}

int qvh_post_at(qvh_harness* h, size_t index, qvh_post_record* out) {
  if (h == nullptr || out == nullptr) return 0;
  MutexLock lock(&h->postMutex);
  if (index >= h->posts.size()) return 0;
  *out = h->posts[index];
  return 1;
}

size_t qvh_log_count(qvh_harness* h) { return h ? h->log.Count() : 0; }

const char* qvh_log_line(qvh_harness* h, size_t index) { return h ? h->log.Line(index) : nullptr; }

}  // extern "C"
