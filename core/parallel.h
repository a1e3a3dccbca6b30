// A small shared worker pool for data-parallel loops.
//
// Every parallel loop in the project splits its index range into chunks whose
// results are independent of one another (each chunk writes only its own
// outputs), so the result is identical whatever the thread count. Loops may
// nest: a parallel_for started from inside another one's body runs inline on
// the thread that calls it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>

namespace korvane {

// Sets the number of threads parallel loops may use; 0 means one per
// hardware core. The initial value comes from the KORVANE_THREADS
// environment variable when it is set, else one per core.
void set_thread_count(int threads);
int thread_count();

// Whether a parallel loop started on the calling thread runs inline: on a
// worker of the pool, on a thread taking part in a job, or in a task run
// beside its caller on a thread of its own.
bool loops_run_inline();

// Calls body(chunk_begin, chunk_end) for consecutive chunks of one length
// (the last possibly shorter) that together cover [begin, end), and returns
// when all have run; nothing happens when end <= begin. There are at most
// ceil((end - begin) / min_chunk) chunks (a min_chunk below 1 counts as 1)
// and at most four per thread, so min_chunk bounds the chunks' mean length
// from below, not each chunk's length. The chunks
// depend on the thread count, so the body's result must not depend on where
// the range is cut. Runs inline as one chunk when one thread suffices, when
// there is only one chunk, and when called from inside the body of another
// parallel_for (on a worker or on the thread taking part in that job); a
// nested loop therefore never waits for the pool. When chunks throw, the
// other chunks still run, and then one of the exceptions (the first caught)
// is rethrown to the caller; the pool stays usable.
void parallel_for(int64_t begin, int64_t end, int64_t min_chunk,
                  const std::function<void(int64_t, int64_t)>& body);

// A task run beside the caller. When started eager, outside any parallel
// job, with more than one thread allowed and a thread to be had from the
// system, it runs on a thread of its own
// from construction on, its parallel loops inline so that it never holds
// the pool while the caller's loops need it; otherwise it runs on the
// caller's thread at the first wait() (its loops then use the pool as
// usual), and not at all when nobody waits. The task must not depend on when it runs (it only reads what
// stays unchanged until it is waited for). wait() returns once the task has
// run and rethrows what it threw; the destructor waits for a started thread
// and drops its exception.
class Beside {
 public:
  Beside(std::function<void()> task, bool eager);
  ~Beside();
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  void wait();
  // Whether the task runs on a thread of its own.
  bool concurrent() const { return thread_.joinable() || concurrent_; }

 private:
  std::function<void()> task_;
  std::thread thread_;
  std::exception_ptr error_;
  bool concurrent_ = false;
  bool done_ = false;
};

// Fixed-block loops for reductions whose result must not depend on the
// thread count: the blocks are the same whatever the pool size, each block
// writes its own partial result, and the caller combines them in block order.

// The number of blocks of length `block` (the last possibly shorter) that
// cover [0, n); 0 when n <= 0. block must be positive.
inline int64_t block_count(int64_t n, int64_t block) { return n <= 0 ? 0 : (n + block - 1) / block; }

// Calls body(block_index, begin, end) once for every block of [0, n), the
// blocks spread over the pool by parallel_for (inline when nested).
template <class Body>
void for_each_block(int64_t n, int64_t block, const Body& body) {
  parallel_for(0, block_count(n, block), 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) body(b, b * block, std::min(n, (b + 1) * block));
  });
}

}  // namespace korvane
