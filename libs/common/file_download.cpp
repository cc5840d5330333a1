// Placeholder until this operation lands.
#include "libs/common/file_download.h"

namespace orvex {
Status DownloadFile(std::string_view, std::string_view) { return Fail("not implemented"); }
}  // namespace orvex
