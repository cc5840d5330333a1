// The backend profile against the stand-in backend over real TLS, inside the test sandbox.
#include "libs/backend/backend_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "environments/user_agent.h"
#include "libs/base/fake_clock.h"
#include "libs/net/fake_throttle.h"
#include "tests/standins/standin_process.h"

namespace orvex {
namespace {

using ::orvex::testing::StandinBackend;
using ::orvex::testing::WriteTempFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Runs requests through a client against a scripted local server and compares what both ends saw.
// A test scripts the server's answers, sends, and then checks the result together with the
// requests the server logged, the lines captured from standard error and the waits the fake clock
// collected. Server and fake clock have to be in place before the request is sent: the script
// decides the answers, and the clock turns waits of 15 s and more into recorded values. Where
// several cases share a test, scoped objects inside the loop keep the records of one case out of
// the next. Only the test of the wait formula needs no server.
const std::string kApi = "https://api.orvexagent.example";

// Target for decoded answers. Each field is listed with its JSON key first and its XML element
// name second, so one record serves both media types.
struct Answer {
  std::string certificate, chain;
  // The returned record points into this object's strings, so the object must stay alive, and stay
  // where it is, until the request has been sent and the fields have been read.
  RecordRef Ref() {
    return {"AgentCertificate",
            {{"certificate", "Certificate", &certificate}, {"full_ca_chain", "FullChainCA", &chain}}};
  }
};

// Splits at line feeds. A final line feed adds no empty entry ("a\nb\n" gives two lines) and empty
// text gives none, so the size of the result is the number of lines logged.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Covers the request as it goes over the wire: one POST with a record body and one GET with a path
// parameter, both read back from the server's log.
TEST(BackendClient, SendsTheProfileHeadersBodyAndEscapedPath) {
  ORVEX_IN_SANDBOX();
  // Only the POST path is scripted, as "path=status". The GET below asks for a path outside the
  // script and expects 404.
  StandinBackend backend({"--script", "/agent/agent/=201"});
  // The values hold characters that the JSON encoder has to escape: angle brackets and a line
  // feed.
  std::string id = "m<1>", csr = "A\nB";
  const RecordRef body{"AgentSubmission", {{"machine_id", "MachineID", &id}, {"csr", "CSR", &csr}}};
  auto client = ConfigureClientBase();
  auto posted = client.NewRequest()
                    .SetRecordBody(body)
                    .SetHeader("Authorization", "OTP s")
                    .Send("POST", kApi + "/agent/agent/");
  ASSERT_TRUE(posted) << posted.error().Text();
  EXPECT_EQ(posted->status, 201);
  // A request keeps a reference to its client. The unnamed client lives until the end of the full
  // expression, so the chain up to Send has to stay one statement; a request stored from it would
  // be left with a dangling reference.
  auto got = ConfigureClientBase()
                 .NewRequest()
                 .SetPathParams({{"machineID", "x/y z"}})
                 .Send("GET", kApi + "/agent/agent/{machineID}/certs/latest/");
  ASSERT_TRUE(got) << got.error().Text();
  // The result is a response although the status is 404, because a status of any kind counts as an
  // answer.
  EXPECT_EQ(got->status, 404);

  const auto requests = backend.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& post = requests[0];
  EXPECT_EQ(post["body"], R"({"machine_id":"m\u003c1\u003e","csr":"A\nB"})");
  // ElementsAre with one value also proves that the header was sent exactly once, which a plain
  // lookup of the value would not.
  EXPECT_THAT(StandinBackend::HeaderValues(post, "User-Agent"), ElementsAre(AgentUserAgent()));
  EXPECT_THAT(StandinBackend::HeaderValues(post, "Connection"), ElementsAre("close"));
  EXPECT_THAT(StandinBackend::HeaderValues(post, "Content-Type"), ElementsAre("application/json"));
  EXPECT_THAT(StandinBackend::HeaderValues(post, "Authorization"), ElementsAre("OTP s"));
  EXPECT_THAT(StandinBackend::HeaderValues(post, "Accept-Encoding"), ElementsAre("gzip"));
  // HTTP libraries often add headers such as Accept and Expect by themselves; the profile must
  // keep them off the wire.
  for (const char* absent : {"Accept", "Expect", "Cookie"}) {
    EXPECT_THAT(StandinBackend::HeaderValues(post, absent), IsEmpty()) << absent;
  }
  const auto& get = requests[1];
  // The slash becomes %2F and the space %20, so "x/y z" stays a single segment and cannot add a
  // level to the path.
  EXPECT_EQ(get["path"], "/agent/agent/x%2Fy%20z/certs/latest/");
  EXPECT_EQ(get["body"], "");
  // Without a record body there is no Content-Type either: that default comes with the body, not
  // with the client.
  for (const char* absent : {"Accept", "Content-Type", "Authorization"}) {
    EXPECT_THAT(StandinBackend::HeaderValues(get, absent), IsEmpty()) << absent;
  }
}

// Transport failures are retried with growing waits; answers and decoding failures are not.
TEST(BackendClient, RetriesTransportFailuresOnlyWithTheWaitsOfTheClock) {
  ORVEX_IN_SANDBOX();
  // In "dropped three times" the script holds a fourth step, 204, that must never be reached: a
  // fourth attempt would succeed and turn the expected error into an answer.
  const struct {
    std::string name;
    std::vector<std::string> script;  // empty: no server at all
    long status;                      // 0: an error is expected
    std::string error;                // part of the error text
    // Counts the attempt that is answered as well as those that fail.
    int attempts;
  } cases[] = {
      {"500 is an answer", {"500"}, 500, "", 1},
      {"dropped then answered", {"close", "204"}, 204, "", 2},
      {"dropped three times", {"close", "close", "close", "204"}, 0, "Empty reply from server", 3},
      {"refused three times", {}, 0, "dial tcp 127.0.0.2:443: connect: connection refused", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<StandinBackend> backend;
    std::string script = "/p=";
    // The steps are joined with commas, for example "/p=close,204,", and are served in that order,
    // one for each request.
    for (const auto& s : c.script) script += s + ",";
    // The server is optional so that the case with an empty script finds nothing listening and
    // gets a refused connection.
    if (!c.script.empty()) backend.emplace(std::vector<std::string>{"--script", script});
    ScopedFakeClock clock;
    ::testing::internal::CaptureStderr();
    auto answer = ConfigureClientBase().NewRequest().Send("GET", kApi + "/p");
    // The capture is ended before the first ASSERT. GoogleTest allows only one capture of standard
    // error at a time, so returning early with it still open would break the next test that starts
    // one.
    const auto lines = Lines(::testing::internal::GetCapturedStderr());
    if (c.status != 0) {
      ASSERT_TRUE(answer) << answer.error().Text();
      EXPECT_EQ(answer->status, c.status);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_THAT(answer.error().Text(), HasSubstr(c.error));
      EXPECT_THAT(answer.error().Text(), ::testing::StartsWith("Get \"https://api.orvexagent.example/p\": "));
    }
    // The attempt that brings an answer is not a failure: two attempts ending in 204 give one
    // failure, while three attempts ending in an error give three.
    const int failures = c.status != 0 ? c.attempts - 1 : c.attempts;
    // This has to be an ASSERT, since the loop below indexes the lines by failure number.
    ASSERT_EQ(lines.size(), static_cast<size_t>(failures));
    for (int i = 0; i < failures; ++i) {
      EXPECT_THAT(
          lines[i],
          ::testing::MatchesRegex(
              R"(^20[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} ERROR BACKEND-CLIENT Get "https://api\.orvexagent\.example/p": .*, Attempt )" +
              std::to_string(i + 1) + "$"));
    }
    const auto sleeps = clock->Sleeps();
    // There are as many waits as failures, so the third failure is waited out too, although no
    // attempt follows it.
    ASSERT_EQ(sleeps.size(), static_cast<size_t>(failures));
    // The bounds are inclusive. The random fraction stays below 1, so the upper ends of 30 s and
    // 60 s are never reached, hence the nanosecond taken off. The first wait has no spread because
    // the base wait is its floor.
    const std::pair<Duration, Duration> ranges[] = {{15s, 15s}, {15s, 30s - 1ns}, {30s, 60s - 1ns}};
    for (size_t i = 0; i < sleeps.size(); ++i) {
      EXPECT_GE(sleeps[i], ranges[i].first) << i;
      EXPECT_LE(sleeps[i], ranges[i].second) << i;
    }
  }
}

// A backend whose chain holds none of the pinned keys (chain A of tests/sandbox/make-pin-pki
// against CA B's root) is refused at the first attempt, without a wait or a retry, and the
// enrolment's OTP and body never reach it; with CA A's root pinned the same request goes through.
TEST(BackendClient, AChainWithoutAPinnedKeyIsAFinalRefusal) {
  ORVEX_IN_SANDBOX();
  const auto pins = nlohmann::json::parse(orvex::testing::MakePinPki());
  // The server presents chain A for the whole test; only the client's pins change between the two
  // requests.
  StandinBackend backend({"--cert", orvex::testing::SandboxPki("pin-a.pem"), "--key",
                          orvex::testing::SandboxPki("pin-a.key"), "--script", "/agent/agent/=201"});
  std::string csr = "-----BEGIN CERTIFICATE REQUEST-----";
  const RecordRef body{"AgentSubmission", {{"csr", "CSR", &csr}}};
  ScopedFakeClock clock;
  ::testing::internal::CaptureStderr();
  // Pins are fixed when a client is built, so the accepted case further down needs a client of its
  // own.
  BackendClient client({pins["b-root"].get<std::string>()});
  auto refused = client.NewRequest()
                     .SetHeader("Authorization", "OTP Pinned-Otp-5")
                     .SetRecordBody(body)
                     .Send("POST", kApi + "/agent/agent/");
  const auto lines = Lines(::testing::internal::GetCapturedStderr());
  ASSERT_FALSE(refused);
  const std::string text = refused.error().Text();
  EXPECT_THAT(text, ::testing::StartsWith(
                        "Post \"https://api.orvexagent.example/agent/agent/\": certificate chain of "
                        "api.orvexagent.example holds none of the pinned keys (presented: "));
  // The chain listed in the error ends with the root, and its key is printed in the same form the
  // constructor takes as a pin.
  EXPECT_THAT(text, HasSubstr("; CN=Pin Test Root A, " + pins["a-root"].get<std::string>() + ")"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Pinned-Otp-5")));
  // The refusal is logged like any failed attempt, but once only.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" ERROR BACKEND-CLIENT " + text + ", Attempt 1"));
  // Ordinary transport failures are waited out even after the last attempt; a final refusal has no
  // wait at all.
  EXPECT_THAT(clock->Sleeps(), IsEmpty());
  EXPECT_THAT(backend.Requests(), IsEmpty());

  // Same server, same path, other pin. That this request succeeds shows that the refusal above
  // came from the pin and not from the ordinary certificate check.
  BackendClient pinned_to_a({pins["a-root"].get<std::string>()});
  auto accepted = pinned_to_a.NewRequest().SetRecordBody(body).Send("POST", kApi + "/agent/agent/");
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(accepted->status, 201);
}

// A throttled answer is waited out (Retry-After plus half the spread here) and asked again
// without using up one of the three transport attempts; once the run's bound is spent it is
// the answer, for the caller to judge like any other.
TEST(BackendClient, ThrottledAnswersAreWaitedOutWithoutUsingAttempts) {
  ORVEX_IN_SANDBOX();
  // Three kinds of throttled answer: a short Retry-After, none at all, and one long enough that a
  // second wait of that length no longer fits the bound.
  const nlohmann::json slow = {{"status", 429}, {"headers", {{"Retry-After", "2"}}}};
  const nlohmann::json busy = {{"status", 503}, {"body", "busy"}};
  const nlohmann::json far = {{"status", 429}, {"headers", {{"Retry-After", "600"}}}, {"body", "later"}};
  // The pattern of a line's start: ten characters of date, then fifteen of time with microseconds.
  // MatchesRegex has to match the whole line, so each expected line continues this text up to its
  // end.
  const std::string head =
      R"(^[0-9/]{10} [0-9:.]{15} ERROR BACKEND-CLIENT Get "https://api\.orvexagent\.example/p": )";
  const std::string attempt = head + ".*, Attempt ";
  const struct {
    std::string name;
    nlohmann::json steps;
    long status;  // 0: the transport error after three attempts
    std::string body;
    std::vector<std::string> lines;  // regular expressions
    // Least and greatest wait, both inclusive; equal values demand an exact wait.
    std::vector<std::pair<Duration, Duration>> waits;
    // Counts throttled requests too. In the mixed case the steps run close, 429, close, 503,
    // close: three transport failures with two throttled answers between them, so five requests,
    // and the final 200 is never asked for. The wait after the second close is again 15 s to 30 s,
    // so a throttled answer does not move the transport waits on.
    size_t requests;
  } cases[] = {
      {"429 then 200",
       {slow, {{"status", 200}}},
       200,
       "",
       {head + R"(429 Too Many Requests, retrying in 2\.05s \(Retry-After\)$)"},
       {{2050ms, 2050ms}},
       2},
      {"throttled between transport failures",
       {"close", slow, "close", busy, "close", {{"status", 200}}},
       0,
       "",
       {attempt + "1$", head + R"(429 Too Many Requests, retrying in 2\.05s \(Retry-After\)$)",
        attempt + "2$", head + R"(503 Service Unavailable, retrying in 15s \(no Retry-After\)$)",
        attempt + "3$"},
       {{15s, 15s}, {2050ms, 2050ms}, {15s, 30s}, {15s, 15s}, {30s, 60s}},
       5},
      {"the bound spent, the answer stands",
       {far, far},
       429,
       "later",
       {head + R"(429 Too Many Requests, retrying in 10m0s \(Retry-After\)$)"},
       {{600s, 600s}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinBackend backend(
        {"--behaviour", WriteTempFile("throttled.json", nlohmann::json{{"/p", c.steps}}.dump())});
    ScopedFakeClock clock;
    // The bound on throttled answers belongs to the run and not to a client, so each case gets a
    // fresh one; otherwise the waits of one case would count against the next.
    ScopedThrottleBudget throttle_budget;
    ::testing::internal::CaptureStderr();
    auto answer = ConfigureClientBase().NewRequest().Send("GET", kApi + "/p");
    const auto lines = Lines(::testing::internal::GetCapturedStderr());
    if (c.status != 0) {
      ASSERT_TRUE(answer) << answer.error().Text();
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, c.body);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_THAT(answer.error().Text(), HasSubstr("Empty reply from server"));
    }
    // When the bound is spent, the second 429 is returned without a line or a wait of its own, so
    // that case has one line for two requests.
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], ::testing::MatchesRegex(c.lines[i])) << i;
    const auto sleeps = clock->Sleeps();
    ASSERT_EQ(sleeps.size(), c.waits.size());
    for (size_t i = 0; i < sleeps.size(); ++i) {
      EXPECT_GE(sleeps[i], c.waits[i].first) << i;
      EXPECT_LE(sleeps[i], c.waits[i].second) << i;
    }
    EXPECT_EQ(backend.Requests().size(), c.requests);
  }
}

// Checks the formula alone, with chosen fractions in place of random ones, so the results are
// exact.
TEST(BackendClient, RetryWaitsSpanTheirRanges) {
  const auto client = ConfigureClientBase();
  // Failure 1 gives 7.5 s plus at most 7.5 s, always raised to the 15 s floor. Failure 2 doubles
  // the base to 30 s: half is 15 s, and the fraction 0.5 adds 7.5 s, making 22.5 s. Failure 3
  // reaches 60 s, so 30 s plus 15 s is 45 s. Failure 4 would double to 120 s but is capped at 60
  // s, which gives 30 s again.
  const struct {
    int failure;
    double fraction;
    Duration wait;
  } cases[] = {{1, 0.0, 15s}, {1, 0.999, 15s}, {2, 0.0, 15s}, {2, 0.5, 22500ms},
               {3, 0.0, 30s}, {3, 0.5, 45s},   {4, 0.0, 30s}};
  for (const auto& c : cases)
    EXPECT_EQ(RetryWait(client, c.failure, c.fraction), c.wait) << c.failure << " " << c.fraction;
}

// Which answers fill the result record, and which fail at once.
TEST(BackendClient, DecodesOnlySuccessAnswersWithAJsonMediaType) {
  ORVEX_IN_SANDBOX();
  // The JSON rows that succeed or are ignored share this body, so only the status, the media type
  // or the compression decides whether the record is filled.
  const std::string json = R"({"certificate":"C","full_ca_chain":"K"})";
  const struct {
    nlohmann::json step;
    // An empty certificate with an empty error means that the answer is returned but the record is
    // left untouched. 299 and 300 mark the upper edge of success. A 204 is skipped even with a
    // JSON type, whereas an empty body under 200 is a decoding error.
    std::string certificate, error;
  } cases[] = {
      {{{"status", 200}, {"content_type", "application/json; charset=utf-8"}, {"body", json}}, "C", ""},
      {{{"status", 299}, {"content_type", "application/problem+json"}, {"body", json}}, "C", ""},
      {{{"status", 200}, {"content_type", "application/json"}, {"body", json}, {"gzip", true}}, "C", ""},
      {{{"status", 200}, {"content_type", "text/plain"}, {"body", json}}, "", ""},
      {{{"status", 200}, {"content_type", ""}, {"body", json}}, "", ""},
      {{{"status", 204}, {"content_type", "application/json"}}, "", ""},
      {{{"status", 300}, {"content_type", "application/json"}, {"body", json}}, "", ""},
      {{{"status", 404}, {"content_type", "application/json"}, {"body", json}}, "", ""},
      {{{"status", 200},
        {"content_type", "application/xml"},
        {"body", "<a><Certificate>X</Certificate></a>"}},
       "X",
       ""},
      {{{"status", 200}, {"content_type", "application/json"}, {"body", ""}},
       "",
       "unexpected end of JSON input"},
      {{{"status", 200}, {"content_type", "application/json"}, {"body", "<html>"}},
       "",
       "invalid character '<'"},
      {{{"status", 201}, {"content_type", "application/json"}, {"body", R"({"certificate":1})"}},
       "",
       "cannot unmarshal number"},
  };
  // All steps sit on one path and are served in order, so the loop must send exactly one request
  // for each case. A retry would consume the next case's step and shift every later result; the
  // request count at the end guards against that.
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& c : cases) steps.push_back(c.step);
  StandinBackend backend(
      {"--behaviour", WriteTempFile("decoding.json", nlohmann::json{{"/d", steps}}.dump())});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.dump());
    ScopedFakeClock clock;
    // Declared before the request and new for each case, so a value found in it can only come from
    // this answer.
    Answer answer;
    ::testing::internal::CaptureStderr();
    auto response = ConfigureClientBase().NewRequest().SetResult(answer.Ref()).Send("GET", kApi + "/d");
    const auto lines = Lines(::testing::internal::GetCapturedStderr());
    EXPECT_THAT(clock->Sleeps(), IsEmpty());
    if (c.error.empty()) {
      ASSERT_TRUE(response) << response.error().Text();
      EXPECT_EQ(response->status, c.step["status"]);
      EXPECT_EQ(answer.certificate, c.certificate);
      EXPECT_THAT(lines, IsEmpty());
    } else {
      ASSERT_FALSE(response);
      EXPECT_THAT(response.error().Text(), HasSubstr(c.error));
      // An answer that fails to decode still leaves one failed-attempt line, but there is no
      // second attempt.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], ::testing::EndsWith(", Attempt 1"));
    }
  }
  EXPECT_EQ(backend.Requests().size(), std::size(cases));
}

// A server certificate that does not verify is a transport failure like any other.
TEST(BackendClient, UnverifiedServersAreRetriedThenAnError) {
  ORVEX_IN_SANDBOX();
  for (const std::string name : {"wrong-host", "untrusted"}) {
    SCOPED_TRACE(name);
    StandinBackend backend({}, name);
    ScopedFakeClock clock;
    ::testing::internal::CaptureStderr();
    auto response = ConfigureClientBase().NewRequest().Send("GET", kApi + "/");
    // Unlike a pin mismatch, a failed certificate check uses all three attempts, each with its
    // line and its wait.
    EXPECT_EQ(Lines(::testing::internal::GetCapturedStderr()).size(), 3u);
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().Text(), ::testing::AnyOf(HasSubstr("certificate"), HasSubstr("SSL")));
    EXPECT_EQ(clock->Sleeps().size(), 3u);
    // The handshake fails before any request is written, so the server's log stays empty in spite
    // of three connections.
    EXPECT_THAT(backend.Requests(), IsEmpty());
  }
}

