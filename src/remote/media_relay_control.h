// The relay's control messages: the small JSON texts the index service sends down the relay
// WebSocket ("read" asks for one asset's bytes, "cancel" withdraws a read). The device never sends
// them. Decoding checks the shape only; what the values mean (UUIDs, lengths, how many reads are
// in flight) is the session's business, and the range text is the upload's.
//
// The reader is our own: the texts of its failures end in " at line L column C", which needs the
// position where decoding stopped, and strict_json does not track positions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/outcome.h"

namespace kestrova::media_relay {

enum class MediaVariant { Preview, Original, Image };
std::string_view media_variant_name(MediaVariant variant);

struct ReadControl {
  std::string request_id;
  std::string secret;
  std::string asset_id;
  MediaVariant variant = MediaVariant::Original;
  std::optional<std::string> range;  // a "bytes=" header text; none = the whole rendition
};

struct CancelControl {
  std::string request_id;
};

using Control = std::variant<ReadControl, CancelControl>;

// One decoding failure; `text` is the whole message, position included.
struct ControlError {
  std::string text;
};

// Decodes the text of one frame: an object with a "type" member anywhere among the others, or
// an array with the type first and the members in declared order. Unknown or repeated members
// fail; nothing but white space may follow the value.
BasicOutcome<Control, ControlError> parse_control(std::string_view text);

}  // namespace kestrova::media_relay
