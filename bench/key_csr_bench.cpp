// Cost of making the machine's key pair and certificate request.
// BM_RequestForFixedKeyThenOpenssl, the row's comparison: our call with the key generation
// replaced by a fixed key (subject, request, signature, PEM and the call's own tracking), then
// `openssl req -new -key` with the same key. Both sides are deterministic, so the ratio is
// stable from run to run.
// BM_CreateCSRKEYThenOpenssl, the note: the whole call against `openssl req -newkey rsa:4096`.
// Both run the same library's random prime search, whose cost swings fourfold from key to key,
// so its ratio moves by more than any change of ours could.
// Each repetition alternates one call with one run of the tool (bench/run reads both times of
// every repetition from the JSON output).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

const std::string kSubject =
    "/C=IT/ST=Lombardia/L=Milano/O=OrvexAgent/OU=Agents/CN=" + std::string(kMachineId) +
    "/emailAddress=agents@orvexagent.example";

// The tool's request of the same size and digest, written to /dev/null: with a new key, or with
// the key in `key_file`.
bool RunOpensslReq(const std::string& key_file = {}) {
  std::vector<std::string> words = {"openssl", "req",    "-new", "-sha512",
                                    "-subj",   kSubject, "-out", "/dev/null"};
  if (key_file.empty()) {
    for (const char* w : {"-newkey", "rsa:4096", "-nodes", "-keyout", "/dev/null"}) words.push_back(w);
  } else {
    words.push_back("-key");
    words.push_back(key_file);
  }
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

// One 4096-bit key for the whole run, in memory and in a file the tool reads.
struct FixedKey {
  orvex::EvpPkeyPtr key;
  std::string file;
};

FixedKey* fixed_key = nullptr;  // made on first use, its file removed when main ends

const FixedKey* MakeFixedKey() {
  if (fixed_key != nullptr) return fixed_key;
  auto key = orvex::GenerateRsaKey(4096);
  if (!key) return nullptr;
  char path[] = "/tmp/orvex-bench-key.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return nullptr;
  fixed_key = new FixedKey{std::move(*key), path};
  FILE* out = ::fdopen(fd, "w");
  const bool written = out != nullptr && PEM_write_PrivateKey(out, fixed_key->key.get(), nullptr, nullptr, 0,
                                                              nullptr, nullptr) == 1;
  if (out != nullptr) std::fclose(out);
  return written ? fixed_key : nullptr;
}

void BM_RequestForFixedKeyThenOpenssl(benchmark::State& state) {
  const FixedKey* fixed = MakeFixedKey();
  if (fixed == nullptr) {
    state.SkipWithError("no fixed key");
    return;
  }
  const auto same_key = [&]() -> orvex::Result<orvex::EvpPkeyPtr> {
    EVP_PKEY_up_ref(fixed->key.get());
    return orvex::EvpPkeyPtr(fixed->key.get());
  };
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto made = orvex::CreateKeyAndCsrWith(kMachineId, same_key);
    const auto middle = std::chrono::steady_clock::now();
    if (!made) {
      state.SkipWithError(made.error().Text().c_str());
      break;
    }
    if (!RunOpensslReq(fixed->file)) {
      state.SkipWithError("openssl req -key failed");
      break;
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
    state.counters["openssl_s"] = std::chrono::duration<double>(end - middle).count();
  }
}
BENCHMARK(BM_RequestForFixedKeyThenOpenssl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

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
  if (fixed_key != nullptr) ::unlink(fixed_key->file.c_str());
  return 0;
}
