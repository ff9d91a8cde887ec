// An indexer that hands every call to another one: a test derives from it and overrides only the
// calls at which it steps in (to act between two of the scan's steps, or to answer otherwise).
#pragma once

#include <memory>
#include <utility>

#include "folders/library_services.h"

namespace kestrova::test {

class DelegatingIndexer : public library_services::MediaIndexer {
 public:
  explicit DelegatingIndexer(std::shared_ptr<library_services::MediaIndexer> real) : real_(std::move(real)) {}

  Result<std::optional<library_services::KnownFiles>> known_files(std::int64_t folder_id) override {
    return real_->known_files(folder_id);
  }
  std::vector<Result<void>> process_new_files(const std::vector<library_services::NewFile>& files, std::int64_t folder_id,
                                              std::int64_t max_side_size, const std::function<bool()>& stop) override {
    return real_->process_new_files(files, folder_id, max_side_size, stop);
  }
  std::vector<library_services::FileWithoutPicture> files_without_picture(
      const std::vector<library_services::NewFile>& files) override {
    return real_->files_without_picture(files);
  }
  Result<bool> is_supported_image_file(const std::string& p, std::int64_t f) override {
    return real_->is_supported_image_file(p, f);
  }
  Result<bool> is_supported_video_file(const std::string& p, std::int64_t f) override {
    return real_->is_supported_video_file(p, f);
  }
  Result<bool> is_supported_image_in(const std::string& p, const library_services::FolderRules& r) override {
    return real_->is_supported_image_in(p, r);
  }
  Result<bool> is_supported_video_in(const std::string& p, const library_services::FolderRules& r) override {
    return real_->is_supported_video_in(p, r);
  }
  Result<bool> should_optimize_image_in(const std::string& p, const library_services::FolderRules& r) override {
    return real_->should_optimize_image_in(p, r);
  }
  Result<ImageRecord> get_image_by_path(const std::string& p) override { return real_->get_image_by_path(p); }
  Result<VideoRecord> get_video_by_path(const std::string& p) override { return real_->get_video_by_path(p); }
  Result<bool> should_optimize_image(const std::string& p, std::int64_t f) override {
    return real_->should_optimize_image(p, f);
  }
  Result<void> process_new_file(const std::string& p, std::int64_t f, const std::string& h, bool o, std::int64_t m,
                                const std::optional<std::string>& s) override {
    return real_->process_new_file(p, f, h, o, m, s);
  }
  Result<void> process_new_video(const std::string& p, std::int64_t f, const std::string& h,
                                 const std::optional<std::string>& s) override {
    return real_->process_new_video(p, f, h, s);
  }
  Result<std::string> calculate_file_hash(const std::string& p) override { return real_->calculate_file_hash(p); }
  Result<void> process_changed_image_file(std::int64_t f, const std::string& h, const ImageRecord& i, bool o,
                                          std::int64_t m, const std::string& r) override {
    return real_->process_changed_image_file(f, h, i, o, m, r);
  }
  Result<void> process_changed_video_file(std::int64_t f, const std::string& h, const VideoRecord& v,
                                          const std::string& r) override {
    return real_->process_changed_video_file(f, h, v, r);
  }
  Result<void> make_image_thumbnail(const ImageRecord& i, const std::string& r) override {
    return real_->make_image_thumbnail(i, r);
  }
  Result<void> make_video_thumbnail(const VideoRecord& v, const std::string& r) override {
    return real_->make_video_thumbnail(v, r);
  }
  Result<void> process_deleted_file(const std::string& p, std::int64_t f) override {
    return real_->process_deleted_file(p, f);
  }
  Result<void> process_deleted_video_file(const std::string& p, std::int64_t f) override {
    return real_->process_deleted_video_file(p, f);
  }
  std::vector<Result<void>> process_deleted_files(const std::vector<std::string>& p, std::int64_t f, bool v,
                                                  const std::function<bool(const std::string&)>& g) override {
    return real_->process_deleted_files(p, f, v, g);
  }
  Result<std::vector<ImageRecord>> list_images_simple(std::int64_t f, std::int64_t o, std::int64_t l) override {
    return real_->list_images_simple(f, o, l);
  }
  Result<std::vector<VideoRecord>> list_videos_simple(std::int64_t f, std::int64_t o, std::int64_t l) override {
    return real_->list_videos_simple(f, o, l);
  }

 private:
  std::shared_ptr<library_services::MediaIndexer> real_;
};

}  // namespace kestrova::test
