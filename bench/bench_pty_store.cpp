// Append throughput of the scrollback store against a plain in-memory copy of the same
// output, below the size cap and in the steady state past it.

#include <benchmark/benchmark.h>
#include <algorithm>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pty_store/pty_store.hpp"
#include "runtime/runtime.hpp"

using corvel_core::pty_store::PtyStore;

namespace {

// Terminal-like output: mostly short writes (prompts, lines, escape sequences), some
// full 4096-byte reads of a fast producer, some lines of multi-byte text.
const std::vector<std::string>& chunk_mix() {
  static const std::vector<std::string> chunks = [] {
    std::mt19937 rng(42);
    std::vector<std::string> out;
    for (int i = 0; i < 1024; ++i) {
      const auto pick = rng() % 100;
      std::string text;
      if (pick < 80) {
        const auto n = rng() % 200 + 1;
        for (std::uint32_t k = 0; k < n; ++k) text += static_cast<char>(' ' + rng() % 95);
        if (n > 8) std::copy_n("\x1b[32m", 5, text.begin());  // a colour at the start
      } else if (pick < 90) {
        text = std::string(4096, static_cast<char>('a' + rng() % 26));
      } else {
        // Box drawing (3 bytes), accented Latin (2 bytes) and CJK (3 bytes).
        const char* pieces[] = {"\xE2\x94\x80", "\xC3\xA9", "\xE6\x97\xA5", "x"};
        for (auto n = rng() % 60 + 1; n > 0; --n) text += pieces[rng() % 4];
      }
      out.push_back(std::move(text));
    }
    return out;
  }();
  return chunks;
}

std::int64_t mix_bytes() {
  std::int64_t total = 0;
  for (const auto& c : chunk_mix()) total += static_cast<std::int64_t>(c.size());
  return total;
}

std::shared_ptr<PtyStore> fresh_store() { return PtyStore::new_in_memory("1000").value(); }

// One iteration appends the whole mix once.
void append_mix(benchmark::State& state, PtyStore& store) {
  for (const auto& c : chunk_mix()) {
    auto r = store.append(c);
    if (!r) state.SkipWithError(r.error().payload().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * mix_bytes());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(chunk_mix().size()));
}

// Below the cap: the store is replaced before it could reach the cap, outside the timing.
void BM_AppendBelowCap(benchmark::State& state) {
  const auto pass = static_cast<std::uint64_t>(mix_bytes());
  auto store = fresh_store();
  for (auto _ : state) {
    if (store->total_bytes() + pass > PtyStore::kMaxBytes) {
      state.PauseTiming();
      store = fresh_store();
      state.ResumeTiming();
    }
    append_mix(state, *store);
  }
  finish(state);
}
BENCHMARK(BM_AppendBelowCap)->Unit(benchmark::kMillisecond);

// Past the cap: the store already holds more than the cap, so appends keep trimming.
void BM_AppendPastCap(benchmark::State& state) {
  auto store = fresh_store();
  while (store->total_bytes() < 12 * 1024 * 1024) append_mix(state, *store);
  for (auto _ : state) append_mix(state, *store);
  state.counters["stored_chars"] = static_cast<double>(store->stored_size());
  finish(state);
}
BENCHMARK(BM_AppendPastCap)->Unit(benchmark::kMillisecond);

// A full scrollback (the cap, in 64 KiB chunks as a flood leaves it) read back a page
// of about 1 MiB at a time, as a replay does; beside it, the same chunks copied from memory.
std::shared_ptr<PtyStore> full_store(std::vector<std::string>& chunks) {
  auto store = fresh_store();
  for (std::size_t i = 0; store->total_bytes() < PtyStore::kMaxBytes; ++i) {
    chunks.emplace_back(64 * 1024, static_cast<char>('a' + i % 26));
    (void)store->append(chunks.back());
  }
  return store;
}

void BM_ReadScrollback(benchmark::State& state) {
  std::vector<std::string> chunks;
  auto store = full_store(chunks);
  for (auto _ : state) {
    std::uint64_t next = 0;
    while (next < store->total_bytes()) {
      auto page = store->read_from(next, 1024 * 1024);
      if (!page || page->empty()) break;
      next = page->back().offset + page->back().data.size();
      benchmark::DoNotOptimize(page);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(store->total_bytes()));
}
BENCHMARK(BM_ReadScrollback)->Unit(benchmark::kMillisecond);

void BM_ReadScrollbackCopyBaseline(benchmark::State& state) {
  std::vector<std::string> chunks;
  auto store = full_store(chunks);
  for (auto _ : state) {
    std::vector<std::string> page;
    for (const auto& c : chunks) {
      page.push_back(c);
      if (page.size() == 16) page.clear();
    }
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(store->total_bytes()));
}
BENCHMARK(BM_ReadScrollbackCopyBaseline)->Unit(benchmark::kMillisecond);

// Baseline without SQLite: the same chunks copied into a deque of strings that drops
// its oldest chunks past the cap.
void BM_CopyToDequeBaseline(benchmark::State& state) {
  std::deque<std::string> kept;
  std::uint64_t kept_bytes = 0;
  for (auto _ : state) {
    for (const auto& c : chunk_mix()) {
      kept.push_back(c);
      kept_bytes += c.size();
      while (kept_bytes > PtyStore::kMaxBytes) {
        kept_bytes -= kept.front().size();
        kept.pop_front();
      }
    }
    benchmark::DoNotOptimize(kept_bytes);
  }
  finish(state);
}
BENCHMARK(BM_CopyToDequeBaseline)->Unit(benchmark::kMillisecond);

// Baseline without SQLite: the same chunks appended to one growing string.
void BM_CopyToStringBaseline(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    if (out.size() > PtyStore::kMaxBytes) out.clear();
    for (const auto& c : chunk_mix()) out += c;
    benchmark::DoNotOptimize(out.data());
  }
  finish(state);
}
BENCHMARK(BM_CopyToStringBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // As in the daemon: freed large buffers stay in the heap (each fresh page faults).
  corvel_core::runtime::reuse_large_buffers();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
