// JSON-RPC 2.0 layer of the local MCP server: envelope checks, the seven methods, initialize,
// tool calls with their pre-checks and validation, and the shapes of tool results.
#include <functional>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "base/strict_json.h"
#include <sodium.h>

#include "library/db.h"
#include "mcp/local_mcp.h"
#include "media/media_content.h"
#include "media/media_tools.h"

namespace kestrova::local_mcp {
namespace {

// The two instruction pieces are joined in initialize_result with nothing between them, so the
// space that ends this piece separates its last sentence from the first one of the next piece.
constexpr std::string_view kInstructionsFirstPiece =
    "Zelm tools expose this account's library. Private application databases are not part of this "
    "API. Every user constraint that has a search_media field MUST be passed in that field: use "
    "person/person_id for one recognized person, people_names/people_ids for several, and "
    "captured_from/captured_to for captured dates. Never put people, dates, sources, collections, "
    "groups, favorites, indexing state, or media type into visual_query. OCR-style visual_query "
    "values such as text '<your text>' (for example: text 'STOP') rank approximate visual matches, "
    "not verified literal word matches or extracted transcripts. visual_query is only for "
    "unstructured visual content, and must be omitted for metadata-only searches. Duplicate and "
    "unassigned-face views are folder-scoped in Zelm: inspect_duplicates and inspect_face_candidates "
    "require exactly one source_id or source_name. Existing Zelm IDs determine mutation ownership; "
    "never invent a separate device-selection step. Request include_coverage on inspect_library for "
    "indexing coverage and include_metadata on locate_media for capture evidence. Unknown timezone "
    "must remain unknown. Deletion requires preview_media_deletion and explicit approval before "
    "apply_media_deletion. Use inspect_activity and restore_media to recover originals or undo "
    "supported organization edits. Local recovery retains deleted files for 30 days, then "
    "permanently removes them while Zelm is running and the drive is available. OneDrive deletion "
    "instead uses Microsoft's recycle bin and retention policy; restore those files in OneDrive. "
    "Local exports report per-item failures and paths on this device. OneDrive exports and "
    "generated images are saved under OneDrive/Zelm and return tracked cloud results. To display "
    "results, call read_media for one asset at a time. Photos return original bytes when possible, "
    "otherwise an image adapted from the original to fit the 5 MiB inline budget, never a gallery "
    "thumbnail. content_kind identifies original_image, adapted_image, video_still, or "
    "video_stream. Videos return an explicit file resource for a client on this computer, pinned "
    "for 15 minutes. The client may consume that exact returned video URI, never private Zelm "
    "application files. Use rendition=still for an inline thumbnail; it is not a matched-time "
    "frame. Pass segment_start_ms as start_ms for a playback hint, not a clip. A returned link does "
    "not prove playback or analysis succeeded. Cloud originals are streamed or downloaded "
    "temporarily for processing unless local retention is enabled. ";

constexpr std::string_view kInstructionsSecondPiece =
    "Apple Photos sources use opaque apple-photos:// references, not filesystem paths. Original "
    "deletion uses preview_media_deletion followed by explicitly confirmed apply_media_deletion and "
    "PhotoKit's native deletion. Apple Photos manages Recently Deleted retention and recovery; "
    "restore there and then sync Zelm. Never delete a cached copy as an original. In-place "
    "optimization, original filename changes, and content overwrites are unsupported through Zelm; "
    "export a separate copy for those operations. Collections synchronize editable native albums "
    "and favorites synchronize native favorite state. Groups publish computed membership to native "
    "albums while rules and people labels remain in Zelm. Organization changes are durable but may "
    "remain pending until Photos confirms; inspect native_sync and poll the command before claiming "
    "completion. Album membership updates preserve out-of-source items, and album deletion is "
    "refused when those items remain. read_media returns a full-resolution current rendering "
    "adapted to the inline budget, not a byte-for-byte camera original. Access requires the owning "
    "Mac, Photos authorization, and enabled relay for remote reads.";

// The order matters: initialize_result falls back on the first entry. A client that asks for
// 2024-11-05 gets that version back, while one that asks for a version not listed here is offered
// 2025-11-25.
constexpr std::string_view kSupportedProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                           "2024-11-05"};

// Entries must stay lower case, because mask_database_wording looks for them as substrings of a
// lowered copy of the text.
constexpr std::string_view kDatabaseWords[] = {"sqlite",      "database", "data.db", "application support",
                                               "no such table", "sql query"};

// The resources/templates/list reply in reply_to_message spells this prefix out again in its
// uriTemplate, so the two must change together.
constexpr std::string_view kAssetUriPrefix = "kestrova://asset/";

std::string strip_reader_prefix(std::string what) {
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest is the
  // description a reader of the reply can act on.
  if (!what.empty() && what.front() == '[') {
    if (auto end = what.find("] "); end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

// The checks that the input schemas cannot express; they run before validation so that their
// texts win over the validator's.
std::optional<Failure> tool_pre_check(const std::string& tool, const json& arguments) {
  // This parse runs whatever JSON type the arguments have; the two checks below look at objects
  // and leave other types to the schema validator.
  if (tool == "search_media") return parse_search_media_arguments(arguments);
  if (tool == "manage_person" && arguments.is_object()) {
    auto operation = arguments.find("operation");
    auto asset_ids = arguments.find("asset_ids");
    // A missing or non-array asset_ids passes through to the validator. An empty array and
    // ["a","b"] are both refused here, while ["a"] goes on.
    if (operation != arguments.end() && *operation == "assign_face" && asset_ids != arguments.end() &&
        asset_ids->is_array() && asset_ids->size() != 1) {
      return Failure("assign_face requires exactly one asset_id and face_embedding_id");
    }
  }
  if (tool == "resolve_duplicates" && arguments.is_object()) {
    auto operation = arguments.find("operation");
    if (operation != arguments.end() && *operation == "delete_assets") {
      auto confirm = arguments.find("confirm_delete_originals");
      // The comparison is with the JSON boolean, so a missing flag, false, 1 and the string "true"
      // all count as unconfirmed. Other operations, such as mark_distinct, need no flag.
      if (confirm == arguments.end() || *confirm != json(true)) {
        return Failure("duplicate deletion was not confirmed");
      }
    }
  }
  return std::nullopt;
}

using ToolHandler = std::function<Outcome<JsonReply>(const std::filesystem::path&, const json&)>;

// A handler whose result is a document.
template <typename Handler>
ToolHandler from_document(Handler handler) {
  return [handler = std::move(handler)](const std::filesystem::path& database, const json& arguments) -> Outcome<JsonReply> {
    auto outcome = handler(database, arguments);
    if (!outcome) return std::move(outcome).error();
    return JsonReply(std::move(outcome).value());
  };
}

// One row per catalogue name; catalogue and table must name the same twenty tools.
const ToolHandler* find_tool_handler(const std::string& tool) {
  // Built on the first call and not modified afterwards, which keeps the returned handler pointers
  // valid for the rest of the process. The lookup is an exact, case-sensitive match.
  static const std::vector<std::pair<std::string, ToolHandler>> table = [] {
    std::vector<std::pair<std::string, ToolHandler>> rows;
    // kind is captured by value because this builder has returned long before a handler runs; a
    // reference to it would dangle.
    auto operation = [](std::string kind) {
      return from_document([kind](const std::filesystem::path& database, const json& arguments) {
        return run_shared_library_operation(database, kind, arguments);
      });
    };
    rows.emplace_back("read_media", from_document(read_media_tool));
    rows.emplace_back("open_media", operation("media.open"));
    rows.emplace_back("inspect_library", operation("library.inspect"));
    rows.emplace_back("inspect_duplicates", from_document([](const std::filesystem::path& database, const json& arguments) {
      return inspect_source_page_tool(database, "library.inspect_duplicates", arguments);
    }));
    rows.emplace_back("inspect_face_candidates",
                      from_document([](const std::filesystem::path& database, const json& arguments) {
                        return inspect_source_page_tool(database, "library.inspect_face_candidates", arguments);
                      }));
    rows.emplace_back("manage_collection", from_document(manage_collection_tool));
    rows.emplace_back("set_favorites", operation("media.set_favorite"));
    rows.emplace_back("export_media", operation("media.export"));
    rows.emplace_back("get_library_command", from_document(get_library_command_tool));
    rows.emplace_back("preview_media_deletion", operation("media.preview_delete"));
    rows.emplace_back("apply_media_deletion", operation("media.apply_delete"));
    rows.emplace_back("restore_media", operation("media.restore"));
    rows.emplace_back("inspect_activity", from_document(inspect_activity_tool));
    rows.emplace_back("manage_group", from_document(manage_group_tool));
    rows.emplace_back("manage_person", from_document(manage_person_tool));
    // This row and locate_media skip from_document, so a reply that already holds written text
    // reaches call_tool_reply without being turned into a document.
    rows.emplace_back("search_media", [](const std::filesystem::path& database, const json& arguments) {
      return search_media_reply(database, arguments);
    });
    rows.emplace_back("locate_media", [](const std::filesystem::path& database, const json& arguments) {
      return locate_media_reply(database, arguments);
    });
    rows.emplace_back("list_media_devices", from_document([](const std::filesystem::path& database, const json&) {
                        return list_media_devices_tool(database);
                      }));
    rows.emplace_back("list_media_sources", from_document([](const std::filesystem::path& database, const json& arguments) {
                        return list_media_sources_tool(database, arguments);
                      }));
    rows.emplace_back("resolve_duplicates",
                      from_document([](const std::filesystem::path& database, const json& arguments) -> Outcome<json> {
                        // The suffix comes from the allowed list, so the command can be just
                        // "duplicates.mark_distinct" or "duplicates.delete_assets". The deletion
                        // has already passed the confirmation check in tool_pre_check by the time
                        // call_tool_reply gets here.
                        auto operation = operation_argument(arguments, {"mark_distinct", "delete_assets"});
                        if (!operation) return operation.error();
                        return run_shared_library_operation(database, "duplicates." + *operation, arguments);
                      }));
    return rows;
  }();
  for (const auto& [name, handler] : table) {
    if (name == tool) return &handler;
  }
  return nullptr;
}

}  // namespace

// A non-object value, an absent key, a non-string and a string of nothing but white space all end
// in the same "is required" failure. Callers get the trimmed text, so "  abc " yields "abc" and a
// success is never empty.
Outcome<std::string> required_string_argument(const json& value, const std::string& key) {
  if (value.is_object()) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) {
      std::string trimmed = trim_unicode_whitespace(it->get_ref<const std::string&>());
      if (!trimmed.empty()) return trimmed;
    }
  }
  return Failure(key + " is required");
}

// Matching is exact after the trim, so case matters. A missing operation keeps the "is required"
// failure, and an unlisted one is named in the error.
Outcome<std::string> operation_argument(const json& value, const std::vector<std::string>& allowed) {
  auto operation = required_string_argument(value, "operation");
  if (!operation) return operation.error();
  for (const std::string& name : allowed) {
    if (*operation == name) return name;
  }
  return Failure("unsupported operation " + *operation);
}

// Reads one asset and returns it base64-encoded. The last field is the raw byte count, not the
// length of the encoded text. Media and database errors are turned into failures here; exceptions
// of other types pass to the caller.
Outcome<AssetContent> load_asset_content(db::Db& reader, const std::string& asset_id,
                                         const std::filesystem::path& library_dir) {
  media_tools::ToolMedia media;
  try {
    media = media_tools::read_media_for_tool(reader, asset_id, library_dir);
  } catch (const media_content::MediaError& e) {
    // An empty cause is left out, since Failure::full_text would otherwise end the message with a
    // dangling ": ".
    if (e.cause().empty()) return Failure(e.what());
    return Failure(e.what(), e.cause());
  } catch (const db::Error& e) {
    return Failure(e.what());
  }
  // The length libsodium reports includes a terminating NUL, which it also writes. Three bytes
  // need 5 characters and leave 4 after the resize; empty media needs 1 and leaves an empty
  // string, so the subtraction below cannot underflow.
  std::string data(sodium_base64_encoded_len(media.bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(data.data(), data.size(), media.bytes.data(), media.bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  data.resize(data.size() - 1);  // the terminating NUL
  return AssetContent{std::move(data), std::string(media.mime_type), std::string(media.mode), media.bytes.size()};
}

// Joins the message and its causes from the outermost to the innermost, as in "a: b: c".
std::string Failure::full_text() const {
  std::string text = message;
  for (const std::string& cause : causes) {
    text += ": ";
    text += cause;
  }
  return text;
}

// The present message becomes the first cause of the new failure and the older causes follow in
// order. Wrapping "b" with cause "c" in context "a" therefore reads "a: b: c". This failure itself
// is left unchanged.
Failure Failure::wrap(std::string context) const {
  Failure outer(std::move(context));
  outer.causes.push_back(message);
  outer.causes.insert(outer.causes.end(), causes.begin(), causes.end());
  return outer;
}

// Writes a single line and keeps non-ASCII characters as UTF-8. Invalid UTF-8 is replaced with
// U+FFFD; with the library's default handler, dump would throw on it.
std::string compact_json(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The text must be one complete JSON value. It is not checked here: text() hands it out as it
// stands, and document() parses it.
JsonReply JsonReply::written(std::string text) {
  JsonReply reply;
  reply.text_ = std::move(text);
  reply.written_ = true;
  return reply;
}

// Both accessors consume the reply, hence the && qualifier. Asking a written reply for its
// document costs a full parse and throws if the text is not valid JSON; asking it for text costs
// no parse.
json JsonReply::document() && { return written_ ? json::parse(text_) : std::move(document_); }

std::string JsonReply::text() && { return written_ ? std::move(text_) : compact_json(document_); }

Outcome<json> document_of(Outcome<JsonReply> reply) {
  if (!reply) return std::move(reply).error();
  return std::move(reply).value().document();
}

bool json_nesting_within(std::string_view text, std::size_t limit) {
  return strict_json::nesting_within(text, limit);
}

Outcome<json> parse_json_strict(std::string_view text) {
  // The JSON library recurses per nesting level; a line of a million brackets from any local
  // process must be refused, not crash the application.
  if (!json_nesting_within(text, kMaxJsonDepth)) {
    return Failure(fmt::format("JSON nesting deeper than {} levels", kMaxJsonDepth));
  }
  // One set of keys per object still open, innermost last. The same key may thus recur in nested
  // or sibling objects: {"a":{"a":1}} is accepted and {"a":1,"a":2} is refused. Arrays add no
  // entry.
  std::vector<std::set<std::string>> open_objects;
  auto reject_duplicates = [&open_objects](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !open_objects.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!open_objects.back().insert(key).second) {
        // Throwing is what stops the parse; returning false from the callback would merely discard
        // the value and carry on. This type is not a json::exception, so it reaches the second
        // handler below and keeps its message unstripped.
        throw std::invalid_argument(fmt::format("duplicate field \"{}\"", key));
      }
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), reject_duplicates);
  } catch (const json::exception& e) {
    return Failure(strip_reader_prefix(e.what()));
  } catch (const std::invalid_argument& e) {
    return Failure(e.what());
  }
}

json json_rpc_error_reply(json id, std::int64_t code, const std::string& message) {
  json reply = json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = std::move(id);
  // The double braces matter: a list of pairs that start with a string becomes a JSON object,
  // whereas a single {"code", code} would become a two-element array.
  reply["error"] = {{"code", code}, {"message", message}};
  return reply;
}

// Echoes the requested protocol version if it is in the supported list. An absent, non-string or
// unknown version is not an error: the first entry of the list is offered instead.
json initialize_result(const json& params) {
  std::string version(kSupportedProtocolVersions[0]);
  if (params.is_object()) {
    auto requested = params.find("protocolVersion");
    if (requested != params.end() && requested->is_string()) {
      for (std::string_view supported : kSupportedProtocolVersions) {
        if (requested->get_ref<const std::string&>() == supported) version = supported;
      }
    }
  }
  json result = json::object();
  result["protocolVersion"] = version;
  result["capabilities"] = {{"tools", {{"listChanged", false}}},
                            {"resources", {{"subscribe", false}, {"listChanged", false}}}};
  result["serverInfo"] = {{"name", kServerName}, {"version", kServerVersion}};
  result["instructions"] = std::string(kInstructionsFirstPiece) + std::string(kInstructionsSecondPiece);
  return result;
}

// The caller supplies the result in two forms, as text and as structured data; nothing here checks
// that they agree.
json tool_result(std::string text, json structured) {
  json result = json::object();
  result["content"] = json::array({json{{"type", "text"}, {"text", std::move(text)}}});
  result["structuredContent"] = std::move(structured);
  return result;
}

// One hit replaces the whole text, not just the matching word: "no such table: assets" comes back
// as the fixed masked text. The lowered copy serves the search alone, so text without a hit keeps
// its original case.
std::string mask_database_wording(std::string text) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(lowered);
  for (std::string_view word : kDatabaseWords) {
    if (lowered.find(word) != std::string::npos) return std::string(kMaskedDatabaseText);
  }
  return text;
}

// The causes are joined before masking, so a database word deep in the chain also hides the outer
// message. The result travels as a successful JSON-RPC reply marked isError and has no
// structuredContent.
json tool_error_result(const Failure& failure) {
  std::string text = mask_database_wording(failure.full_text());
  json result = json::object();
  result["isError"] = true;
  result["content"] = json::array({json{{"type", "text"}, {"text", std::move(text)}}});
  return result;
}

// Returns a document whatever form the tool's reply took, so a written result is parsed on the
// way.
Outcome<json> call_tool(const std::filesystem::path& database_path, const json& params) {
  return document_of(call_tool_reply(database_path, params));
}

// A missing name is returned as a Failure, which reply_to_message turns into a -32602 error. Later
// refusals, from an unknown tool to a failing handler, come back as isError results instead. The
// steps run in order: catalogue lookup, pre-check, schema validation, handler.
Outcome<JsonReply> call_tool_reply(const std::filesystem::path& database_path, const json& params) {
  // The name is read like every other string argument, trimmed of white space at both ends; the
  // lookup of what remains is exact, so case and inner spaces still make a name unknown.
  auto name = required_string_argument(params, "name");
  if (!name) return name.error();

  // Omitted arguments count as an empty object. An explicit value replaces it whatever its type,
  // so null or an array reaches the checks below as sent.
  json arguments = json::object();
  if (params.is_object()) {
    if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
  }

  // The catalogue never changes while the process runs: built once, not at every call.
  static const json definitions = tool_definitions();
  // Points into the static catalogue, so it stays valid through the validation below. Catalogue
  // entries must have "name" and "inputSchema", because operator[] on a const json requires the
  // key to exist.
  const json* definition = nullptr;
  for (const json& candidate : definitions) {
    if (candidate["name"].is_string() && candidate["name"].get_ref<const std::string&>() == *name) {
      definition = &candidate;
      break;
    }
  }
  if (definition == nullptr) return JsonReply(tool_error_result(Failure("unknown tool " + *name)));

  if (auto refused = tool_pre_check(*name, arguments)) return JsonReply(tool_error_result(*refused));
  if (auto violation = validate_tool_arguments(arguments, (*definition)["inputSchema"], "arguments")) {
    return JsonReply(tool_error_result(Failure(*violation)));
  }

  const ToolHandler* handler = find_tool_handler(*name);
  // Reached when the catalogue lists a name that the handler table lacks. A new tool therefore
  // needs an entry in both places.
  if (handler == nullptr) {
    return JsonReply(tool_error_result(
        Failure("internal error: entered unreachable code: tool definition and dispatch must stay in sync")));
  }
  auto outcome = (*handler)(database_path, arguments);
  if (!outcome) return JsonReply(tool_error_result(outcome.error()));
  return std::move(outcome).value();
}

Outcome<json> read_media_resource(const std::filesystem::path& database_path, const json& params) {
  auto uri = required_string_argument(params, "uri");
  if (!uri) return uri.error();
  if (uri->size() <= kAssetUriPrefix.size() || uri->compare(0, kAssetUriPrefix.size(), kAssetUriPrefix) != 0) {
    return Failure("unsupported media resource URI");
  }
  // The optional lets the reader be opened inside the try block and still be alive for the read
  // after it. A failure to open is reported with a fixed text rather than the database's own
  // message.
  std::optional<db::Db> reader;
  try {
    reader.emplace(db::open_database_reader(database_path));
  } catch (const db::Error&) {
    return Failure(std::string(kLocalIndexUnavailable));
  }
  // The library directory is taken to be the one that holds the database file.
  auto content = load_asset_content(*reader, uri->substr(kAssetUriPrefix.size()), database_path.parent_path());
  if (!content) return content.error();
  json item = json::object();
  item["blob"] = std::move(content->data);
  item["mimeType"] = content->mime_type;
  item["uri"] = *uri;
  return json{{"contents", json::array({std::move(item)})}};
}

namespace {

// The reply to one message: a document, or a tool call's written result in the reply's frame.
std::optional<JsonReply> reply_to_message(const std::filesystem::path& database_path, json message) {
  // No reply is produced for a message that is not an object, a batch array included, nor for one
  // without an id. Both return before the method is looked at, so a tools/call without an id runs
  // nothing. An explicit null id counts as present and is answered.
  if (!message.is_object()) return std::nullopt;
  auto id_member = message.find("id");
  if (id_member == message.end()) return std::nullopt;
  json id = *id_member;

  auto method_member = message.find("method");
  if (method_member == message.end() || !method_member->is_string()) {
    return json_rpc_error_reply(std::move(id), -32600, "Invalid Request");
  }
  const std::string method = method_member->get<std::string>();
  json params = json::object();
  if (auto it = message.find("params"); it != message.end()) params = std::move(*it);

  // id is captured by reference and moved into the reply, as it is in the error paths, so one call
  // may build just one reply.
  auto success = [&id](json result) -> JsonReply {
    json reply = json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = std::move(id);
    reply["result"] = std::move(result);
    return reply;
  };
  // Failures become -32602 errors with the whole cause chain in the message.
  auto from_outcome = [&](Outcome<json> outcome) -> JsonReply {
    if (!outcome) return json_rpc_error_reply(std::move(id), -32602, outcome.error().full_text());
    return success(std::move(outcome).value());
  };

  if (method == "ping") return success(json::object());
  if (method == "initialize") return success(initialize_result(params));
  if (method == "tools/list") return success(json{{"tools", tool_definitions()}});
  if (method == "tools/call") {
    auto called = call_tool_reply(database_path, params);
    if (!called) return json_rpc_error_reply(std::move(id), -32602, called.error().full_text());
    // A document result takes the ordinary path. A written one is framed by joining text, which
    // spares a parse and a second dump: with id 7 and result {} the line is
    // {"id":7,"jsonrpc":"2.0","result":{}}. The id still goes through compact_json so that string
    // ids are quoted and escaped.
    if (!called->is_written()) return success(std::move(called).value().document());
    // success()'s three members in its (ascending) order, around the written result.
    std::string text = "{\"id\":" + compact_json(id) + ",\"jsonrpc\":\"2.0\",\"result\":";
    text += std::move(called).value().text();
    text += '}';
    return JsonReply::written(std::move(text));
  }
  // The list is empty whatever the library holds; assets are addressed through the URI template
  // below.
  if (method == "resources/list") return success(json{{"resources", json::array()}});
  if (method == "resources/read") return from_outcome(read_media_resource(database_path, params));
  if (method == "resources/templates/list") {
    json template_entry = {{"uriTemplate", "kestrova://asset/{asset_id}"},
                           {"name", "Local media preview"},
                           {"description", "An on-demand preview for a local photo or video asset"}};
    return success(json{{"resourceTemplates", json::array({std::move(template_entry)})}});
  }
  return json_rpc_error_reply(std::move(id), -32601, "Method not found");
}

}  // namespace

// An empty optional means that nothing is to be sent back. A written tool result is parsed again
// here, so callers that just need the reply's text are better served by json_rpc_reply_text.
std::optional<json> handle_json_rpc_message(const std::filesystem::path& database_path, json message) {
  auto reply = reply_to_message(database_path, std::move(message));
  if (!reply) return std::nullopt;
  return std::move(*reply).document();
}

// Gives the same reply as handle_json_rpc_message in serialized form, with written tool results
// passed on unparsed.
std::optional<std::string> json_rpc_reply_text(const std::filesystem::path& database_path, json message) {
  auto reply = reply_to_message(database_path, std::move(message));
  if (!reply) return std::nullopt;
  return std::move(*reply).text();
}

}  // namespace kestrova::local_mcp
