/*
 * Collects reports of freed memory and, once 8 MiB have built up, schedules one malloc_trim pass a
 * second later.
 */
#include "utilz/memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>

#include "utilz/timer.h"

namespace utilz {

namespace {

std::atomic<size_t> freedSinceTrim{0};
std::atomic<bool> trimScheduled{false};

void trim() {
  // Flags are cleared before trimming, so reports made during the pass schedule another one.
  trimScheduled = false;
  freedSinceTrim = 0;
  malloc_trim(0);
}

}  // namespace

void NoteFreed(size_t bytes) {
  if (freedSinceTrim.fetch_add(bytes) + bytes < kReturnMemoryFrom) return;
  if (trimScheduled.exchange(true)) return;
  AfterFunc(std::chrono::seconds(1), trim);
}

}  // namespace utilz
