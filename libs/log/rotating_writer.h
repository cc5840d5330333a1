// A log file that rotates by size: when a record would make the file larger than the
// maximum, the file is renamed to a backup (<name>-<UTC time to the ms>.<ext>) and a new
// one is started; backups are thinned out and compressed by a background clean-up
// (log_cleanup.h). The file is opened at the first write, not before.
// Write() is safe from any thread: all file operations run under the writer's own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "libs/base/clock.h"
#include "libs/log/log_cleanup.h"
#include "libs/log/logger.h"

namespace orvex {

struct RotatingWriterOptions {
  std::string path;       // the log file
  int64_t max_size = 0;   // bytes
  int max_backups = 0;    // 0: keep every backup
  Duration max_age{0};    // 0: no age limit
  bool compress = false;  // gzip backups
};

class RotatingWriter final : public Writer {
 public:
  explicit RotatingWriter(RotatingWriterOptions options);
  ~RotatingWriter() override;

  /// Appends one record; refuses one longer than the maximum size
  /// ("write length %d exceeds maximum file size %d"). On a partial write the bytes that
  /// reached the file are counted and the write's error is returned.
  Result<size_t> Write(std::string_view bytes) override;

  /// Blocks until the clean-up has nothing waiting or running (for tests).
  void WaitForCleanup();

 private:
  Status OpenExistingOrNew(size_t write_length);
  Status OpenNew();
  Status Rotate();
  void TriggerCleanup();

  const RotatingWriterOptions options_;
  const std::string directory_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  LogCleanup cleanup_;
};

}  // namespace orvex

namespace orvex {

/// The output of each of the program's loggers: a new rotating log file with `options`,
/// then standard output (which gets every record, also one the file refused).
std::shared_ptr<Writer> NewFileThenStdoutOutput(RotatingWriterOptions options);

}  // namespace orvex
