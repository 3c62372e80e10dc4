#include "kvrParallel.h"

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kvr {

namespace {

const int kMaxThreads = 256;
// Busy-wait rounds (a few tens of microseconds) before a thread sleeps.
const int kSpins = 4000;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// One loop handed to the workers; lives on the caller's stack.
struct Loop {
  void (*fn)(void*, std::int64_t);
  void* context;
  std::int64_t n;
  std::atomic<std::int64_t> next{0};
  std::atomic<std::int64_t> done{0};
  std::atomic<int> holders{0};  // workers that took the loop and may still touch it
};

// Threads that take items of the current loop. Workers spin briefly for new
// work, then sleep on a condition variable.
class Pool {
 public:
  ~Pool() { Resize(0); }

  int Threads() const { return static_cast<int>(m_workers.size()) + 1; }

  void Resize(int workers) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_workers) t.join();
    m_workers.clear();
    m_stop = false;
    for (int i = 0; i < workers; ++i) m_workers.emplace_back([this] { Work(); });
  }

  void Run(Loop& loop) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_loop = &loop;
      m_generation.fetch_add(1, std::memory_order_release);
    }
    m_wake.notify_all();
    Take(loop);
    // Wait for the items other threads took, then for every worker that
    // holds the loop to let go of it.
    for (int spin = 0; loop.done.load(std::memory_order_acquire) < loop.n; ++spin) {
      if (spin < kSpins) {
        Pause();
      } else {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_finished.wait(lock, [&] { return loop.done.load(std::memory_order_acquire) >= loop.n; });
      }
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_loop = nullptr;
    }
    while (loop.holders.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  }

 private:
  static void Take(Loop& loop) {
    for (;;) {
      const std::int64_t i = loop.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= loop.n) return;
      loop.fn(loop.context, i);
      loop.done.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  void Work() {
    std::uint64_t seen = m_generation.load(std::memory_order_acquire);
    for (;;) {
      // A short spin catches the next loop of a busy pass without a sleep.
      for (int spin = 0; spin < kSpins && m_generation.load(std::memory_order_acquire) == seen; ++spin) Pause();
      Loop* loop = nullptr;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [&] { return m_stop || m_generation.load(std::memory_order_acquire) != seen; });
        if (m_stop) return;
        seen = m_generation.load(std::memory_order_acquire);
        loop = m_loop;
        if (loop != nullptr) loop->holders.fetch_add(1, std::memory_order_acq_rel);
      }
      if (loop == nullptr) continue;
      Take(*loop);
      if (loop->done.load(std::memory_order_acquire) >= loop->n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finished.notify_all();
      }
      loop->holders.fetch_sub(1, std::memory_order_acq_rel);
    }
  }

  std::vector<std::thread> m_workers;
  std::mutex m_mutex;
  std::condition_variable m_wake, m_finished;
  std::atomic<std::uint64_t> m_generation{0};
  Loop* m_loop = nullptr;
  bool m_stop = false;
};

int DefaultThreads() {
  const char* env = std::getenv("OMP_NUM_THREADS");
  if (env != nullptr) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (end != env && v >= 1) return v > kMaxThreads ? kMaxThreads : static_cast<int>(v);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n < 1) n = static_cast<int>(std::thread::hardware_concurrency());
  if (n < 1) n = 1;
  return n > kMaxThreads ? kMaxThreads : n;
}

std::mutex g_poolMutex;
std::unique_ptr<Pool> g_pool;
int g_threads = 0;  // 0: not yet decided
thread_local bool t_inLoop = false;

}  // namespace

int NumberOfThreads() {
  std::lock_guard<std::mutex> lock(g_poolMutex);
  if (g_threads == 0) g_threads = DefaultThreads();
  return g_threads;
}

void SetNumberOfThreads(int threads) {
  std::lock_guard<std::mutex> lock(g_poolMutex);
  g_threads = threads >= 1 ? (threads > kMaxThreads ? kMaxThreads : threads) : DefaultThreads();
  if (g_pool && g_pool->Threads() != g_threads) g_pool.reset();
}

void ParallelForIndices(std::int64_t n, void (*fn)(void*, std::int64_t), void* context) {
  if (n <= 0) return;
  Pool* pool = nullptr;
  if (!t_inLoop && n > 1) {
    std::lock_guard<std::mutex> lock(g_poolMutex);
    if (g_threads == 0) g_threads = DefaultThreads();
    if (g_threads > 1) {
      if (!g_pool) {
        g_pool.reset(new Pool());
        g_pool->Resize(g_threads - 1);
      }
      pool = g_pool.get();
    }
  }
  if (pool == nullptr) {
    for (std::int64_t i = 0; i < n; ++i) fn(context, i);
    return;
  }
  Loop loop;
  loop.context = context;
  loop.n = n;
  // Loops started from inside a body run serially on that thread.
  struct Guarded {
    static void Call(void* c, std::int64_t i) {
      Loop* l = static_cast<Loop*>(c);
      const bool was = t_inLoop;
      t_inLoop = true;
      l->fn(l->context, i);
      t_inLoop = was;
    }
  };
  loop.fn = fn;
  Loop outer;
  outer.fn = &Guarded::Call;
  outer.context = &loop;
  outer.n = n;
  pool->Run(outer);
}

int FixedBlockCount(std::int64_t items, std::int64_t minItems, int maxBlocks) {
  if (items < 1 || maxBlocks < 1) return 1;
  if (minItems < 1) minItems = 1;
  std::int64_t blocks = items / minItems;
  if (blocks > maxBlocks) blocks = maxBlocks;
  if (blocks < 1) blocks = 1;
  return static_cast<int>(blocks);
}

}  // namespace kvr
