/*
 * Stands in for the clipboard writer of media_links; one mutex guards the images and the failure
 * text that writer and test share.
 */
#include "support/recording_clipboard.h"

namespace kestrova::test {

RecordingClipboard::RecordingClipboard() {
  media_links::set_clipboard_writer([this](const media_links::ClipboardImage& image) -> std::optional<std::string> {
    std::lock_guard lock(mutex_);
    // A refused image is not recorded; fail_with(std::nullopt) lets later writes succeed again.
    if (failure_) return failure_;
    images_.push_back(image);
    return std::nullopt;
  });
}

RecordingClipboard::~RecordingClipboard() { media_links::set_clipboard_writer({}); }

std::vector<media_links::ClipboardImage> RecordingClipboard::images() {
  std::lock_guard lock(mutex_);
  return images_;
}

void RecordingClipboard::fail_with(std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

}  // namespace kestrova::test
