// A small shared worker pool for data-parallel loops.
//
// Every parallel loop in the project splits its index range into chunks whose
// results are independent of one another (each chunk writes only its own
// outputs), so the result is identical whatever the thread count.
#pragma once

#include <cstdint>
#include <functional>

namespace korvane {

// Sets the number of threads parallel loops may use; 0 means one per
// hardware core. The initial value comes from the KORVANE_THREADS
// environment variable when it is set, else one per core.
void set_thread_count(int threads);
int thread_count();

// Calls body(chunk_begin, chunk_end) for disjoint chunks that together cover
// [begin, end), each at least min_chunk long (except possibly the last), and
// returns when all have run. Runs inline when one thread suffices. The body
// must not call parallel_for itself.
void parallel_for(int64_t begin, int64_t end, int64_t min_chunk,
                  const std::function<void(int64_t, int64_t)>& body);

}  // namespace korvane
