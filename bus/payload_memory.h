// Allocation of payload copies.
//
// Every copy of a payload that the core makes (admission's one copy per
// event, and a Read call thread's own copy) is allocated and freed here, with
// the C allocator. The count of live copies lets tests prove that every copy
// is freed exactly once, and a test hook can make allocations fail.
#pragma once

#include <cstddef>

void* AllocatePayloadCopy(size_t length);
// `length` is the one the copy was allocated with; a null buffer does nothing.
void FreePayloadCopy(void* buffer, size_t length);

// Copies currently allocated and not yet freed, in the whole process, and
// their payload bytes.
long LivePayloadCopies();
long LivePayloadBytes();

// Test hook: while set, an allocation for which fail(length) returns true
// fails as malloc would. Pass null to clear.
using PayloadFailureHook = bool (*)(size_t length);
void SetPayloadFailureHook(PayloadFailureHook fail);
