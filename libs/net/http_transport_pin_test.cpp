// Pinned keys against stand-ins whose chains come from two CAs, both trusted by the sandbox's
// system bundle (tests/sandbox/make-pin-pki): api.orvexagent.example serves chain A (leaf,
// intermediate A, root A), other.orvexagent.example chain B.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "libs/net/http_transport.h"
#include "tests/standins/standin_process.h"

namespace orvex {
namespace {

using ::orvex::testing::SandboxPki;
using ::orvex::testing::StandinBackend;
using ::orvex::testing::WriteTempFile;

const std::string kApi = "https://api.orvexagent.example";
const std::string kOther = "https://other.orvexagent.example";

// The pins of the test chains, by name ("a-leaf", "b-root" ...).
struct Pins {
  nlohmann::json by_name = nlohmann::json::parse(orvex::testing::MakePinPki());
  std::string operator[](const std::string& name) const { return by_name.at(name).get<std::string>(); }
  std::vector<std::string> Of(std::initializer_list<const char*> names) const {
    std::vector<std::string> out;
    for (const char* name : names) out.push_back((*this)[name]);
    return out;
  }
};

// "CN=<subject>, <pin>" of each certificate of a chain ("a", "b" or "inspect"), "; " between.
std::string Presented(const Pins& pins, const std::string& chain) {
  const std::string leaf = "CN=api.orvexagent.example, " + pins[chain + "-leaf"];
  if (chain == "inspect") return leaf + "; CN=Corp Inspection CA, " + pins["inspect-root"];
  const std::string letter = chain == "a" ? "A" : "B";
  return leaf + "; CN=Pin Test Intermediate " + letter + ", " + pins[chain + "-intermediate"] +
         "; CN=Pin Test Root " + letter + ", " + pins[chain + "-root"];
}

HttpOptions Pinned(std::vector<std::string> pins) {
  HttpOptions options;
  options.pinned_keys = std::move(pins);
  return options;
}

HttpRequest Get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return request;
}

std::vector<std::string> RequestPaths(const StandinBackend& backend) {
  std::vector<std::string> out;
  for (const auto& request : backend.Requests()) out.push_back(request["path"].get<std::string>());
  return out;
}

StandinBackend ServerWithChain(const std::string& chain, const std::string& address,
                               const std::string& name) {
  const nlohmann::json hop = {{"status", 302}, {"location", kOther + "/landed"}};
  const nlohmann::json behaviour = {
      {"/hop", {hop, hop}},
      {"/landed", {{{"status", 200}, {"body", "landed"}}}},
  };
  return StandinBackend(
      {"--cert", SandboxPki(chain + ".pem"), "--key", SandboxPki(chain + ".key"), "--address", address,
       "--behaviour", WriteTempFile(name + "-behaviour.json", behaviour.dump())},
      name);
}

// Which chains a set of pins accepts: a pin of any certificate of the chain (the server's own,
// the intermediate, the root) will do; a verified chain without one is refused before the
// request is sent; two pins carry a rotation from one CA to the next; a redirect to another
// host is held to the same pins.
TEST(HttpTransportPins, AChainIsAcceptedOnlyWithAPinnedKey) {
  ORVEX_IN_SANDBOX();
  const Pins pins;
  StandinBackend api = ServerWithChain("pin-a", "127.0.0.2", "api");
  StandinBackend other = ServerWithChain("pin-b", "127.0.0.5", "other");
  const std::string refused_a =
      "certificate chain of api.orvexagent.example holds none of the pinned keys (presented: " +
      Presented(pins, "a") + ")";
  const std::string refused_b =
      "certificate chain of other.orvexagent.example holds none of the pinned keys (presented: " +
      Presented(pins, "b") + ")";
  const struct {
    const char* name;
    std::vector<std::string> pinned;
    std::string url;
    std::string matched;  // the pin the answer names; empty: refused with `refusal`
    std::string refusal;
  } cases[] = {
      {"the server's own key", pins.Of({"a-leaf"}), kApi + "/", pins["a-leaf"], ""},
      {"the intermediate's key", pins.Of({"a-intermediate"}), kApi + "/", pins["a-intermediate"], ""},
      {"the root's key", pins.Of({"a-root"}), kApi + "/", pins["a-root"], ""},
      {"another CA's keys only", pins.Of({"b-root", "b-intermediate", "b-leaf"}), kApi + "/", "",
       "Get \"" + kApi + "/\": " + refused_a},
      {"rotation, old chain", pins.Of({"a-root", "b-root"}), kApi + "/", pins["a-root"], ""},
      {"rotation, new chain", pins.Of({"a-root", "b-root"}), kOther + "/", pins["b-root"], ""},
      {"not pinned", {}, kApi + "/", std::string(kNotPinned), ""},
      {"a redirect to a host whose chain holds none", pins.Of({"a-root"}), kApi + "/hop", "",
       "Get \"" + kOther + "/landed\": " + refused_b},
      {"a redirect to a host whose chain holds one", pins.Of({"a-root", "b-intermediate"}), kApi + "/hop",
       pins["b-intermediate"], ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpSession session(Pinned(c.pinned));
    auto answer = session.Perform(Get(c.url));
    if (c.refusal.empty()) {
      ASSERT_TRUE(answer) << answer.error().error.Text();
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->pin, c.matched);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, HttpFailure::Kind::kPinned);
      EXPECT_EQ(answer.error().error.Text(), c.refusal);
      EXPECT_EQ(answer.error().status, 0);
    }
  }
  // The redirects reached /landed on other only where its chain held a pin.
  EXPECT_EQ(RequestPaths(other), (std::vector<std::string>{"/", "/landed"}));
  EXPECT_EQ(RequestPaths(api), (std::vector<std::string>{"/", "/", "/", "/", "/", "/hop", "/hop"}));
}

