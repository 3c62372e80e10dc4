#pragma once
// Parallel loops over fixed blocks of work.
//
// The per-sample passes split their work into blocks whose number and bounds
// depend only on the size of the work, never on the number of threads, and
// combine per-block partial results in block order. So their results are the
// same to the last bit whatever the number of threads.
//
// The threads: as many as the processors this process may run on, or the
// number that the environment variable OMP_NUM_THREADS gives (its first
// entry, a positive integer); kvr::SetNumberOfThreads overrides both. Idle
// threads sleep, so runs side by side do not steal each other's processors.

#include <cstdint>

namespace kvr {

// Number of threads a parallel loop uses (1: everything runs on the caller).
int NumberOfThreads();
// Sets the number of threads (at least 1; 0 restores the default above).
// Not to be called while a parallel loop runs.
void SetNumberOfThreads(int threads);

// Runs fn(context, i) for every i in [0, n), spread over the threads in any
// order; returns when all have run. Called from inside a loop body it runs
// serially. fn must not throw.
void ParallelForIndices(std::int64_t n, void (*fn)(void*, std::int64_t), void* context);

// Runs body(i) for every i in [0, n) as ParallelForIndices does.
template <class Body>
void ParallelFor(std::int64_t n, Body body) {
  if (n <= 0) return;
  if (n == 1 || NumberOfThreads() == 1) {
    for (std::int64_t i = 0; i < n; ++i) body(i);
    return;
  }
  ParallelForIndices(
      n, [](void* c, std::int64_t i) { (*static_cast<Body*>(c))(i); }, &body);
}

// Number of blocks for `items` items of work (for example pixel rows) when a
// block should hold at least `minItems` of them: between 1 and `maxBlocks`,
// and never more than `items`.
int FixedBlockCount(std::int64_t items, std::int64_t minItems, int maxBlocks);

// First item of block b of `blocks` over `items` items; block b covers
// [FixedBlockBegin(b), FixedBlockBegin(b + 1)).
inline std::int64_t FixedBlockBegin(int b, int blocks, std::int64_t items) {
  return blocks > 0 ? items * b / blocks : 0;
}

}  // namespace kvr
