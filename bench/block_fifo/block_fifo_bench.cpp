// Block FIFO against a plain mutex + deque + condition variable queue, blocks
// passed between two threads; block_Alloc/release against malloc/free of the
// same allocation. Prints each figure and the ratio to its peer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <stdlib.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../bench_load.h"
#include "block.h"

namespace {

// The plain peer: what a queue of block pointers looks like without the
// block FIFO's byte total, wake flag and counters.
class StdQueue {
 public:
  void put(block_t* b) {
    {
      std::lock_guard<std::mutex> lk(m_);
      q_.push_back(b);
    }
    cv_.notify_one();
  }
  block_t* get() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return !q_.empty() || stop_; });
    if (q_.empty()) return nullptr;
    block_t* b = q_.front();
    q_.pop_front();
    return b;
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<block_t*> q_;
  bool stop_ = false;
};

// The same-policy peer: the plain queue given the block FIFO's waiting policy.
// A taker that finds the queue empty watches its length for a moment, without
// the lock, before it sleeps; a put signals only when a taker sleeps, after
// dropping the lock. It is what the FIFO's spin is worth without the FIFO.
class SpinStdQueue {
 public:
  void put(block_t* b) {
    bool sleeping;
    {
      std::lock_guard<std::mutex> lk(m_);
      q_.push_back(b);
      size_.store(q_.size(), std::memory_order_relaxed);
      sleeping = sleepers_ > 0;
    }
    if (sleeping) cv_.notify_one();
  }
  block_t* get() {
    std::unique_lock<std::mutex> lk(m_);
    bool spun = false;
    for (;;) {
      if (!q_.empty()) {
        block_t* b = q_.front();
        q_.pop_front();
        size_.store(q_.size(), std::memory_order_relaxed);
        return b;
      }
      if (stop_) return nullptr;
      if (!spun) {
        spun = true;
        lk.unlock();
        for (int i = 0; i < kSpinRounds && size_.load(std::memory_order_relaxed) == 0; ++i) relax();
        lk.lock();
        continue;
      }
      ++sleepers_;
      cv_.wait(lk);
      --sleepers_;
    }
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
  }

 private:
  static constexpr int kSpinRounds = 100;  // as many rounds as the FIFO's take
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<block_t*> q_;
  std::atomic<size_t> size_{0};
  int sleepers_ = 0;
  bool stop_ = false;
};

class BlockQueue {
 public:
  BlockQueue() : f_(block_FifoNew()) {}
  ~BlockQueue() {
    // The blocks belong to the benchmark's pool, not to the FIFO.
    while (block_FifoCount(f_) > 0) block_FifoGetTimeout(f_, 0);
    block_FifoRelease(f_);
  }
  void put(block_t* b) { block_FifoPut(f_, b); }
  block_t* get() { return stop_.load(std::memory_order_acquire) ? nullptr : block_FifoGet(f_); }
  void stop() {
    stop_.store(true, std::memory_order_release);
    block_FifoWake(f_);
  }

 private:
  block_fifo_t* f_;
  std::atomic<bool> stop_{false};
};

constexpr int kPool = 4096;

template <class Queue>
void put_take(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  std::vector<block_t*> pool;
  for (int i = 0; i < kPool; ++i) pool.push_back(block_Alloc(188));
  Queue q;
  std::atomic<long> taken{0};
  std::thread consumer([&] {
    for (;;) {
      block_t* b = q.get();
      if (!b) {
        if (taken.load() < 0) return;
        continue;
      }
      benchmark::DoNotOptimize(b->i_buffer);
      taken.fetch_add(1, std::memory_order_release);
    }
  });
  long put = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) q.put(pool[static_cast<size_t>(put++ % kPool)]);
    while (taken.load(std::memory_order_acquire) < put) std::this_thread::yield();
  }
  taken.store(-1);
  q.stop();
  consumer.join();
  for (auto* b : pool) b->pf_release(b);
  state.SetItemsProcessed(state.iterations() * batch);
}

// One thread puts a batch and takes it back: the cost of a put and a take
// alone (lock, queue, bookkeeping), without the other thread's scheduling,
// which on a busy machine swamps the cross-thread figures.
template <class Queue>
void put_take_one_thread(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  std::vector<block_t*> pool;
  for (int i = 0; i < batch; ++i) pool.push_back(block_Alloc(188));
  Queue q;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) q.put(pool[static_cast<size_t>(i)]);
    for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(q.get());
  }
  q.stop();
  for (auto* b : pool) b->pf_release(b);
  state.SetItemsProcessed(state.iterations() * batch);
}

