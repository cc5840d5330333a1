// Test support: running a gtest case inside the test sandbox (tests/sandbox/sandbox-run)
// and starting the stand-in backend there. Header-only so that any package's test program
// can use it. For test programs only; one thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/in_sandbox.h"

namespace orvex::testing {

inline bool InSandbox() { return std::getenv("SANDBOX_PKI") != nullptr; }

inline std::string SandboxPki(const std::string& name) {
  return std::string(std::getenv("SANDBOX_PKI")) + "/" + name;
}

// Use as the first line of a test that needs the network, the trust store or /opt: outside
// the sandbox the case runs again inside a fresh one (skipped for anyone but root).
#define ORVEX_IN_SANDBOX()                                                    \
  if (!::orvex::testing::InSandbox() && ::orvex::testing::RerunInSandbox()) { \
    return;                                                                   \
  }

// The stand-in backend (tests/standins/backend.py), stopped when dropped.
class StandinBackend {
 public:
  // `args` are added to the certificate, CA and record options.
  explicit StandinBackend(std::vector<std::string> args, const std::string& name = "api") {
    static int serial = 0;
    const std::string dir = "/tmp/standin-" + name + "-" + std::to_string(++serial);
    record_ = dir + ".jsonl";
    const std::string ready = dir + ".ready";
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(ORVEX_SOURCE_DIR) + "/tests/standins/backend.py",
        "--ca-cert",        SandboxPki("ca.pem"),
        "--ca-key",         SandboxPki("ca.key"),
        "--record",         record_,
        "--ready-file",     ready};
    bool has_cert = false;
    for (const auto& a : args) has_cert = has_cert || a == "--cert" || a == "--plain";
    if (!has_cert) {
      argv.insert(argv.end(), {"--cert", SandboxPki(name + ".pem"), "--key", SandboxPki(name + ".key")});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    if (posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ) != 0) pid_ = -1;
    // Python and its TLS and crypto modules take seconds to start on a loaded machine.
    for (int i = 0; i < 600 && access(ready.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(access(ready.c_str(), F_OK), 0) << "the stand-in backend did not start";
  }
  ~StandinBackend() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  StandinBackend(const StandinBackend&) = delete;
  StandinBackend& operator=(const StandinBackend&) = delete;

  // Every request received so far: {"method","path","headers":[[name,value]...],"body"}.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);)
      out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }

  // The values of a header of a recorded request (any letter case).
  static std::vector<std::string> HeaderValues(const nlohmann::json& request, std::string name) {
    std::vector<std::string> out;
    for (const auto& h : request["headers"]) {
      std::string key = h[0].get<std::string>();
      if (key.size() == name.size() && strncasecmp(key.c_str(), name.c_str(), key.size()) == 0) {
        out.push_back(h[1].get<std::string>());
      }
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::string record_;
};

// Writes `text` to a new file and returns its path.
inline std::string WriteTempFile(const std::string& name, const std::string& text) {
  const std::string path = "/tmp/" + name;
  std::ofstream(path) << text;
  return path;
}

}  // namespace orvex::testing
