// Cost of finding PEM blocks in hostile text: lines that look like BEGIN lines with a ':' (so
// like header lines too), as a backend's certificate field or a tampered agent.pem may hold.
// The search must stay linear in the text: 1 MiB of such lines well under a second.
#include <benchmark/benchmark.h>

#include <string>

#include "libs/pki/pem.h"

namespace {

// `bytes` of "-----BEGIN a:-----" lines, then one well-formed block.
std::string HeaderLikeBeginLines(size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "-----BEGIN a:-----\n";
  return text + orvex::EncodePem("CERTIFICATE", "der bytes");
}

void FindFirstPemBlockAfterHeaderLikeBeginLines(benchmark::State& state) {
  const std::string text = HeaderLikeBeginLines(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(orvex::FindFirstPemBlock(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(FindFirstPemBlockAfterHeaderLikeBeginLines)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
