#include "kvrParallel.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kvr {

namespace {

const int kMaxThreads = 256;
// How long an idle worker keeps polling for the next loop before it sleeps
// (the serial work between the loops of one pass is usually shorter).
const auto kSpinTime = std::chrono::microseconds(300);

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
};

// Threads that take items of the current loop. A loop is published through
// an atomic pointer and a generation number; workers poll the generation for
// a while, then sleep on a condition variable. A worker announces itself
// (m_active) before it looks at the published loop, and the caller withdraws
// the loop and waits for m_active to drop to 0 before the loop goes out of
// scope, so no worker touches a finished loop.
class Pool {
 public:
  ~Pool() { Resize(0); }

  int Threads() const { return static_cast<int>(m_workers.size()) + 1; }

  void Resize(int workers) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop.store(true);
    }
    m_wake.notify_all();
    for (std::thread& t : m_workers) t.join();
    m_workers.clear();
    m_stop.store(false);
    for (int i = 0; i < workers; ++i) m_workers.emplace_back([this] { Work(); });
  }

  void Run(Loop& loop) {
    m_current.store(&loop);
    m_generation.fetch_add(1);
    if (m_sleepers.load() > 0) {
      { std::lock_guard<std::mutex> lock(m_mutex); }
      m_wake.notify_all();
    }
    Take(loop);
    // The items other threads took.
    // (Items that run long: the wait backs off to short sleeps.)
    for (int spin = 0; loop.done.load(std::memory_order_acquire) < loop.n; ++spin) {
      if (spin < 1024) Pause();
      else if (spin < 4096) std::this_thread::yield();
      else std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    m_current.store(nullptr);
    while (m_active.load() > 0) Pause();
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
    std::uint64_t seen = m_generation.load();
    for (;;) {
      // Poll for the next loop, then sleep.
      auto start = std::chrono::steady_clock::now();
      for (int spin = 1; m_generation.load(std::memory_order_acquire) == seen && !m_stop.load(); ++spin) {
        Pause();
        if ((spin & 255) == 0 && std::chrono::steady_clock::now() - start > kSpinTime) {
          std::unique_lock<std::mutex> lock(m_mutex);
          m_sleepers.fetch_add(1);
          m_wake.wait(lock, [&] { return m_stop.load() || m_generation.load() != seen; });
          m_sleepers.fetch_sub(1);
          start = std::chrono::steady_clock::now();
        }
      }
      if (m_stop.load()) return;
      seen = m_generation.load();
      m_active.fetch_add(1);
      if (Loop* loop = m_current.load()) Take(*loop);
      m_active.fetch_sub(1);
    }
  }

  std::vector<std::thread> m_workers;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::atomic<std::uint64_t> m_generation{0};
  std::atomic<Loop*> m_current{nullptr};
  std::atomic<int> m_active{0};
  std::atomic<int> m_sleepers{0};
  std::atomic<bool> m_stop{false};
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
