#pragma once
// Freed memory given back to the system at the end of a long stage of work.

namespace platform::inference {

// Returns the pages of the allocator's free memory to the system. The C library keeps what each
// thread's arena frees for that arena's later use, so the working memory of a stage (a few hundred
// megabytes at the real model sizes), freed when the stage ends, would stay resident while another
// thread's next stage takes memory of its own. Each call walks every arena: for the end of a stage
// that freed a lot, not for a loop.
void returnFreedMemory();

}  // namespace platform::inference
