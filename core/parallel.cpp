#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace korvane {
namespace {

int hardware_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

int initial_threads() {
  if (const char* env = std::getenv("KORVANE_THREADS")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && v > 0) return static_cast<int>(std::min<long>(v, 256));
  }
  return hardware_threads();
}

// Set on the pool's workers for their whole life, and on a calling thread
// while it takes part in a job: a parallel_for started there runs inline,
// since the pool is busy with the job that contains it.
thread_local bool t_inside_job = false;

// Marks the calling thread as inside a job for one scope.
class InsideJob {
 public:
  InsideJob() : saved_(t_inside_job) { t_inside_job = true; }
  ~InsideJob() { t_inside_job = saved_; }
  InsideJob(const InsideJob&) = delete;
  InsideJob& operator=(const InsideJob&) = delete;

 private:
  bool saved_;
};

// One parallel loop: its chunks are claimed through `next` and counted
// through `done`; the job is over when every chunk is done, whichever threads
// ran them. A helper that wakes after the last chunk was claimed still holds
// the job (shared ownership), finds nothing to claim and never calls the
// body, so the caller need not wait for it.
struct Job {
  const std::function<void(int64_t)>* body = nullptr;
  int chunks = 0;
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // written once, by the thread that set `failed`

  // Runs chunks until none is left to claim.
  void work() {
    for (;;) {
      const int c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      try {
        (*body)(c);
      } catch (...) {
        if (!failed.exchange(true, std::memory_order_relaxed)) error = std::current_exception();
      }
      // Release: the chunk's writes (and any error) are visible to the
      // caller once it sees the count complete.
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) done.notify_one();
    }
  }
};

// Workers sleep until a job is posted with tickets for them; a job hands out
// one ticket per helper it can use (its chunks beyond the caller's one), so
// a loop of two chunks wakes one helper however large the pool. The caller's
// thread takes part too.
class Pool {
 public:
  static Pool& instance() {
    static Pool pool;
    return pool;
  }

  int threads() const { return threads_.load(); }
  void set_threads(int n) { threads_.store(n <= 0 ? hardware_threads() : std::min(n, 256)); }

  void run(int chunks, const std::function<void(int64_t)>& chunk_body) {
    std::lock_guard<std::mutex> job_lock(job_mutex_);  // one job at a time
    const int helpers = std::min(chunks, threads()) - 1;
    ensure_workers(helpers);
    auto job = std::make_shared<Job>();
    job->body = &chunk_body;
    job->chunks = chunks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = job;
      tickets_ = helpers;
    }
    // One wake-up call for a job that needs most of the pool (the others
    // find no ticket and sleep again), one per helper for a small job.
    if (2 * helpers >= static_cast<int>(workers_.size())) {
      wake_.notify_all();
    } else {
      for (int i = 0; i < helpers; ++i) wake_.notify_one();
    }
    {
      InsideJob inside;
      job->work();
    }
    // Every chunk is claimed; wait for those still running elsewhere.
    int done = job->done.load(std::memory_order_acquire);
    while (done != chunks) {
      job->done.wait(done, std::memory_order_acquire);
      done = job->done.load(std::memory_order_acquire);
    }
    {
      // Tickets not taken by now are of no use: every chunk has run.
      std::lock_guard<std::mutex> lock(mutex_);
      tickets_ = 0;
      job_.reset();
    }
    // The error leaves the job: a late helper may drop the job's last
    // reference, and the exception must then belong to the caller alone.
    if (job->failed.load(std::memory_order_relaxed)) std::rethrow_exception(std::move(job->error));
  }

  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }

 private:
  Pool() : threads_(initial_threads()) {}

  void ensure_workers(int n) {
    while (static_cast<int>(workers_.size()) < n) workers_.emplace_back([this] { loop(); });
  }

  void loop() {
    t_inside_job = true;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || tickets_ > 0; });
        if (stop_) return;
        --tickets_;
        job = job_;
      }
      job->work();
    }
  }

  std::atomic<int> threads_;
  std::mutex job_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::thread> workers_;
  std::shared_ptr<Job> job_;      // the job tickets are for; guarded by mutex_
  int tickets_ = 0;               // guarded by mutex_
  bool stop_ = false;
};

}  // namespace

void set_thread_count(int threads) { Pool::instance().set_threads(threads); }

int thread_count() { return Pool::instance().threads(); }

bool loops_run_inline() { return t_inside_job; }

void parallel_for(int64_t begin, int64_t end, int64_t min_chunk,
                  const std::function<void(int64_t, int64_t)>& body) {
  if (end <= begin) return;
  const int64_t n = end - begin;
  min_chunk = std::max<int64_t>(min_chunk, 1);
  const int threads = thread_count();
  int64_t chunks = std::min<int64_t>((n + min_chunk - 1) / min_chunk, int64_t(threads) * 4);
  if (threads <= 1 || chunks <= 1 || t_inside_job) {
    body(begin, end);
    return;
  }
  const int64_t size = (n + chunks - 1) / chunks;
  chunks = (n + size - 1) / size;
  Pool::instance().run(static_cast<int>(chunks), [&](int64_t c) {
    int64_t b = begin + c * size;
    body(b, std::min(end, b + size));
  });
}

}  // namespace korvane

namespace korvane {

Beside::Beside(std::function<void()> task, bool eager) : task_(std::move(task)) {
  if (!eager || thread_count() <= 1 || t_inside_job) return;
  try {
    thread_ = std::thread([this] {
      t_inside_job = true;  // its loops run inline
      try {
        task_();
      } catch (...) {
        error_ = std::current_exception();
      }
    });
    concurrent_ = true;
  } catch (const std::system_error&) {
    // No thread to be had: the task runs lazily instead.
  }
}

Beside::~Beside() {
  if (thread_.joinable()) thread_.join();
}

void Beside::wait() {
  if (done_) {
    if (error_) std::rethrow_exception(error_);
    return;
  }
  done_ = true;
  if (thread_.joinable()) {
    thread_.join();
  } else {
    try {
      task_();
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  if (error_) std::rethrow_exception(error_);
}

}  // namespace korvane
