// A hint to the processor that the caller is spinning on a value another
// thread will change: it saves power and lets a sibling hyperthread run.
#pragma once

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
