// The local MCP server: the catalogue of the twenty tools (schemas, annotations, the argument
// validator), the loopback JSON-RPC service with its descriptor file, the `--mcp` stdio proxy
// and the MCP method dispatch with the tool calls.
//
// Layout: local_mcp_catalog.cpp (definitions and schemas), local_mcp_validator.cpp,
// local_mcp_dispatch.cpp (JSON-RPC methods, tool calls, tool results), local_mcp_tools.cpp
// (the listing handlers), local_mcp_search.cpp (search and locate, source resolution, resource
// links), local_mcp_read.cpp (read_media), local_mcp_library_ops.cpp (library commands and
// inspection pages, get_library_command), local_mcp_organise.cpp (organising and inspection
// tools), library_commands.h (the command record and its executor), local_mcp_service.cpp
// (loopback service, descriptor, line protocol) and local_mcp_proxy.cpp (stdio proxy and the
// library-directory resolver).
#pragma once

#include "mcp/mcp_service_markers.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.h"
#include "base/outcome.h"
#include "library/db.h"
#include "search/search_results.h"

namespace kestrova::local_mcp {

using json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Failures

// A failure with its chain of causes, nearest first. Its full text is the message followed, for
// each cause in turn, by ": " and the cause's message; that is what JSON-RPC errors, tool errors
// and the proxy's exit message show.
struct Failure {
  std::string message;
  std::vector<std::string> causes;

  Failure() = default;
  explicit Failure(std::string msg) : message(std::move(msg)) {}
  Failure(std::string msg, std::string cause) : message(std::move(msg)), causes{std::move(cause)} {}

  // A new failure with `context` as its message and this one (with its causes) below it.
  Failure wrap(std::string context) const;
  std::string full_text() const;
};

// Value or Failure.
template <typename T>
using Outcome = BasicOutcome<T, Failure>;

// ---------------------------------------------------------------------------------------------
// Catalogue. Every JSON object built here keeps its keys in ascending byte order (nlohmann's
// std::map), non-negative bounds are unsigned integers and negative ones signed, so equal
// catalogues serialise to equal bytes.

// {"additionalProperties": false, "properties": …, "required": [names in order], "type": "object"}.
json object_schema(json properties, const std::vector<std::string>& required);
// A list of 1..max_items non-empty strings.
json string_array_schema(std::uint64_t max_items);

// One tool definition: annotations (destructiveHint = destructive, idempotentHint = readOnlyHint
// = read_only), description, inputSchema, name, outputSchema (tool_output_schema(name)), title.
json tool_definition(const std::string& name, const std::string& title, const std::string& description,
                     json input_schema, bool read_only, bool destructive);

// The definition of manage_collection, manage_group or manage_person.
json manage_tool_definition(const std::string& name, const std::string& title,
                            const std::vector<std::string>& operations, const std::string& id_property);

// The outputSchema published for a tool name (exact match); the empty object schema otherwise.
json tool_output_schema(std::string_view name);
json library_command_schema();
json media_item_schema();
json library_structure_output_schema();
json source_summary_schema();
json asset_summary_schema();
json face_candidates_output_schema();
json duplicate_sets_output_schema();

// The twenty definitions in catalogue order, built afresh on every call.
json tool_definitions();

// The operations each organisation tool accepts, in catalogue order.
const std::vector<std::string>& manage_collection_operations();
const std::vector<std::string>& manage_group_operations();
const std::vector<std::string>& manage_person_operations();

// ---------------------------------------------------------------------------------------------
// Validator: the catalogue's small JSON Schema vocabulary, applied in a fixed order; the first
// violation is reported as "{path} …". Lengths count code points.

bool json_value_has_type(const json& value, std::string_view type_name);
// Nothing when `value` satisfies `schema`, else the message of the first violation.
std::optional<std::string> validate_tool_arguments(const json& value, const json& schema,
                                                   const std::string& path);
// Equality of the catalogue's JSON model: integers never equal doubles (1 != 1.0).
bool catalog_json_equal(const json& a, const json& b);

// ---------------------------------------------------------------------------------------------
// Text helpers shared by the service and the tool handlers.

// Strips Unicode White_Space at both ends of UTF-8 text.
std::string trim_unicode_whitespace(std::string_view text);
std::size_t code_point_count(std::string_view utf8);

// Parses JSON text and refuses duplicate object keys (nlohmann would keep the last silently)
// and nesting deeper than kMaxJsonDepth. On failure the text is the reader's description.
inline constexpr std::size_t kMaxJsonDepth = 256;
Outcome<json> parse_json_strict(std::string_view text);
// Compact JSON text; bytes that are not UTF-8 (from a file name or a reader's message) become
// U+FFFD instead of throwing.
std::string compact_json(const json& value);
// False when arrays and objects nest deeper than `limit` anywhere in `text`.
bool json_nesting_within(std::string_view text, std::size_t limit);

// ---------------------------------------------------------------------------------------------
// JSON-RPC dispatch and tool calls

inline constexpr std::string_view kServerName = "zelm-local-media-library";
inline constexpr std::string_view kServerVersion = "1.2.3-mcp.20";
inline constexpr std::string_view kMaskedDatabaseText =
    "Zelm could not access its private local index. Keep Zelm running and try again.";
inline constexpr std::string_view kLocalIndexUnavailable = "the Zelm local index is unavailable";

// A JSON value held as a document or as the compact text it dumps to. The tools that list hits
// (search_media, locate_media) write their result text straight from the hits, and the service
// sends that text as it is; a caller that wants a document reads it back.
class JsonReply {
 public:
  JsonReply(json document) : document_(std::move(document)) {}  // NOLINT: implicit by design
  static JsonReply written(std::string text);
  bool is_written() const { return written_; }
  // The document, read back from the text when written.
  json document() &&;
  // The compact text, the document dumped when not written.
  std::string text() &&;