// An enrolment's POST to a backend whose chain holds no pinned key: the handshake ends before
// the request, so the OTP and the CSR never leave, and the error text holds no secret.
TEST(HttpTransportPins, NothingIsSentOnARefusedConnection) {
  ORVEX_IN_SANDBOX();
  const Pins pins;
  StandinBackend api = ServerWithChain("pin-a", "127.0.0.2", "api");
  HttpOptions options = Pinned(pins.Of({"b-root"}));
  options.close_connection = true;
  options.https_only = true;
  HttpSession session(options);
  HttpRequest post = Get(kApi + "/agent/agent/");
  post.method = "POST";
  post.headers = {{"Authorization", "OTP Pinned-Otp-77"}, {"Content-Type", "application/json"}};
  post.body = R"({"csr":"-----BEGIN CERTIFICATE REQUEST-----"})";
  post.secret = "Pinned-Otp-77";
  auto answer = session.Perform(post);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpFailure::Kind::kPinned);
  EXPECT_EQ(answer.error().error.Text(),
            "Post \"" + kApi +
                "/agent/agent/\": certificate chain of api.orvexagent.example holds none of the pinned keys "
                "(presented: " +
                Presented(pins, "a") + ")");
  EXPECT_EQ(api.Requests().size(), 0u);
}

// tests/standins/https_proxy.py in HTTPS_PROXY, stopped (and the variable unset) when dropped:
// a TLS-inspecting proxy, or an https proxy (other.orvexagent.example) whose own certificate is
// of the sandbox's test CA.
class Proxy {
 public:
  explicit Proxy(bool inspecting) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(ORVEX_SOURCE_DIR) + "/tests/standins/https_proxy.py",
                                     "--listen",
                                     inspecting ? "127.0.0.2:3129" : "127.0.0.5:3128",
                                     "--log",
                                     log_};
    if (inspecting) {
      argv.insert(argv.end(), {"--intercept", SandboxPki("inspect.pem"), SandboxPki("inspect.key")});
    } else {
      argv.insert(argv.end(), {"--tls", SandboxPki("wrong-host.pem"), SandboxPki("wrong-host.key")});
    }
    ::unlink(log_.c_str());
    process_ = std::make_unique<orvex::testing::Background>(argv);
    EXPECT_TRUE(
        orvex::testing::WaitForListener(inspecting ? "127.0.0.2" : "127.0.0.5", inspecting ? 3129 : 3128));
    ::setenv("HTTPS_PROXY", inspecting ? "http://127.0.0.2:3129" : "https://other.orvexagent.example:3128",
             1);
  }
  ~Proxy() { ::unsetenv("HTTPS_PROXY"); }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // "METHOD path" of each line of its log: CONNECT host:port, INTERCEPTED <request line>, REFUSED.
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      const auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (record.is_discarded()) continue;  // a line still being written
      out.push_back(record["method"].get<std::string>() + " " + record["path"].get<std::string>());
    }
    return out;
  }
  // The proxy notes a refused handshake after the client has already gone: its log, once it
  // holds `lines` records (or after 20 s on a machine that stalls).
  std::vector<std::string> LogOnceItHas(size_t lines) const {
    for (int i = 0; i < 1000 && Log().size() < lines; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Log();
  }

 private:
  std::string log_ = "/tmp/pin-proxy.jsonl";
  std::unique_ptr<orvex::testing::Background> process_;
};

// A TLS-inspecting proxy whose CA the machine trusts passes verification, and so is accepted
// without pins; with them its chain is refused and it reads nothing. An https proxy's own
// certificate is not held to the backend's pins: the chain behind it is.
TEST(HttpTransportPins, AnInspectingProxyIsRefusedAndAPlainOneIsNot) {
  ORVEX_IN_SANDBOX();
  const Pins pins;
  StandinBackend api = ServerWithChain("pin-a", "127.0.0.2", "api");
  const std::string connect = "CONNECT api.orvexagent.example:443";
  {
    Proxy proxy(/*inspecting=*/true);
    HttpSession open_session;
    auto open = open_session.Perform(Get(kApi + "/"));
    ASSERT_TRUE(open) << open.error().error.Text();
    EXPECT_EQ(open->status, 200);
    EXPECT_EQ(open->pin, kNotPinned);

    HttpSession pinned_session(Pinned(pins.Of({"a-root", "b-root"})));
    auto pinned = pinned_session.Perform(Get(kApi + "/"));
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().kind, HttpFailure::Kind::kPinned);
    EXPECT_EQ(pinned.error().error.Text(),
              "Get \"" + kApi +
                  "/\": certificate chain of api.orvexagent.example holds none of the pinned keys "
                  "(presented: " +
                  Presented(pins, "inspect") + ")");
    EXPECT_EQ(proxy.LogOnceItHas(4), (std::vector<std::string>{connect, "INTERCEPTED GET / HTTP/1.1", connect,
                                                               "REFUSED api.orvexagent.example:443"}));
  }
  Proxy proxy(/*inspecting=*/false);
  HttpSession session(Pinned(pins.Of({"a-intermediate"})));
  auto answer = session.Perform(Get(kApi + "/"));
  ASSERT_TRUE(answer) << answer.error().error.Text();
  EXPECT_EQ(answer->pin, pins["a-intermediate"]);
  EXPECT_EQ(proxy.Log(), std::vector<std::string>{connect});
}

}  // namespace
}  // namespace orvex
