// Cost of making the machine's key pair and certificate request. The 4096-bit prime search is
// random (0.4 s to several seconds per key), so each run is one call and the report gives the
// median and the spread over many repetitions (25 unless --benchmark_repetitions says otherwise).
// The request alone, for a fixed key, shows what the work beyond key generation costs.
// BM_CreateCSRKEYThenOpenssl alternates one call with one run of the openssl tool doing the
// same work (bench/run reads both times of every repetition from the JSON output).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "environments/settings.h"
#include "libs/pki/certificate_request.h"
#include "libs/pki/csr_builder.h"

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
    auto made = orvex::CreateKeyAndCsr(kMachineId);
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

// The tool's key and request of the same size and digest, both written to /dev/null.
bool RunOpensslReq() {
  const std::string subject =
      "/C=IT/ST=Lombardia/L=Milano/O=OrvexAgent/OU=Agents/CN=" + std::string(kMachineId) +
      "/emailAddress=agents@orvexagent.example";
  std::vector<std::string> words = {"openssl",   "req",     "-new",     "-newkey", "rsa:4096",
                                    "-nodes",    "-sha512", "-subj",    subject,   "-keyout",
                                    "/dev/null", "-out",    "/dev/null"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_CreateCSRKEYThenOpenssl(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto made = orvex::CreateKeyAndCsr(kMachineId);
    const auto middle = std::chrono::steady_clock::now();
    if (!made) {
      state.SkipWithError(made.error().Text().c_str());
      break;
    }
    if (!RunOpensslReq()) {
      state.SkipWithError("openssl req failed");
      break;
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
    state.counters["openssl_s"] = std::chrono::duration<double>(end - middle).count();
  }
}
BENCHMARK(BM_CreateCSRKEYThenOpenssl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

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