void block_alloc_release(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  for (auto _ : state) {
    block_t* b = block_Alloc(size);
    benchmark::DoNotOptimize(b);
    b->p_buffer[0] = 1;
    b->pf_release(b);
  }
  state.SetItemsProcessed(state.iterations());
}

void malloc_free(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) + BLOCK_OVERHEAD;
  for (auto _ : state) {
    auto* p = static_cast<uint8_t*>(std::malloc(size));
    benchmark::DoNotOptimize(p);
    p[256] = 1;
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

// Prints the usual table, then every figure next to its peer's and the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // One figure per measure: the run itself, or the median of repetitions.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!single && !median) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.run_name.str()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-64s %14s %14s %7s\n", "measure", "ours/s", "peer/s", "ratio");
    for (const auto& [name, rate] : rates_) {
      for (const std::string& peer : peers_of(name)) {
        auto p = rates_.find(peer);
        if (p == rates_.end() || p->second <= 0) continue;
        std::printf("%-64s %14.0f %14.0f %7.2f  vs %s\n", name.c_str(), rate, p->second, rate / p->second,
                    peer.substr(0, peer.find('/', peer.find('/') + 1)).c_str());
      }
    }
  }

 private:
  static std::string replace(std::string s, const std::string& a, const std::string& b) {
    auto pos = s.find(a);
    if (pos == std::string::npos) return {};
    return s.replace(pos, a.size(), b);
  }
  // The FIFO has two peers: the plain queue and the one with the same
  // waiting policy (the fair comparison).
  static std::vector<std::string> peers_of(const std::string& name) {
    if (name.find("/block_fifo/") != std::string::npos)
      return {replace(name, "/block_fifo/", "/std_queue/"), replace(name, "/block_fifo/", "/std_queue_spin/")};
    if (name.find("/block_Alloc/") != std::string::npos) return {replace(name, "/block_Alloc/", "/malloc/")};
    return {};
  }
  std::map<std::string, double> rates_;
};

}  // namespace

// Rounds of the two sides are interleaved in random order and repeated; each
// figure is the median of its rounds. Command-line flags of Google Benchmark
// given after these defaults override them.
int main(int argc, char** argv) {
  for (int threads : {1, 2, 4}) {
    // `threads` producer/consumer pairs, each pair with its own queue.
    for (int batch : {1, 64, 1024}) {
      const std::string tail = "batch:" + std::to_string(batch);
      benchmark::RegisterBenchmark(("put_take/block_fifo/" + tail).c_str(), put_take<BlockQueue>)
          ->Arg(batch)
          ->Threads(threads)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("put_take/std_queue/" + tail).c_str(), put_take<StdQueue>)
          ->Arg(batch)
          ->Threads(threads)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("put_take/std_queue_spin/" + tail).c_str(), put_take<SpinStdQueue>)
          ->Arg(batch)
          ->Threads(threads)
          ->UseRealTime();
    }
  }
  for (int batch : {1, 64, 1024}) {
    const std::string tail = "batch:" + std::to_string(batch);
    benchmark::RegisterBenchmark(("put_take_one_thread/block_fifo/" + tail).c_str(), put_take_one_thread<BlockQueue>)
        ->Arg(batch)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("put_take_one_thread/std_queue/" + tail).c_str(), put_take_one_thread<StdQueue>)
        ->Arg(batch)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("put_take_one_thread/std_queue_spin/" + tail).c_str(),
                                 put_take_one_thread<SpinStdQueue>)
        ->Arg(batch)
        ->UseRealTime();
  }
  for (int size : {0, 1500, 65536}) {
    const std::string tail = "size:" + std::to_string(size);
    for (int threads : {1, 2, 4}) {
      benchmark::RegisterBenchmark(("alloc_release/block_Alloc/" + tail).c_str(), block_alloc_release)
          ->Arg(size)
          ->Threads(threads)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("alloc_release/malloc/" + tail).c_str(), malloc_free)
          ->Arg(size)
          ->Threads(threads)
          ->UseRealTime();
    }
  }
  std::vector<std::string> storage = {argv[0], "--benchmark_repetitions=7", "--benchmark_enable_random_interleaving=true",
                                      "--benchmark_min_time=0.2", "--benchmark_report_aggregates_only=true"};
  for (int i = 1; i < argc; ++i) storage.emplace_back(argv[i]);
  std::vector<char*> args;
  for (auto& a : storage) args.push_back(a.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  bench_print_load("before");
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench_print_load("after");
  benchmark::Shutdown();
  return 0;
}
