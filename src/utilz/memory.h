// Giving freed heap memory back to the system.
//
// The allocator keeps the pages of freed blocks for reuse, so a process that once
// held a large backlog stays that large after it is gone. Code that has just freed a
// lot (a drained and acknowledged queue) reports it here; a second later, once the
// burst of releases is over, free pages of every heap are returned to the system in
// one pass on the worker pool. Reports within that second share one pass.
#pragma once

#include <cstddef>

namespace utilz {

// `bytes` (an estimate) were just freed. Cheap; safe from any thread.
void NoteFreed(size_t bytes);

// Below this much freed since the last pass, no pass is scheduled.
inline constexpr size_t kReturnMemoryFrom = 8u << 20;

}  // namespace utilz
