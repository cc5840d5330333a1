#include "libs/net/file_download.h"

#include <optional>
#include <string>
#include <string_view>

#include "environments/settings.h"
#include "environments/user_agent.h"
#include "libs/base/clock.h"
#include "libs/base/strings.h"
#include "libs/log/process_log.h"
#include "libs/net/http_transport.h"
#include "libs/net/throttle.h"

namespace orvex {
namespace {

constexpr int kAttempts = 4;

bool InSuccessWindow(long status) { return status >= 200 && status <= 299; }

struct ExpectedSize {
  int64_t size = 0;        // -1: a 2xx answer without a length; 0 also when no attempt got one
  bool announced = false;  // a 2xx answer gave a length
};

// The HEAD phase. Its failures are not reported; the GET phase decides.
Result<ExpectedSize> AnnouncedSize(HttpSession& session, const HttpRequest& head) {
  int throttled = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto answer = PerformWaitingOutThrottling(session, head, kDownloadTag, throttled);
    if (!answer) {
      const HttpFailure::Kind kind = answer.error().kind;
      if (kind == HttpFailure::Kind::kRejected || kind == HttpFailure::Kind::kPinned) {
        return Fail(answer.error().error);
      }
      continue;
    }
    if (!InSuccessWindow(answer->status)) continue;
    const auto length = answer->ContentLength();
    return ExpectedSize{length.value_or(-1), length.has_value()};
  }
  return ExpectedSize{};
}

// Receives the GET body into a private temporary file next to the destination, created when
// the first byte of a 2xx answer arrives; bodies of other answers are dropped. A body that
// passes the announced size (or, without one, the maximum) is cut off there: an endless
// answer cannot fill the disk.
class BodyToPendingFile {
 public:
  BodyToPendingFile(std::string destination, int64_t limit, std::string too_long)
      : destination_(std::move(destination)), limit_(limit), too_long_(std::move(too_long)) {}

  Status Receive(const HttpResponse& head, std::string_view chunk) {
    if (!InSuccessWindow(head.status)) return {};
    if (static_cast<int64_t>(chunk.size()) > limit_ - written_) return Fail(too_long_);
    if (!file_) {
      if (auto opened = Open(); !opened) return opened;
    }
    if (auto written = file_->Write(chunk); !written) return written;
    written_ += static_cast<int64_t>(chunk.size());
    return {};
  }

  Status Open() {
    auto file = PendingFile::Create(destination_);
    if (!file) return Fail(file.error());
    file_.emplace(std::move(*file));
    return {};
  }

  std::optional<PendingFile>& File() { return file_; }
  int64_t Written() const { return written_; }

 private:
  std::string destination_;
  int64_t limit_;
  std::string too_long_;
  std::optional<PendingFile> file_;
  int64_t written_ = 0;
};

Status Download(std::string_view destination, std::string_view url, const DownloadOptions& options) {
  // Code that root will run never travels in the clear, not even after a redirect.
  HttpSession session(
      HttpOptions{.user_agent = AgentUserAgent(), .https_only = true, .pinned_keys = options.pinned_keys});
  HttpRequest head;
  head.method = "HEAD";
  head.url = std::string(url);
  auto expected = AnnouncedSize(session, head);
  if (!expected) return Fail(expected.error());
  if (expected->size > options.max_size) {
    return Fail("download of " + std::string(url) + " refused: the announced size of " +
                std::to_string(expected->size) + " bytes is more than the limit of " +
                SizeInMiBOrBytes(options.max_size));
  }

  HttpRequest get;
  get.url = std::string(url);
  get.attempt_limit = kDownloadAttemptLimit;
  BodyToPendingFile body = expected->announced
                               ? BodyToPendingFile(std::string(destination), expected->size,
                                                   "download of " + std::string(url) +
                                                       " stopped: the answer is longer than the announced " +
                                                       std::to_string(expected->size) + " bytes")
                               : BodyToPendingFile(std::string(destination), options.max_size,
                                                   "download of " + std::string(url) +
                                                       " stopped: no size was announced and the answer is "
                                                       "longer than the limit of " +
                                                       SizeInMiBOrBytes(options.max_size));
  const BodySink sink = [&body](const HttpResponse& h, std::string_view chunk) {
    return body.Receive(h, chunk);
  };
  std::optional<Error> last_error;
  bool answered = false;
  int throttled = 0;
  for (int attempt = 0; attempt < kAttempts && !answered; ++attempt) {
    auto answer = PerformWaitingOutThrottling(session, get, kDownloadTag, throttled, sink);
    if (!answer) {
      const HttpFailure& failure = answer.error();
      // A request that cannot be made, a failing file and a body cut short after a 2xx answer
      // end the download; only a failed exchange without a usable answer is tried again.
      if (failure.kind != HttpFailure::Kind::kTransport || InSuccessWindow(failure.status)) {
        return Fail(failure.error);
      }
      last_error = failure.error;
    } else if (answer->status == 0) {
      last_error = Error("empty response during GET request to " + std::string(url));
    } else if (!InSuccessWindow(answer->status)) {
      last_error =
          Error("not-2xx response during GET request to " + std::string(url) + ": " + answer->StatusText());
    } else {
      answered = true;
    }
  }
  if (!answered) return Fail(*last_error);

  // An empty body never reached the sink: the file is still to be made.
  if (!body.File()) {
    if (auto opened = body.Open(); !opened) return opened;
  }
  if (body.Written() != expected->size) return Fail(std::string(kSizeMismatchText));
  if (options.verify) {
    if (auto verified = options.verify(body.File()->Descriptor(), body.Written()); !verified) return verified;
  }
  return body.File()->Commit(options.mode);
}

}  // namespace

std::vector<std::string> DownloadSitePins() { return PinList(settings::kDownloadPinnedKeys); }

Status DownloadFile(std::string_view destination, std::string_view url) {
  return DownloadFile(destination, url, DownloadOptions{});
}

Status DownloadFile(std::string_view destination, std::string_view url, const DownloadOptions& options) {
  const WallTime start = TheClock().Now();
  LogMessage("DownloadFile starting");
  Status result = Download(destination, url, options);
  TimeTrack(start, "DownloadFile");
  return result;
}

}  // namespace orvex