 private:
  JsonReply() = default;
  json document_;
  std::string text_;
  bool written_ = false;
};

// A tool's outcome as a document, for callers that read one.
Outcome<json> document_of(Outcome<JsonReply> reply);

json json_rpc_error_reply(json id, std::int64_t code, const std::string& message);
// The reply to one JSON-RPC message, or nothing for a notification / non-object message.
// Never fails: every failure becomes an error reply.
std::optional<json> handle_json_rpc_message(const std::filesystem::path& database_path, json message);
// The same reply as its compact text: what the service writes.
std::optional<std::string> json_rpc_reply_text(const std::filesystem::path& database_path, json message);

json initialize_result(const json& params);
// The "tools/call" result; fails only when "name" is missing, not a string or blank.
Outcome<json> call_tool(const std::filesystem::path& database_path, const json& params);
Outcome<JsonReply> call_tool_reply(const std::filesystem::path& database_path, const json& params);
Outcome<json> read_media_resource(const std::filesystem::path& database_path, const json& params);

// {"content": [{"text", "type": "text"}], "structuredContent": structured}.
json tool_result(std::string text, json structured);
// The text itself, or the fixed masked text when it names the private database in any case.
std::string mask_database_wording(std::string text);
// {"content": [{"text": full text, masked when it names the database}], "isError": true}.
json tool_error_result(const Failure& failure);

// Tool handlers of the subsystems present in this build.
Outcome<json> list_media_devices_tool(const std::filesystem::path& database_path);
Outcome<json> list_media_sources_tool(const std::filesystem::path& database_path, const json& arguments);

// The inline bytes of one asset: a photo unchanged or adapted to the inline budget, a video's
// still; `data` is standard base64.
struct AssetContent {
  std::string data;
  std::string mime_type;
  std::string content_kind;
  std::uint64_t byte_length = 0;
};
Outcome<AssetContent> load_asset_content(db::Db& reader, const std::string& asset_id,
                                         const std::filesystem::path& library_dir);

// The search tool and the pieces other tool handlers share with it.
Outcome<JsonReply> search_media_reply(const std::filesystem::path& database_path, const json& arguments);
Outcome<json> search_media_tool(const std::filesystem::path& database_path, const json& arguments);
// Where each asked-for asset lives, in request order (unknown ids left out), with its capture
// evidence on request.
Outcome<JsonReply> locate_media_reply(const std::filesystem::path& database_path, const json& arguments);
Outcome<json> locate_media_tool(const std::filesystem::path& database_path, const json& arguments);
// The result text of a tool that lists hits: {"content": [{"text", "type": "text"}, one resource
// link per hit, then `extra_content` (compact items)], "structuredContent": {`before` members,
// "results": one object per hit, `after` members}}; each member a name and its compact text, in
// ascending name order, as a document of the same value would dump.
struct WrittenMember {
  std::string_view name;
  std::string text;
};
std::string hits_result_text(std::string_view text, const std::vector<search::MediaSearchResult>& hits,
                             const std::vector<std::string>& extra_content, const std::vector<WrittenMember>& before,
                             const std::vector<WrittenMember>& after);
// One hit as the tools show it (twelve keys in ascending order, a non-finite distance as null) and
// its "resource_link" content item, appended as compact text.
void append_hit_text(std::string& out, const search::MediaSearchResult& hit);
void append_resource_link_text(std::string& out, const search::MediaSearchResult& asset);
// Nothing when the arguments pass every rule of the tool, else the first rule's failure; reads only.
std::optional<Failure> parse_search_media_arguments(const json& arguments);
// Trimmed non-blank text of a string member; nothing for every other value.
std::optional<std::string> optional_string_argument(const json& arguments, const std::string& name);
// At most 20 trimmed non-blank strings; absent is empty.
Outcome<std::vector<std::string>> string_list_argument(const json& arguments, const std::string& name);
// The required "asset_ids": 1 to `max` trimmed non-blank strings, repeats kept.
Outcome<std::vector<std::string>> asset_ids_argument(const json& arguments, std::size_t max);
Outcome<bool> bool_argument(const json& arguments, const std::string& name);
Outcome<std::uint64_t> integer_argument(const json& arguments, const std::string& name, std::uint64_t fallback,
                                        std::uint64_t min, std::uint64_t max);
// Unix seconds from an integer, an RFC 3339 date-time or a calendar date (its first or last
// second in UTC); nothing when absent.
Outcome<std::optional<std::int64_t>> parse_capture_date(const json& arguments, const std::string& name,
                                                        bool end_of_day);
// The trimmed non-blank text of a string member; "{key} is required" otherwise.
Outcome<std::string> required_string_argument(const json& value, const std::string& key);
// The "operation" member, one of `allowed`; "unsupported operation {}" otherwise.
Outcome<std::string> operation_argument(const json& value, const std::vector<std::string>& allowed);
// One source id from a reference by id or by display name (ASCII case ignored), optionally on
// one device; nothing when neither is given.
Outcome<std::optional<std::string>> resolve_source(db::Db& db, const std::optional<std::string>& source_id,
                                                   const std::optional<std::string>& source_name,
                                                   const std::optional<std::string>& device_id);
// The "resource_link" content item of one asset; its MIME type is what reading its URI returns.
json asset_resource_link(const search::MediaSearchResult& asset);
// The first 16 bytes of SHA-256 of `bytes` as a hyphenated lower-case UUID text (no version bits).
std::string digest_uuid(std::string_view bytes);
std::string random_uuid_text();  // version 4, hyphenated lower case

// read_media, and the error results of content reads: {"content": [message, {"error": {code,
// message, retryable}} as compact JSON], "isError": true}.
Outcome<json> read_media_tool(const std::filesystem::path& database_path, const json& arguments);
json media_tool_error_result(std::string_view code, std::string_view message, bool retryable);
// The code of a read failure from the phrases of its text: busy, access denied, decode, not found.
json media_read_error(const Failure& failure);

// Runs one library operation for a tool: kinds starting "library.inspect" as a read-only view
// with a text page, every other kind as a library command for this device through the executor.
// An "idempotency_key" makes the command id "local-mcp:{kind}:{digest of kind and key}", so a
// repeated call replays the first outcome. A command that ran and failed is a tool result with
// "isError" true, not a failure.
Outcome<json> run_shared_library_operation(const std::filesystem::path& database_path, const std::string& kind,
                                           const json& arguments);
// Where a library command an assistant ran here is told to the window ("library-changed", so
// its open lists reload as after a sync pass); without a sink, nothing is told.
void set_library_change_events(std::shared_ptr<EventSink> events);
// Follows a command by id (a local receipt or a cloud command this library submitted), waiting
// up to wait_ms (default 15000) while it is pending, looking at most once a second.
Outcome<json> get_library_command_tool(const std::filesystem::path& database_path, const json& arguments);
// manage_collection / manage_group / manage_person.
Outcome<json> manage_collection_tool(const std::filesystem::path& database_path, const json& arguments);
Outcome<json> manage_group_tool(const std::filesystem::path& database_path, const json& arguments);
Outcome<json> manage_person_tool(const std::filesystem::path& database_path, const json& arguments);
// inspect_activity, and inspect_duplicates / inspect_face_candidates with their kind.
Outcome<json> inspect_activity_tool(const std::filesystem::path& database_path, const json& arguments);
Outcome<json> inspect_source_page_tool(const std::filesystem::path& database_path, const std::string& kind,
                                       const json& arguments);

// The isError results for exhausted hosted search credits: they are answers, not tool failures.
json search_credits_exhausted_result(const std::string& message);
json similarity_credits_exhausted_result();

// ---------------------------------------------------------------------------------------------
// Loopback service and its descriptor

inline constexpr std::string_view kDescriptorFileName = "mcp-service.json";
inline constexpr std::size_t kMaxRequestLineBytes = 1024 * 1024;
// Anyone on the machine can open a connection, and each holds a thread. A connection that has
// not sent a line with the right token within kUnauthenticatedDeadline of its acceptance is
// closed; and when kMaxUnauthenticatedConnections such connections are waiting, the oldest of
// them is closed to make room for the newest, so idle sockets can never shut an assistant out.
inline constexpr std::size_t kMaxUnauthenticatedConnections = 64;
inline constexpr std::chrono::milliseconds kUnauthenticatedDeadline{3000};
// Connections that have shown the token; one that shows it while this many are open is closed
// without a reply.
inline constexpr std::size_t kMaxSimultaneousConnections = 64;

struct LocalMcpServiceDescriptor {
  std::uint32_t version = 1;
  std::uint16_t port = 0;
  std::string token;
  std::uint32_t pid = 0;

