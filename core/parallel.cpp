#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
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

// Workers sleep until a job is posted, then claim chunks through an atomic
// counter. The caller's thread takes part too.
class Pool {
 public:
  static Pool& instance() {
    static Pool pool;
    return pool;
  }

  int threads() const { return threads_.load(); }
  void set_threads(int n) { threads_.store(n <= 0 ? hardware_threads() : std::min(n, 256)); }

  void run(int64_t chunks, const std::function<void(int64_t)>& chunk_body) {
    std::lock_guard<std::mutex> job_lock(job_mutex_);  // one job at a time
    const int helpers = static_cast<int>(std::min<int64_t>(chunks, threads())) - 1;
    ensure_workers(helpers);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      body_ = &chunk_body;
      chunks_ = chunks;
      next_.store(0);
      active_helpers_ = helpers;
      pending_ = helpers;
      error_ = nullptr;
      ++generation_;
    }
    wake_.notify_all();
    {
      InsideJob inside;
      work();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    body_ = nullptr;
    if (error_) std::rethrow_exception(error_);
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
    while (static_cast<int>(workers_.size()) < n) {
      int index = static_cast<int>(workers_.size());
      workers_.emplace_back([this, index] { loop(index); });
    }
  }

  void work() {
    for (;;) {
      int64_t c = next_.fetch_add(1);
      if (c >= chunks_) return;
      try {
        (*body_)(c);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
      }
    }
  }

  void loop(int index) {
    t_inside_job = true;
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || (generation_ != seen && index < active_helpers_); });
        if (stop_) return;
        seen = generation_;
      }
      work();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--pending_ == 0) done_.notify_one();
      }
    }
  }

  std::atomic<int> threads_;
  std::mutex job_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  const std::function<void(int64_t)>* body_ = nullptr;
  int64_t chunks_ = 0;
  std::atomic<int64_t> next_{0};
  int active_helpers_ = 0;
  int pending_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;
};

}  // namespace

void set_thread_count(int threads) { Pool::instance().set_threads(threads); }

int thread_count() { return Pool::instance().threads(); }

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
  Pool::instance().run(chunks, [&](int64_t c) {
    int64_t b = begin + c * size;
    body(b, std::min(end, b + size));
  });
}

}  // namespace korvane
