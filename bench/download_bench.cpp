// Cost of downloading a large file: DownloadFile of a 1 GiB file from nginx over TLS on
// loopback, against the curl command-line tool fetching the same file in the same run. Reports
// the throughput of both, their ratio and the peak resident memory of this process, which must
// stay small whatever the file's size (the body is streamed to disk).
// The benchmark runs itself inside the test sandbox (tests/sandbox/sandbox-run): the site's
// name resolves to loopback there and its test CA is trusted. Needs root.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "libs/net/file_download.h"

namespace {

constexpr char kUrl[] = "https://download.orvexagent.example/big.bin";
constexpr double kFileMiB = 1024;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_DownloadFile1GiB(benchmark::State& state) {
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    orvex::Status result = orvex::DownloadFile("/tmp/ours.bin", kUrl);
    const auto middle = std::chrono::steady_clock::now();
    if (!result) {
      state.SkipWithError(result.error().Text().c_str());
      break;
    }
    if (std::system((std::string("curl -sSf -o /tmp/theirs.bin ") + kUrl).c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    const auto end = std::chrono::steady_clock::now();
    ours = Seconds(middle - start);
    theirs = Seconds(end - middle);
    state.SetIterationTime(ours);
    ::unlink("/tmp/ours.bin");
    ::unlink("/tmp/theirs.bin");
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["MiB_per_s"] = kFileMiB / ours;
  state.counters["curl_MiB_per_s"] = kFileMiB / theirs;
  state.counters["ratio_to_curl"] = theirs / ours;
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_DownloadFile1GiB)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("ORVEX_IN_SANDBOX") == nullptr) {
    std::string command =
        std::string("'") + ORVEX_SOURCE_DIR + "/tests/sandbox/sandbox-run' -- env ORVEX_IN_SANDBOX=1";
    for (int i = 0; i < argc; ++i) command += std::string(" '") + (i == 0 ? "/proc/self/exe" : argv[i]) + "'";
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 1;
    command.replace(command.find("/proc/self/exe"), 14, std::string(self, static_cast<size_t>(n)));
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  // The site: nginx serving a sparse 1 GiB file from a tmpfs.
  if (std::system("mkdir -p /tmp/site && truncate -s 1G /tmp/site/big.bin") != 0) return 1;
  const pid_t site = ::fork();
  if (site == 0) {
    ::setpgid(0, 0);
    const std::string script = std::string(ORVEX_SOURCE_DIR) + "/tests/standins/nginx/start-nginx";
    ::execl("/bin/bash", "bash", script.c_str(), "/tmp/nginx-site", "/tmp/site", "127.0.0.3:443",
            "/run/sandbox-pki/download.pem", "/run/sandbox-pki/download.key", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 100 && std::system("curl -s -o /dev/null https://download.orvexagent.example/") != 0;
       ++i) {
    ::usleep(100000);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(-site, SIGKILL);
  return 0;
}
