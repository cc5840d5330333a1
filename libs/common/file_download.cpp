#include "libs/common/file_download.h"

#include <optional>
#include <string>

#include "environments/user_agent.h"
#include "libs/common/agent_log.h"
#include "libs/common/clock.h"
#include "libs/common/http_transport.h"

namespace orvex {
namespace {

constexpr int kAttempts = 4;

bool inSuccessWindow(long status) { return status >= 200 && status <= 299; }

// The HEAD phase: the size the server announces, -1 when it announces none, 0 when no attempt
// got a 2xx answer. Its failures are not reported; the GET phase decides.
Result<int64_t> announcedSize(HttpSession& session, const HttpRequest& head) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto answer = session.Perform(head);
    if (!answer) {
      if (answer.error().kind == HttpFailure::Kind::kRejected) return Fail(answer.error().error);
      continue;
    }
    if (inSuccessWindow(answer->status)) return answer->ContentLength().value_or(-1);
  }
  return 0;
}

// Receives the GET body into a private temporary file next to the destination, created when
// the first byte of a 2xx answer arrives; bodies of other answers are dropped.
class BodyToPendingFile {
 public:
  explicit BodyToPendingFile(std::string destination) : destination_(std::move(destination)) {}

  Status Receive(const HttpResponse& head, std::string_view chunk) {
    if (!inSuccessWindow(head.status)) return {};
    if (!file_) {
      if (auto opened = open(); !opened) return opened;
    }
    if (auto written = file_->Write(chunk); !written) return written;
    written_ += static_cast<int64_t>(chunk.size());
    return {};
  }

  Status open() {
    auto file = PendingFile::Create(destination_);
    if (!file) return Fail(file.error());
    file_.emplace(std::move(*file));
    return {};
  }

  std::optional<PendingFile>& file() { return file_; }
  int64_t written() const { return written_; }

 private:
  std::string destination_;
  std::optional<PendingFile> file_;
  int64_t written_ = 0;
};

Status download(std::string_view destination, std::string_view url, const DownloadOptions& options) {
  HttpSession session(HttpOptions{.user_agent = AgentUserAgent()});
  const HttpRequest head{.method = "HEAD", .url = std::string(url), .headers = {}, .body = std::nullopt};
  auto expected_size = announcedSize(session, head);
  if (!expected_size) return Fail(expected_size.error());

  const HttpRequest get{.method = "GET", .url = std::string(url), .headers = {}, .body = std::nullopt};
  BodyToPendingFile body{std::string(destination)};
  const BodySink sink = [&body](const HttpResponse& h, std::string_view chunk) {
    return body.Receive(h, chunk);
  };
  std::optional<Error> last_error;
  bool answered = false;
  for (int attempt = 0; attempt < kAttempts && !answered; ++attempt) {
    auto answer = session.Perform(get, sink);
    if (!answer) {
      const HttpFailure& failure = answer.error();
      // A request that cannot be made, a failing file and a body cut short after a 2xx answer
      // end the download; only a failed exchange without a usable answer is tried again.
      if (failure.kind != HttpFailure::Kind::kTransport || inSuccessWindow(failure.status)) {
        return Fail(failure.error);
      }
      last_error = failure.error;
    } else if (answer->status == 0) {
      last_error = Error("empty response during GET request to " + std::string(url));
    } else if (!inSuccessWindow(answer->status)) {
      last_error =
          Error("not-2xx response during GET request to " + std::string(url) + ": " + answer->StatusText());
    } else {
      answered = true;
    }
  }
  if (!answered) return Fail(*last_error);

  // An empty body never reached the sink: the file is still to be made.
  if (!body.file()) {
    if (auto opened = body.open(); !opened) return opened;
  }
  if (body.written() != *expected_size) return Fail(std::string(kSizeMismatchText));
  if (options.verify) {
    if (auto verified = options.verify(body.file()->descriptor(), body.written()); !verified) return verified;
  }
  return body.file()->Commit(options.mode);
}

}  // namespace

Status DownloadFile(std::string_view destination, std::string_view url) {
  return DownloadFile(destination, url, DownloadOptions{});
}

Status DownloadFile(std::string_view destination, std::string_view url, const DownloadOptions& options) {
  const WallTime start = TheClock().Now();
  LogMessage("DownloadFile starting");
  Status result = download(destination, url, options);
  TimeTrack(start, "DownloadFile");
  return result;
}

}  // namespace orvex
