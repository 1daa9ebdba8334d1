#include "bus/payload_table.h"

#include <algorithm>

void PayloadTable::Holders::Add(uint32_t id) {
  if (inlineCount < kInline) {
    inlineIds[inlineCount++] = id;
  } else {
    overflow.push_back(id);
  }
}

int PayloadTable::Holders::Remove(uint32_t id) {
  int removed = 0;
  int kept = 0;
  for (int i = 0; i < inlineCount; ++i) {
    if (inlineIds[i] == id) {
      ++removed;
    } else {
      inlineIds[kept++] = inlineIds[i];
    }
  }
  inlineCount = kept;
  if (!overflow.empty()) {
    auto end = std::remove(overflow.begin(), overflow.end(), id);
    removed += static_cast<int>(overflow.end() - end);
    overflow.erase(end, overflow.end());
    // Keep the inline slots filled first so Empty() stays cheap.
    while (inlineCount < kInline && !overflow.empty()) {
      inlineIds[inlineCount++] = overflow.back();
      overflow.pop_back();
    }
  }
  return removed;
}

PayloadTable::PayloadTable() {
  MutexLock lock(&mutex);
  holds.reserve(64);
}

void PayloadTable::AddHold(void* buffer, uint32_t holder) {
  if (buffer == nullptr) return;
  MutexLock lock(&mutex);
  holds[buffer].Add(holder);
}

bool PayloadTable::ReleaseHold(void* buffer, uint32_t holder) {
  if (buffer == nullptr) return true;
  MutexLock lock(&mutex);
  auto it = holds.find(buffer);
  if (it == holds.end()) return false;
  if (it->second.Remove(holder) == 0) return false;
  if (!it->second.Empty()) return false;
  holds.erase(it);
  return true;
}

size_t PayloadTable::HeldBuffers() {
  MutexLock lock(&mutex);
  return holds.size();
}

std::vector<void*> PayloadTable::TakeAll() {
  std::vector<void*> buffers;
  MutexLock lock(&mutex);
  buffers.reserve(holds.size());
  for (auto& entry : holds) buffers.push_back(entry.first);
  holds.clear();
  return buffers;
}
