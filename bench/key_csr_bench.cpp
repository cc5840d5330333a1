// Cost of making the machine's key pair and certificate request. The 4096-bit prime search is
// random (0.4 s to several seconds per key), so each run is one call and the report gives the
// median and the spread over many repetitions (25 unless --benchmark_repetitions says otherwise).
// The request alone, for a fixed key, shows what the work beyond key generation costs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "environments/settings.h"
#include "libs/common/certificate_request.h"
#include "libs/common/csr_builder.h"

namespace {

constexpr std::string_view kMachineId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

double Min(const std::vector<double>& v) {
  double m = v.empty() ? 0 : v[0];
  for (double x : v) m = x < m ? x : m;
  return m;
}
double Max(const std::vector<double>& v) {
  double m = v.empty() ? 0 : v[0];
  for (double x : v) m = x > m ? x : m;
  return m;
}

void BM_CreateCSRKEY(benchmark::State& state) {
  for (auto _ : state) {
    auto made = orvex::CreateCSRKEY(kMachineId);
    if (!made) {
      state.SkipWithError(made.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(made->csr_pem.data());
  }
}
BENCHMARK(BM_CreateCSRKEY)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime()
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);

void BM_SignRequestWithFixedKey(benchmark::State& state) {
  auto key = orvex::GenerateRsaKey(4096);
  if (!key) {
    state.SkipWithError(key.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto subject = orvex::EncodeRequestSubject(orvex::settings::kCsrSubject, kMachineId);
    auto made = orvex::SignRequest(**key, *subject, orvex::settings::kCsrSubject.email);
    if (!made) {
      state.SkipWithError(made.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(made->csr_pem.data());
  }
}
BENCHMARK(BM_SignRequestWithFixedKey)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Defaults first, so that flags given on the command line win.
  std::vector<char*> args = {argv[0]};
  std::string repetitions = "--benchmark_repetitions=25";
  args.push_back(repetitions.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
