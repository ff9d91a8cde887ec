// The command table and the dispatcher: every command the front end may call, with the kinds
// of its arguments in decoding order, the injected services, and whether it runs inline (one
// at a time, on the Bridge's serial executor) or as a task (on the blocking pool).
//
// Decoding follows fixed rules: arguments are read from the call's object by their camelCase
// key in row order and the first failure is answered as a JSON string ("invalid args `{key}`
// for command `{name}`: {reason}"); nothing is logged and no body runs. A body receives an
// object holding exactly the decoded payload arguments: integers as JSON integers, optional
// arguments as null when absent, records as objects with every field present (optional
// fields null when absent), channels as their "__CHANNEL__:<id>" text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_services.h"
#include "base/command_registry.h"

namespace kestrova::commands {

enum class Mode : std::uint8_t { Inline, Task };

enum class Kind : std::uint8_t {
  Text,
  OptionalText,
  Integer,       // 64-bit signed
  SmallInteger,  // 32-bit signed
  OptionalInteger,
  Flag,
  OptionalFlag,
  IntegerList,
  OptionalIntegerList,
  PairList,
  AnyJson,
  AppSettings,           // record, object or array form
  CreateWatermarkInput,  // record, object or array form
  OptionalChannel,
  // Injected values: not read from the payload.
  App,
  State,
  SyncHandle,  // parameter `handle` or `syncHandle`
  Queue,
};

struct Param {
  std::string_view key;
  Kind kind;
};

struct CommandRow {
  std::string_view name;
  Mode mode;
  std::span<const Param> params;
};

inline constexpr std::size_t kCommandCount = 103;

// Every row, grouped by owning subsystem.
std::span<const CommandRow> all_commands();

// Exact, case-sensitive lookup; allocates nothing. Null for any other name (including names
// shorter than 8 or longer than 37 bytes).
const CommandRow* find_command(std::string_view name);

// "Command {name} not found", the answer to a name the table does not hold.
std::string command_not_found_text(std::string_view name);

// Decodes a call's arguments in row order. `check_injected` false skips the lookups of the
// injected services (used for rows without a body, whose services may not exist yet).
// Returns the body's argument object, or the failure text as a string (ok() false).
struct Decoded {
  bool ok = true;
  nlohmann::json args;   // when ok
  std::string failure;   // when not ok
};
Decoded decode_arguments(const CommandRow& row, const nlohmann::json& payload, bool bytes_payload,
                         const AppServices& services, bool check_injected = true);

// One answer: the body's JSON result, or the failure value (an AppError object, or a string).
struct Answer {
  bool ok = true;
  nlohmann::json value;
};

// The bodies registered by the subsystems, one slot per row.
class Dispatcher final : public CommandBodies {
 public:
  // Starts empty; call register_all_command_bodies(*this) to fill it.
  Dispatcher() = default;
  void add(std::string_view command, CommandBody body) override;
  bool has_body(const CommandRow& row) const;

  // Decodes and runs one call of `row` on the calling thread. A row without a body answers
  // the "not available yet" AppError once its payload arguments decode.
  Answer execute(const CommandRow& row, const nlohmann::json& payload, bool bytes_payload,
                 AppServices& services) const;

 private:
  std::array<CommandBody, kCommandCount> bodies_;
};

}  // namespace kestrova::commands
