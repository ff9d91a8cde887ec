// The units of background folder work and the four texts stored with each job: kind name,
// entity id, deduplication key and payload. The payload reader is strict: what it refuses, and
// the message it refuses with, is part of the stored record of a failed job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/types.h"

namespace kestrova::queue {

// Declaration order is the stored order of the variants; do not reorder.
enum class OperationVariant {
  ScanFolder,
  UpdateCounts,
  FillImageEmbeddings,
  FillVideoEmbeddings,
  FillFaceImageEmbeddings,
  FillFaceVideoEmbeddings,
  UpdateImageClusters,
  ExtendGroups,
  ExtendFaces,
  ProcessFileChanges,
};

inline constexpr int kOperationVariantCount = 10;

// One unit of folder work. Every variant carries `folder_id`; `non_repeating` belongs to
// ExtendGroups and `changed_paths` to ProcessFileChanges only (other variants leave them empty).
struct OperationKind {
  OperationVariant variant = OperationVariant::ScanFolder;
  std::int64_t folder_id = 0;
  bool non_repeating = false;
  std::vector<std::string> changed_paths;

  static OperationKind of(OperationVariant variant, std::int64_t folder_id) {
    return OperationKind{variant, folder_id, false, {}};
  }
  static OperationKind extend_groups(std::int64_t folder_id, bool non_repeating) {
    return OperationKind{OperationVariant::ExtendGroups, folder_id, non_repeating, {}};
  }
  static OperationKind process_file_changes(std::int64_t folder_id, std::vector<std::string> paths) {
    return OperationKind{OperationVariant::ProcessFileChanges, folder_id, false, std::move(paths)};
  }

  bool operator==(const OperationKind&) const = default;
};

// The upper-camel-case name used as the payload's key ("ScanFolder").
std::string_view operation_variant_name(OperationVariant variant);

// The snake_case kind name stored in `kind` ("scan_folder").
std::string_view operation_kind_name(const OperationKind& operation);

// "{kind}:{folder_id}", or none for ProcessFileChanges: each file-change batch is a job of its own.
std::optional<std::string> dedup_key_for_operation(const OperationKind& operation);

// The folder id in decimal.
std::string operation_entity_id(const OperationKind& operation);

// Compact JSON, e.g. {"ScanFolder":{"folder_id":12}}. Never fails.
std::string operation_kind_to_json(const OperationKind& operation);

// A payload that could not be read: `message` already ends with " at line L column C".
struct PayloadError {
  std::string message;
};

// Strict reader of a stored payload; accepts the object form and the positional array form.
std::variant<OperationKind, PayloadError> operation_kind_from_json(std::string_view text);

// {"folder_id": id}, the payload of every change event emitted after a job.
nlohmann::json folder_change_payload(std::int64_t folder_id);

}  // namespace kestrova::queue