  bool operator==(const LocalMcpServiceDescriptor&) const = default;
};

// One compact JSON line {"version","port","token","pid"} with its line feed.
std::string descriptor_line(const LocalMcpServiceDescriptor& descriptor);
Outcome<LocalMcpServiceDescriptor> read_service_descriptor(const std::filesystem::path& path);
// Deletes the file only when it still holds `token`; never fails.
void remove_service_descriptor(const std::filesystem::path& path, const std::string& token);
// Fails with "This library is already served by another Zelm process; stop that process first"
// when the descriptor's process runs as this user, holds the socket listening on its port, and
// that port answers a JSON-RPC ping carrying the descriptor's token within 1 s. The token is sent
// only once the process is shown to hold the port.
Outcome<void> library_served_by_another_process(const std::filesystem::path& library_dir);

// A running service. Destroying it stops accepting, joins the accept thread and removes the
// descriptor when it is still this run's; connection threads end on their own within 250 ms.
class LocalMcpService {
 public:
  // `stopped` is set once the accept loop has ended.
  using Shared = McpServiceMarkers;

  LocalMcpService(std::filesystem::path descriptor_path, std::string token, std::uint16_t port,
                  std::shared_ptr<Shared> shared, std::thread accept_thread);
  ~LocalMcpService();
  LocalMcpService(const LocalMcpService&) = delete;
  LocalMcpService& operator=(const LocalMcpService&) = delete;