// What the backend answers is trusted (a certificate, a CA chain): no request of the profile,
// with a credential or without, goes to plain http, nor follows a redirect there.
TEST(BackendClient, EveryRequestStaysOnHttps) {
  ORVEX_IN_SANDBOX();
  const nlohmann::json behaviour = {
      {"/certs", {{{"status", 302}, {"location", "http://api.orvexagent.example:8080/certs"}}}},
  };
  StandinBackend api({"--behaviour", WriteTempFile("https-only.json", behaviour.dump())});
  // A plain server really listens at the redirect's target. Were the redirect followed, the
  // request would show up in its log instead of failing on a closed port, which gives the empty
  // log below its meaning.
  StandinBackend plain({"--plain", "--port", "8080"}, "plain");
  ScopedFakeClock clock;
  // The first case reaches http through a redirect, the second asks for it directly; the error
  // texts differ, but both are refused by the same https rule.
  const struct {
    const char* name;
    std::string url;
    std::string error;
  } cases[] = {
      {"redirect to http", kApi + "/certs",
       "Get \"https://api.orvexagent.example/certs\": redirect to "
       "\"http://api.orvexagent.example:8080/certs\" "
       "refused: only https is allowed"},
      {"http URL", "http://api.orvexagent.example:8080/certs",
       "Get \"http://api.orvexagent.example:8080/certs\": only https is allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    auto response = ConfigureClientBase().NewRequest().Send("GET", c.url);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Text(), c.error);
  }
  EXPECT_THAT(plain.Requests(), IsEmpty());
  // Both refusals are final: neither is treated as a transport failure to be waited out.
  EXPECT_THAT(clock->Sleeps(), IsEmpty());
}

// A redirect's URL that carries the credential is quoted without it, on standard error too.
TEST(BackendClient, TheCredentialInARedirectsUrlIsRedacted) {
  ORVEX_IN_SANDBOX();
  // The target carries the credential twice: in the path with each "e" written as %65, and
  // unescaped in the query. Redaction has to find both spellings.
  const nlohmann::json behaviour = {
      {"/enrol",
       {{{"status", 307}, {"location", "http://api.orvexagent.example:8080/e/s%65cr%65t?otp=secret"}}}},
  };
  StandinBackend api({"--behaviour", WriteTempFile("otp-redirect.json", behaviour.dump())});
  ScopedFakeClock clock;
  ::testing::internal::CaptureStderr();
  auto response = ConfigureClientBase()
                      .NewRequest()
                      .SetHeader("Authorization", "OTP secret")
                      .Send("POST", kApi + "/enrol");
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(response);
  // Only "secret" counts as the credential, without the scheme word "OTP" before it; the rest of
  // the URL stays readable.
  EXPECT_EQ(
      response.error().Text(),
      "Post \"https://api.orvexagent.example/enrol\": redirect to "
      "\"http://api.orvexagent.example:8080/e/[redacted]?otp=[redacted]\" refused: only https is allowed");
  EXPECT_THAT(stderr_text, HasSubstr("[redacted]?otp=[redacted]"));
  // Looks for the tail of the escaped spelling, which would remain if only part of it were
  // replaced.
  EXPECT_THAT(stderr_text, ::testing::Not(HasSubstr("cr%65t")));
}

// The OTP goes to the API's host over TLS only; cookies last for one client.
TEST(BackendClient, RedirectsKeepCredentialsAtHomeAndCookiesWithinTheClient) {
  ORVEX_IN_SANDBOX();
  // One redirect each to plain http, to another host over TLS, and to the same host; the last also
  // sets a cookie.
  const nlohmann::json behaviour = {
      {"/to-http", {{{"status", 302}, {"location", "http://api.orvexagent.example:8080/landed"}}}},
      {"/to-other", {{{"status", 307}, {"location", "https://other.orvexagent.example/landed"}}}},
      {"/same-host",
       {{{"status", 302}, {"location", "/landed"}, {"headers", {{"Set-Cookie", "session=s1; Path=/"}}}}}},
  };
  StandinBackend api({"--behaviour", WriteTempFile("redirects.json", behaviour.dump())});
  StandinBackend plain({"--plain", "--port", "8080"}, "plain");
  // The redirect to the other host is meant to succeed, so this server needs a certificate that
  // verifies for that name.
  StandinBackend other({"--address", "127.0.0.5", "--cert", orvex::testing::SandboxPki("wrong-host.pem"),
                        "--key", orvex::testing::SandboxPki("wrong-host.key")},
                       "other");
  ScopedFakeClock clock;
  ::testing::internal::CaptureStderr();
  // The four requests share one client on purpose: the cookie set during the third must still be
  // there for the fourth.
  auto client = ConfigureClientBase();
  auto to_http = client.NewRequest().SetHeader("Authorization", "OTP secret").Send("POST", kApi + "/to-http");
  auto to_other =
      client.NewRequest().SetHeader("Authorization", "OTP secret").Send("GET", kApi + "/to-other");
  auto same = client.NewRequest().SetHeader("Authorization", "OTP secret").Send("GET", kApi + "/same-host");
  auto again = client.NewRequest().Send("GET", kApi + "/again");
  // A second client asks the same server, so a cookie seen here would have leaked from the first
  // client.
  auto fresh = ConfigureClientBase().NewRequest().Send("GET", kApi + "/fresh");
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(to_http);
  EXPECT_THAT(to_http.error().Text(), HasSubstr("redirect"));
  EXPECT_THAT(plain.Requests(), IsEmpty());
  ASSERT_TRUE(to_other) << to_other.error().Text();
  ASSERT_EQ(other.Requests().size(), 1u);
  // The redirect is followed, but the Authorization header is dropped when the host changes.
  EXPECT_THAT(StandinBackend::HeaderValues(other.Requests()[0], "Authorization"), IsEmpty());
  ASSERT_TRUE(same && again && fresh);
  // Indexed by path for the checks below; this works because each path reaches this server once.
  // The other host's "/landed" is in that server's own log.
  std::map<std::string, nlohmann::json> by_path;
  for (const auto& r : api.Requests()) by_path[r["path"]] = r;
  // On the same host the credential survives the redirect, and the cookie set by the redirect
  // answer is already sent with the request that follows it.
  EXPECT_THAT(StandinBackend::HeaderValues(by_path["/landed"], "Authorization"), ElementsAre("OTP secret"));
  EXPECT_THAT(StandinBackend::HeaderValues(by_path["/landed"], "Cookie"), ElementsAre("session=s1"));
  EXPECT_THAT(StandinBackend::HeaderValues(by_path["/again"], "Cookie"), ElementsAre("session=s1"));
  EXPECT_THAT(StandinBackend::HeaderValues(by_path["/fresh"], "Cookie"), IsEmpty());
  EXPECT_THAT(stderr_text, ::testing::Not(HasSubstr("secret")));
}

// Backend answers are bounded: a body past 1 MiB once decoded ends the request at once, with
// its failed-attempt line and without retry.
TEST(BackendClient, OversizedAnswersFailAtOnce) {
  ORVEX_IN_SANDBOX();
  // The limit is inclusive: a body of exactly that size passes, one byte more fails. The 403 cases
  // show that it holds for error answers too. The third body is 64 times the limit but sent
  // compressed, so the size that counts is the one after decompression.
  const nlohmann::json behaviour = {
      {"/fits", {{{"status", 403}, {"body_size", kMaxBodyInMemory}}}},
      {"/big", {{{"status", 403}, {"body_size", kMaxBodyInMemory + 1}}}},
      {"/bomb", {{{"status", 200}, {"body_size", 64 * kMaxBodyInMemory}, {"gzip", true}}}},
  };
  StandinBackend backend({"--behaviour", WriteTempFile("bounded.json", behaviour.dump())});
  ScopedFakeClock clock;
  ::testing::internal::CaptureStderr();
  auto fits = ConfigureClientBase().NewRequest().Send("GET", kApi + "/fits");
  auto big = ConfigureClientBase().NewRequest().Send("GET", kApi + "/big");
  auto bomb = ConfigureClientBase().NewRequest().Send("GET", kApi + "/bomb");
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->body.size(), kMaxBodyInMemory);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "Get \"" + kApi + "/big\": answer larger than 1 MiB, not read further");
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().Text(), "Get \"" + kApi + "/bomb\": answer larger than 1 MiB, not read further");
  // One line each for the two refused answers; the one that fits writes none.
  EXPECT_EQ(Lines(stderr_text).size(), 2u);
  EXPECT_THAT(clock->Sleeps(), IsEmpty());
  // One request for each call, so neither refusal was retried.
  EXPECT_EQ(backend.Requests().size(), 3u);
}

}  // namespace
}  // namespace orvex
