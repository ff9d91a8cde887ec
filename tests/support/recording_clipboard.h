// The clipboard service of tests: keeps every image handed to it, or refuses with a set text.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/media_links.h"

namespace kestrova::test {

class RecordingClipboard {
 public:
  // Installs itself as the clipboard writer; the destructor removes it.
  RecordingClipboard();
  ~RecordingClipboard();
  RecordingClipboard(const RecordingClipboard&) = delete;
  RecordingClipboard& operator=(const RecordingClipboard&) = delete;

  std::vector<media_links::ClipboardImage> images();
  void fail_with(std::optional<std::string> failure);

 private:
  std::mutex mutex_;
  std::vector<media_links::ClipboardImage> images_;
  std::optional<std::string> failure_;
};

}  // namespace kestrova::test