  // The exit step: asks the accept thread and every connection thread to end.
  void request_stop() { shared_->stop_requested = true; }
  bool accepting_finished() const { return shared_->stopped; }
  std::size_t active_connections() const { return shared_->active_connections; }
  // True once stopping has finished: no accept loop and no connection thread left.
  bool stopped() const { return accepting_finished() && active_connections() == 0; }

  // The three shared values themselves, for an exit path that keeps markers rather than the
  // handle: setting stop_requested there stops this service.
  std::shared_ptr<Shared> shared_state() const { return shared_; }

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& descriptor_path() const { return descriptor_path_; }

 private:
  std::filesystem::path descriptor_path_;
  std::string token_;
  std::uint16_t port_;
  std::shared_ptr<Shared> shared_;
  std::thread accept_thread_;
};

// Binds 127.0.0.1 on a system-chosen port, publishes `mcp-service.json` (0600, written to a
// temporary name, fsync'd and renamed) and starts the accept thread `zelm-local-mcp-service`.
Outcome<std::unique_ptr<LocalMcpService>> start_local_mcp_service(const std::filesystem::path& library_dir);

// ---------------------------------------------------------------------------------------------
// `--mcp` stdio proxy

// The library directory of the desktop application (library_dir::resolve_library_dir):
// KESTROVA_APP_DATA_DIR unless blank, else $XDG_DATA_HOME/com.lumenfold.client.app, else
// $HOME/.local/share/com.lumenfold.client.app.
Outcome<std::filesystem::path> resolve_library_dir();

// Forwards JSON-RPC lines from `in_fd` to the running application and its replies to `out_fd`
// until end of input. Without a library directory it is resolved as above.
Outcome<void> run_mcp_stdio_proxy(std::optional<std::filesystem::path> library_dir, int in_fd = 0,
                                  int out_fd = 1);

}  // namespace kestrova::local_mcp
