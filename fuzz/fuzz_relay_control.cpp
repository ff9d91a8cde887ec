// The relay's control messages as the index service sends them down the WebSocket. Checked: the
// reader never throws, and a message it accepts, written again as an object (type first or
// last) and as an array, decodes to the same message each time.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "fuzz_support.h"
#include "remote/media_relay_control.h"

using namespace kestrova;
using media_relay::CancelControl;
using media_relay::Control;
using media_relay::ReadControl;

namespace {

// JSON string text of raw bytes: quotes, backslashes and controls escaped, the rest as it is.
std::string quoted(const std::string& text) {
  // Feeds both writers below, so the strings of a decoded message reach the reader again with
  // their exact bytes.
  std::string out = "\"";
  // Reading each char as unsigned matters: where char is signed, a UTF-8 byte such as 0xC3 would
  // be negative, fall under the 0x20 test and be escaped as a control.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The null is bare, without quotes, so an absent range stays distinct from a range whose text is
// "null".
std::string range_text(const std::optional<std::string>& range) { return range ? quoted(*range) : "null"; }

// With type_last the reader meets the other members before it knows which kind of message they
// belong to, so both member orders get exercised.
std::string as_object(const Control& control, bool type_last) {
  std::string members;
  std::string type;
  if (const auto* read = std::get_if<ReadControl>(&control)) {
    type = "\"type\":\"read\"";
    members = fmt::format("\"request_id\":{},\"secret\":{},\"asset_id\":{},\"variant\":\"{}\",\"range\":{}",
                          quoted(read->request_id), quoted(read->secret), quoted(read->asset_id),
                          media_relay::media_variant_name(read->variant), range_text(read->range));
  } else {
    type = "\"type\":\"cancel\"";
    members = fmt::format("\"request_id\":{}", quoted(std::get<CancelControl>(control).request_id));
  }
  return type_last ? "{" + members + "," + type + "}" : "{" + type + "," + members + "}";
}

// Position replaces the member names here, so the order must stay tag, request_id, secret,
// asset_id, variant, range. An absent range still fills its slot with null.
std::string as_array(const Control& control) {
  if (const auto* read = std::get_if<ReadControl>(&control)) {
    return fmt::format("[\"read\",{},{},{},\"{}\",{}]", quoted(read->request_id), quoted(read->secret),
                       quoted(read->asset_id), media_relay::media_variant_name(read->variant), range_text(read->range));
  }
  return fmt::format("[\"cancel\",{}]", quoted(std::get<CancelControl>(control).request_id));
}

bool same(const Control& a, const Control& b) {
  // Both sides must hold the same alternative before the std::get calls below, which would throw
  // on a mismatch.
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<ReadControl>(&a)) {
    const auto& y = std::get<ReadControl>(b);
    return x->request_id == y.request_id && x->secret == y.secret && x->asset_id == y.asset_id &&
           x->variant == y.variant && x->range == y.range;
  }
  return std::get<CancelControl>(a).request_id == std::get<CancelControl>(b).request_id;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = media_relay::parse_control(text);
  if (!decoded.ok()) {
    // Refusing an input is a normal outcome, but the error text must say where the reader stopped.
    if (decoded.error().text.find(" at line ") == std::string::npos) fuzz::fail("a failure without its position");
    return 0;
  }
  for (const std::string& written : {as_object(decoded.value(), false), as_object(decoded.value(), true),
                                     as_array(decoded.value())}) {
    auto again = media_relay::parse_control(written);
    // fail does not return, so again.value() below is reached only with a decoded message.
    if (!again.ok()) fuzz::fail("a written control message is refused: " + again.error().text + " for " + written);
    if (!same(decoded.value(), again.value())) fuzz::fail("a written control message decodes differently: " + written);
  }
  return 0;
}
