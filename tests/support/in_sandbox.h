// Test support: running a gtest case inside the test sandbox (tests/sandbox/sandbox-run),
// where /opt, the unit directories and the network are private and writes never reach the
// host, and starting the stand-in servers there. For test programs only; main thread only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvex::testing {

inline bool InsideSandbox() { return std::getenv("ORVEX_IN_SANDBOX") != nullptr; }

/// Outside the sandbox: runs the current test case again inside a fresh sandbox, expects it to
/// pass there, and returns true (the caller returns at once). Inside: returns false.
/// The sandbox needs root: for anyone else the case is marked skipped (and true returned).
inline bool RerunInSandbox() {
  if (InsideSandbox()) return false;
  if (::geteuid() != 0) {
    [] { GTEST_SKIP() << "needs root: runs in the private-namespace sandbox (tests/sandbox/sandbox-run)"; }();
    return true;
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find the test program";
    return true;
  }
  const std::string command = std::string("'") + ORVEX_SOURCE_DIR +
                              "/tests/sandbox/sandbox-run' -- env ORVEX_IN_SANDBOX=1 '" +
                              std::string(self, static_cast<size_t>(n)) + "' --gtest_filter='" +
                              info->test_suite_name() + "." + info->name() + "'";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "inside the sandbox: " << command;
  return true;
}

/// Runs a shell command line; its exit status (or -1).
inline int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteWhole(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

/// A program started in the background, killed (with its process group) when this goes.
class Background {
 public:
  explicit Background(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

/// Waits up to 10 s until something accepts TCP connections at ip:port.
inline bool WaitForListener(const std::string& ip, int port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline std::string Pki(const std::string& file) {
  const char* dir = std::getenv("SANDBOX_PKI");
  return std::string(dir ? dir : "/run/sandbox-pki") + "/" + file;
}

/// The fault server (tests/standins/fault_server.py) on ip:443 with the certificate `cert`
/// ("api", "download", "untrusted" ...), answering as `config_path` says, logging to `log_path`.
inline std::unique_ptr<Background> StartFaultServer(const std::string& ip, const std::string& cert,
                                                    const std::string& config_path,
                                                    const std::string& log_path) {
  auto server = std::make_unique<Background>(std::vector<std::string>{
      "/usr/bin/python3", std::string(ORVEX_SOURCE_DIR) + "/tests/standins/fault_server.py", "--listen",
      ip + ":443", "--tls", Pki(cert + ".pem"), Pki(cert + ".key"), "--config", config_path, "--log",
      log_path});
  EXPECT_TRUE(WaitForListener(ip, 443)) << "fault server on " << ip;
  return server;
}

/// nginx serving `docroot` as the download site at 127.0.0.3:443 (HTTP/1.1 and HTTP/2).
inline std::unique_ptr<Background> StartDownloadSite(const std::string& docroot) {
  auto server = std::make_unique<Background>(std::vector<std::string>{
      "/bin/bash", std::string(ORVEX_SOURCE_DIR) + "/tests/standins/nginx/start-nginx", "/tmp/nginx-site",
      docroot, "127.0.0.3:443", Pki("download.pem"), Pki("download.key")});
  EXPECT_TRUE(WaitForListener("127.0.0.3", 443)) << "nginx";
  return server;
}

/// Inside the sandbox: makes the pinned-key test chains (tests/sandbox/make-pin-pki) next to the
/// sandbox's PKI, their roots trusted by the system bundle, and returns pins.json's text
/// ({"a-leaf": "sha256//...", ...}); the chains are Pki("pin-a.pem") and so on.
inline std::string MakePinPki() {
  const std::string dir = Pki("");
  EXPECT_EQ(Shell("'" + std::string(ORVEX_SOURCE_DIR) + "/tests/sandbox/make-pin-pki' '" + dir +
                  "' --trust /etc/ssl/certs/ca-certificates.crt"),
            0);
  return ReadWhole(dir + "/pins.json");
}

/// The test updater program built with the project.
inline std::string TestUpdaterPath() {
  return std::string(ORVEX_BINARY_DIR) + "/tests/updater/orvex-test-updater";
}

}  // namespace orvex::testing
