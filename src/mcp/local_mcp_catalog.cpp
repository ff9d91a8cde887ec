// The twenty tool definitions with their input and output schemas. Everything here is a
// constant rebuilt on every call: no setting, library state or client changes a byte of it.
#include <cstdint>

#include "mcp/local_mcp.h"

namespace kestrova::local_mcp {
namespace {

using u64 = std::uint64_t;

// Largest integer a double holds exactly, the bound of millisecond and second arguments.
constexpr u64 kMaxSafeInteger = 9007199254740991ULL;

// The base for most schema nodes here: callers wrap the result in helpers that add a default or a
// description, or assign further keywords to it.
json typed(std::string_view type) { return json{{"type", type}}; }

// JSON Schema reads a list under "type" as alternatives, so a value passes if it matches either
// name. The order of the two has no effect on validation.
json type_pair(std::string_view first, std::string_view second) {
  return json{{"type", json::array({first, second})}};
}

// A minimum of 1 turns away "" but still accepts a single blank, since length is all that is
// checked. An optional string is therefore left out of the call, not sent empty.
json string_min(u64 min_length) { return json{{"type", "string"}, {"minLength", min_length}}; }

// Both bounds are inclusive. JSON Schema counts characters, not bytes, so a 200-character name in
// a non-Latin script passes while taking more than 200 bytes in UTF-8.
json string_min_max(u64 min_length, u64 max_length) {
  return json{{"type", "string"}, {"minLength", min_length}, {"maxLength", max_length}};
}

// Enum values match exactly, case included: with {"image", "video"}, the value "Image" is
// rejected.
json string_enum(const std::vector<std::string>& values) {
  return json{{"type", "string"}, {"enum", values}};
}

// The schema arrives by value, so the caller's own node stays as it was. An existing description
// is overwritten, while the other keys are kept.
json with_description(json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

// In JSON Schema a default is an annotation: validation does not insert the value, and a key with
// a default may still be absent from the arguments. Nothing here checks that the default satisfies
// the schema it is attached to, so change the two together.
json with_default(json schema, json value) {
  schema["default"] = std::move(value);
  return schema;
}

// There is no upper bound. The parameter is unsigned, so a range that reaches below zero has to be
// written out by hand, as capture_date_schema does.
json integer_min(u64 minimum) { return json{{"type", "integer"}, {"minimum", minimum}}; }

// Both ends are allowed: integer_min_max(1, 100) accepts 1 and 100 and rejects 0 and 101.
json integer_min_max(u64 minimum, u64 maximum) {
  return json{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}

// One definition keeps the key's bounds the same in the tools that take it. None of them lists it
// as required, so a call without a key still validates.
json idempotency_key_schema() { return string_min_max(1, 200); }

// No minItems is set, so an empty list is valid. The output schemas use this for results that may
// hold nothing; string_array_schema is the counterpart that insists on at least one entry.
json array_of(json items) { return json{{"type", "array"}, {"items", std::move(items)}}; }

// An object node written out with the four keys of object_schema.
json closed_object(json properties, const std::vector<std::string>& required) {
  // Forwards to object_schema, which is defined after the anonymous namespace and so relies on a
  // declaration from the header. A nested object built this way rejects unknown keys just as a
  // top-level one does.
  return object_schema(std::move(properties), required);
}

// Constrains presence and nothing else: type and length of the named keys come from the main
// schema, which applies at the same time. This makes it usable as a branch of oneOf.
json required_only(const std::vector<std::string>& names) { return json{{"required", names}}; }

// Named property schemas; the object's keys sort themselves, so the order here is for reading.
using Properties = std::initializer_list<std::pair<const char*, json>>;

// Starting from json::object() makes an empty list come out as {} and not null. Elements of an
// initializer list are const, so each schema is copied into the result; if a name is given twice,
// the later schema silently replaces the earlier one.
json properties_of(Properties properties) {
  json p = json::object();
  for (const auto& [name, schema] : properties) p[name] = schema;
  return p;
}

// Shorthand for an object whose properties can be listed in one expression. Schemas that need to
// change a property map first, such as inspect_duplicates, call properties_of or object_schema
// separately.
json object_of(Properties properties, const std::vector<std::string>& required) {
  return object_schema(properties_of(properties), required);
}

// Allows the value null, which is different from leaving the key out. A field that is both
// nullable and required must be written as null when there is nothing to report.
json nullable(std::string_view type) { return type_pair(type, "null"); }

// ---- descriptions ---------------------------------------------------------------------------

constexpr std::string_view kSearchMediaDescription =
    "Search the Zelm library with exact source, people and captured-date filters combined using AND "
    "semantics. Date-only values are UTC calendar days on every client; captured_to includes that "
    "complete UTC day. Optional visual_query ranks approximate visual matches, including OCR-style "
    "text queries; it does not verify literal words. Each semantic or similarity video result "
    "appears once with segment_start_ms for its best-matching sampled frame; images and "
    "metadata-only results return null. Metadata-only searches require no inference. Hosted visual "
    "and similarity searches require search credits. inspect_library supplies folder names and "
    "stable IDs.";

// The availability mentioned here is reported through the availability enum of media_item_schema.
constexpr std::string_view kLocateMediaDescription =
    "Resolve asset IDs to ownership, paths, and opening availability in this app's local and "
    "connected-cloud index.";

// The rendition, start_ms and segment_start_ms named in this text are real schema keys, in
// read_media_input_schema and media_item_schema. Renaming one there means changing the prose too,
// since nothing ties them together.
constexpr std::string_view kReadMediaDescription =
    "Read a photo as an inline image (original or adapted to 5 MiB), or a video as a resource link "
    "for a client on this computer. Provider videos use the app's existing playback/export cache, "
    "pinned for 15 minutes. Use rendition=still only for an inline video thumbnail, not a frame at "
    "start_ms. Pass a search result's segment_start_ms as start_ms for a playback hint, not a clip. "
    "The client must support the source codec and file resources; a link alone does not mean "
    "playback or analysis succeeded. No window opens. Photos are derived from originals, not "
    "gallery thumbnails. OneDrive photos use originals; Photos uses the current rendering.";

constexpr std::string_view kOpenMediaDescription =
    "Open a photo or video on this computer. Local files use the default application; OneDrive "
    "media streams in this Zelm instance. This never opens another computer. A OneDrive URI is not "
    "a local filesystem path.";

constexpr std::string_view kListMediaDevicesDescription =
    "Return the identity and active media count for this computer and any connected cloud-owned "
    "library represented in its index.";

constexpr std::string_view kListMediaSourcesDescription =
    "List synced folder/source IDs and names directly from the local index. This is immediate and "
    "does not queue library work.";

constexpr std::string_view kInspectLibraryDescription =
    "List each source with its collections, groups, and recognized people nested beneath it.";

// "Exactly one" is enforced by the oneOf that tool_definitions attaches from source_rule, not by
// the input schema function.
constexpr std::string_view kInspectDuplicatesDescription =
    "Return one bounded page of complete duplicate sets for exactly one Zelm folder/source, "
    "matching the app's folder-scoped duplicate view. Every member includes its filename and "
    "stable asset ID.";

// Shown on the sort argument itself, not on the tool, and has to fit the three enum values listed
// there.
constexpr std::string_view kInspectDuplicatesSortDescription =
    "Order duplicate sets by their lowest pairwise cosine similarity, or return a random sample.";

constexpr std::string_view kInspectFaceCandidatesDescription =
    "Return one bounded page of unassigned face candidates for exactly one Zelm folder/source, "
    "matching the app's folder-scoped people workflow.";

// Shared opening text of the three manage tools. The collection tool uses it unchanged, while the
// group and person tools get their addendum joined on in manage_tool_definition.
constexpr std::string_view kOrganizationDescription =
    "Apply the requested organization change through Zelm's shared operation on the source that "
    "owns the selected IDs. Apple Photos collections synchronize editable native user albums, "
    "groups publish their photo selection to native albums, and favorites synchronize with Photos; "
    "people labels and group rules remain Zelm-specific. Deleting a mapped collection/group "
    "deletes its album, not its originals. OneDrive edits run on the cloud service. If pending or "
    "running, poll get_library_command before reporting completion; inspect native_sync errors.";

// Joined to the shared text after a single space, so it must begin a new sentence. The demand for
// both timestamps is also written as a rule for update_dates, and the two should change together.
constexpr std::string_view kGroupAddendum =
    "update_dates requires both start_timestamp and end_timestamp; pass null to remove either "
    "bound. Date and keyword changes use the app's automatic-fill engine. add_keyword accepts text "
    "and Zelm generates the embedding; never supply a vector. remove_keyword uses a keyword_id "
    "returned by inspect_library.";

// The two ID names given here are the ones inspect_face_candidates returns, with asset_id nested
// under asset in each candidate. They are also what the delete_candidate rule requires.
constexpr std::string_view kPersonAddendum =
    "edit_labels atomically applies photo-editor face moves/swaps using additions and removals. "
    "delete_candidate removes one false detection. Both use asset_id and face_embedding_id values "
    "returned by inspect_face_candidates.";

// The plan_id promised here is the argument that apply_media_deletion requires and that
// resolve_duplicates demands for delete_assets. The output schema shows just a generic command, so
// this text is where a client learns of it.
constexpr std::string_view kPreviewMediaDeletionDescription =
    "Review exact originals and favorite protection before deletion. Returns a 15-minute plan_id. "
    "No originals are moved by preview. Recovery retains files on the same drive for 30 days, then "
    "permanently removes them while Zelm is running and the drive is available. Storage is "
    "reclaimed only after permanent removal. For OneDrive sources, use the preview's "
    "onedrive_native policy instead: Microsoft's recycle bin and retention rules apply.";

constexpr std::string_view kApplyMediaDeletionDescription =
    "Move the exact reviewed plan into recoverable storage for 30 days before automatic permanent "
    "removal. Requires explicit confirmation. Changed files or library state invalidate the plan. "
    "include_favorites must be explicitly authorized. Use returned recovery IDs with restore_media "
    "before permanent removal. OneDrive originals instead go to Microsoft's recycle bin and must be "
    "restored in OneDrive.";

// The ID from inspect_activity is passed as recovery_id, the one required argument of the tool.
constexpr std::string_view kRestoreMediaDescription =
    "Restore an original and its saved library metadata, or undo a favorite, "
    "collection-membership, or face-label edit, using an ID from inspect_activity. Never "
    "overwrites an occupied original path or conflicting metadata.";

// Choosing a source is optional for this tool, so unlike the two paged inspections it gets no
// source_rule.
constexpr std::string_view kInspectActivityDescription =
    "List a bounded page of recovery and organization history. Select a source to inspect its "
    "owner; otherwise this computer is used. OneDrive activity is served from its cloud operation "
    "history. Purged files cannot be restored.";

// The figure of 100 repeats the maxItems given to asset_ids in set_favorites_input_schema; keep
// both in step.
constexpr std::string_view kSetFavoritesDescription =
    "Favorite or unfavorite up to 100 assets through the application's shared operation. Safe to "
    "retry with the same idempotency_key.";

constexpr std::string_view kExportMediaDescription =
    "Copy a local collection or group to a new unique export folder on this device. OneDrive "
    "selections are copied into OneDrive/Zelm by the server and return a tracked cloud command "
    "instead of a local manifest. Never overwrites originals or previous exports. Returns a "
    "bounded manifest and a local manifest_path, not an attachment. Inspect failed count before "
    "reporting success. Use an idempotency_key to avoid duplicate exports on retries.";

constexpr std::string_view kGetLibraryCommandDescription =
    "Check a pending native Apple Photos synchronization or asynchronous OneDrive operation using "
    "the returned command ID. Pending or running commands have not completed. Completed results "
    "include native_sync and per-item outcomes. This reads Zelm operation status, not shell "
    "commands.";

// The plan_id requirement stated here is also enforced by resolve_duplicates_rule, which applies
// to delete_assets and leaves mark_distinct free of it.
constexpr std::string_view kResolveDuplicatesDescription =
    "Mark candidates as distinct or move explicitly reviewed originals into recovery. Deletion "
    "requires a plan_id from preview_media_deletion; prefer apply_media_deletion for that step.";

// Attached to segment_start_ms inside media_item_schema, so it appears in the output of each tool
// that returns media items.
constexpr std::string_view kSegmentStartDescription =
    "Best-matching sampled video-frame timestamp in milliseconds for semantic or similarity video "
    "results; null for images and metadata-only results.";

// ---- input schemas --------------------------------------------------------------------------

json capture_date_schema(std::string_view description) {
  // The bound is cast to a signed type before it is negated. Negating the unsigned constant would
  // wrap around to 18437736874454810625 and leave a minimum far above the maximum. Negative values
  // are needed for dates before 1970: -86400 is the start of 31 December 1969 in UTC.
  json integer_form = {{"type", "integer"},
                       {"minimum", -static_cast<std::int64_t>(kMaxSafeInteger)},
                       {"maximum", kMaxSafeInteger}};
  // Length is the only check on the text form. YYYY-MM-DD takes 10 characters and a usual RFC 3339
  // time fits well within 40, but the schema does not test that the text is a date.
  json string_form = string_min_max(1, 40);
  // The description sits beside anyOf, so it covers both forms. A value is either a number or a
  // string and can match just one of the branches.
  return json{{"anyOf", json::array({std::move(integer_form), std::move(string_form)})},
              {"description", description}};
}

// Takes up to 20 names or IDs, each non-empty. There is no minItems, so an empty list validates
// here, unlike the asset lists built by string_array_schema.
json people_list_schema(std::string_view description) {
  return with_description(
      json{{"type", "array"}, {"items", string_min(1)}, {"maxItems", u64{20}}}, description);
}

// Every argument is optional, so an empty object is a valid search. Conditions between arguments,
// such as visual_query not being combined with similar_to_asset_id, are stated in the descriptions
// and not as schema keywords, so the schema alone accepts both.
json search_media_input_schema() {
  json p = json::object();
  p["media_type"] = with_description(
      string_enum({"image", "video"}),
      "Exact media-type filter. Always use when the user asks specifically for photos/images or videos.");
  // Source and device filters are independent keys here. No oneOf is attached, so source_id and
  // source_name may both be absent, as they may not be in the paged inspections.
  p["device_id"] = with_description(
      string_min(1),
      "Optional indexed device ID returned by list_media_devices. Use only to disambiguate sources "
      "across devices.");
  p["source_id"] = with_description(string_min(1), "Stable source ID returned by inspect_library.");
  // The limit of 200 characters is repeated wherever source_name is accepted: the paged
  // inspections, inspect_activity and the manage tools. A change here should be made there as
  // well.
  p["source_name"] = with_description(
      string_min_max(1, 200),
      "Exact case-insensitive user-assigned folder/source name returned by inspect_library. Use when "
      "the user mentions a named folder.");
  p["person"] = with_description(
      string_min(1),
      "One exact recognized-person name, matched case-insensitively. Always use this field when the "
      "user names one recognized person.");
  p["person_id"] = with_description(
      string_min(1), "Stable ID for one recognized person, returned by inspect_library.");
  // The list form asks for all the named people together, while person and person_id each take a
  // single one. The IDs and names have separate keys so that neither has to be guessed from the
  // text.
  p["people_ids"] = people_list_schema(
      "Stable recognized-person IDs. Every listed person must occur in each result.");
  p["people_names"] = people_list_schema(
      "Exact recognized-person names, matched case-insensitively. Every listed person must occur in "
      "each result.");
  // Both date bounds use the same schema builder and differ in their prose. For a date-only value
  // the text gives the first second of the day here and the last second for captured_to, so equal
  // dates cover one whole UTC day.
  p["captured_from"] = capture_date_schema(
      "Inclusive captured-date lower bound. Always use for 'after', 'since', 'from', or start-date "
      "constraints. Accepts Unix seconds, YYYY-MM-DD, or RFC 3339. Date-only values start at "
      "00:00:00 UTC.");
  p["captured_to"] = capture_date_schema(
      "Inclusive captured-date upper bound. Always use for 'before', 'until', 'to', or end-date "
      "constraints. Accepts Unix seconds, YYYY-MM-DD, or RFC 3339. Date-only values include the "
      "complete UTC calendar day through 23:59:59 UTC.");
  p["collection_id"] =
      with_description(string_min(1), "Only assets in this stable collection ID.");
  p["collection_name"] = with_description(
      string_min(1), "Only assets in a collection with this exact case-insensitive name.");
  p["group_id"] = with_description(string_min(1), "Only images in this stable automatic-group ID.");
  p["group_name"] = with_description(
      string_min(1), "Only images in a group with this exact case-insensitive name.");
  // The default is added first and the description second, but the two helpers write different
  // keys, so the nesting order does not change the result.
  p["favorites_only"] = with_description(with_default(typed("boolean"), false),
                                         "Return only assets marked as favorites.");
  p["duplicates_only"] =
      with_description(with_default(typed("boolean"), false),
                       "Only image assets shown in Zelm's potential-duplicates view.");
  p["has_reimagines_only"] = with_description(with_default(typed("boolean"), false),
                                              "Only source images that have generated reimagines.");
  // The default "any" is itself a member of the enum. Renaming that value means editing both
  // places in this expression.
  p["indexing_state"] = with_description(
      with_default(string_enum({"any", "indexed", "unindexed"}), "any"),
      "Filter by whether Zelm has finished creating a searchable embedding.");
  // "relevance" is the default even for a search without visual_query, since a schema default
  // cannot depend on another argument.
  p["sort"] = with_description(
      with_default(string_enum({"relevance", "newest", "oldest"}), "relevance"),
      "Result order. Newest/oldest use the media file's modification time, which is stable across "
      "cloud downloads.");
  p["visual_query"] = with_description(
      string_min_max(1, 500),
      "Optional unstructured visual content only, such as 'on a beach' or 'red car'. OCR-style "
      "queries such as text '<your text>' (for example: text 'STOP') rank approximate visual "
      "matches, not verified literal word matches or extracted transcripts. Never put a person "
      "name, captured date, folder/source, collection, group, favorite, indexing state, or media "
      "type here. Omit for metadata-only search.");
  // Has a key of its own so that an asset ID is never taken for descriptive text. The ID form is
  // the asset_id found in media items.
  p["similar_to_asset_id"] = with_description(
      string_min(1),
      "Optional stable Zelm asset ID for visual similarity search. Cannot be combined with "
      "visual_query.");
  // Leaving limit out stands for 20. A value of 0 is rejected, so this argument cannot be used to
  // ask for a page with no results.
  p["limit"] = with_description(with_default(integer_min_max(1, 100), u64{20}),
                                "Maximum results to return.");
  // Counts results, not pages: with limit 20, the third page starts at offset 40. The maximum is
  // 1000000 here, whereas the offsets of the inspection tools have no upper bound.
  p["offset"] = with_description(with_default(integer_min_max(0, 1000000), u64{0}),
                                 "Number of matching results to skip for pagination.");
  // The empty braces become an empty vector, which object_schema writes out as an empty required
  // list.
  return object_schema(std::move(p), {});
}

json locate_media_input_schema() {
  // Between 1 and 100 IDs per call. include_metadata defaults to false, in step with the output
  // schema, where metadata is not a required key.
  return object_of({{"asset_ids", string_array_schema(100)}, {"include_metadata", with_default(typed("boolean"), false)}},
                   {"asset_ids"});
}

// Only asset_id must be sent. With the defaults, a bare ID means rendition "auto" and a start at
// 0; the upper bound on start_ms keeps it within the integers a double can hold exactly.
json read_media_input_schema() {
  return object_of({{"asset_id", string_min_max(1, 200)},
                    {"rendition", with_default(string_enum({"auto", "still"}), "auto")},
                    {"start_ms", with_default(integer_min_max(0, kMaxSafeInteger), u64{0})}},
                   {"asset_id"});
}

// The asset is the one required argument, and a single ID at that, so opening several items takes
// several calls.
json open_media_input_schema() {
  return object_of({{"asset_id", string_min(1)}, {"idempotency_key", idempotency_key_schema()}}, {"asset_id"});
}

// Leaving device_id out is the way to apply no device filter, because the minimum length rejects
// an empty string.
json list_media_sources_input_schema() { return object_of({{"device_id", string_min(1)}}, {}); }

// All three arguments are optional. include_coverage is off by default, and in
// library_structure_output_schema coverage is the one source property that is not required.
json inspect_library_input_schema() {
  return object_of({{"include_coverage", with_default(typed("boolean"), false)},
                    {"device_id", string_min(1)},
                    {"source_id", string_min(1)}},
                   {});
}

// Returns a bare property map, not a finished schema, so callers can add keys before wrapping it
// in object_schema. Each call builds a fresh map, which lets inspect_duplicates add sort without
// affecting inspect_face_candidates.
json source_page_properties() {
  return properties_of({{"source_id", string_min(1)},
                        {"source_name", string_min_max(1, 200)},
                        {"device_id", string_min(1)},
                        {"offset", with_default(integer_min(0), u64{0})},
                        {"limit", with_default(integer_min_max(1, 100), u64{20})}});
}

json inspect_duplicates_input_schema() {
  json p = source_page_properties();
  // Added to the shared paging keys for this tool alone. The same three values appear again in the
  // page object of duplicate_sets_output_schema and must be kept equal.
  p["sort"] = with_description(
      with_default(string_enum({"most_similar", "least_similar", "random"}), "most_similar"),
      kInspectDuplicatesSortDescription);
  // Nothing is listed as required because neither source key is needed by itself. The rule that
  // one of them must be present is attached later, in tool_definitions.
  return object_schema(std::move(p), {});
}

json inspect_face_candidates_input_schema() { return object_schema(source_page_properties(), {}); }

// Exactly one of source_id and source_name names the source of a paged inspection.
json source_rule() { return json::array({required_only({"source_id"}), required_only({"source_name"})}); }

// Takes the same list of 1 to 100 assets as the other tools that act on assets directly. Repeated
// IDs pass, since the list does not ask for unique items.
json preview_media_deletion_input_schema() {
  return object_of({{"asset_ids", string_array_schema(100)}, {"idempotency_key", idempotency_key_schema()}},
                   {"asset_ids"});
}

// The assets are not named again: plan_id stands for the reviewed set. confirm_delete_originals
// has no default and is required, so a client has to state it, though the type alone admits false
// as well as true. include_favorites may be omitted and then stands at false.
json apply_media_deletion_input_schema() {
  return object_of({{"confirm_delete_originals", typed("boolean")},
                    {"idempotency_key", idempotency_key_schema()},
                    {"include_favorites", with_default(typed("boolean"), false)},
                    {"plan_id", string_min(1)}},
                   {"plan_id", "confirm_delete_originals"});
}

json restore_media_input_schema() {
  return object_of({{"idempotency_key", idempotency_key_schema()}, {"recovery_id", string_min(1)}}, {"recovery_id"});
}

// Neither source key is required and no rule links them, so a call with no source at all
// validates. That matches the tool text, which falls back to this computer.
json inspect_activity_input_schema() {
  return object_of({{"limit", with_default(integer_min_max(1, 100), u64{20})},
                    {"offset", with_default(integer_min(0), u64{0})},
                    {"source_id", string_min(1)},
                    {"source_name", string_min_max(1, 200)}},
                   {});
}

// favorite is required and has no default, so a client must say whether it is setting or clearing
// the mark.
json set_favorites_input_schema() {
  return object_of({{"asset_ids", string_array_schema(100)},
                    {"favorite", typed("boolean")},
                    {"idempotency_key", idempotency_key_schema()}},
                   {"asset_ids", "favorite"});
}

// selection_id may name a collection or a group, and selection_type says which, so both are
// required. watermark_id starts at 1: to export without one the key is left out, as 0 is rejected.
json export_media_input_schema() {
  return object_of({{"idempotency_key", idempotency_key_schema()},
                    {"selection_id", string_min(1)},
                    {"selection_type", string_enum({"collection", "group"})},
                    {"watermark_id", integer_min(1)}},
                   {"selection_type", "selection_id"});
}

// The default of 15000 lies inside the range 0 to 20000. Zero is a valid value, so a client can
// send wait_ms without asking for any wait.
json get_library_command_input_schema() {
  return object_of({{"command_id", string_min_max(1, 200)},
                    {"wait_ms", with_default(integer_min_max(0, 20000), u64{15000})}},
                   {"command_id"});
}

// plan_id and the confirmation stay optional at this level because mark_distinct needs neither.
// What delete_assets needs in addition is expressed by resolve_duplicates_rule, which
// tool_definitions attaches.
json resolve_duplicates_input_schema() {
  return object_of({{"asset_ids", string_array_schema(100)},
                    {"confirm_delete_originals", with_default(typed("boolean"), false)},
                    {"idempotency_key", idempotency_key_schema()},
                    {"include_favorites", with_default(typed("boolean"), false)},
                    {"operation", string_enum({"mark_distinct", "delete_assets"})},
                    {"plan_id", string_min(1)}},
                   {"operation", "asset_ids"});
}

// A deletion must name its plan and confirm it with the boolean true.
json resolve_duplicates_rule() {
  // The required entry matters: "properties" says nothing about a missing key, so without it the
  // condition would also hold for an object that has no operation. With it, {"operation":
  // "mark_distinct"} fails the test and the consequence is skipped.
  json condition = {{"properties", {{"operation", {{"const", "delete_assets"}}}}},
                    {"required", json::array({"operation"})}};
  // The key must be present and be true. The advertised default of false does not help, so a
  // delete_assets call that names a plan but omits the confirmation is rejected, as is one that
  // confirms without a plan.
  json consequence = {{"properties", {{"confirm_delete_originals", {{"const", true}}}}},
                      {"required", json::array({"plan_id", "confirm_delete_originals"})}};
  // Wrapped in an array because allOf takes a list of schemas, even when there is a single one.
  return json::array({json{{"if", std::move(condition)}, {"then", std::move(consequence)}}});
}

// ---- organisation tools ---------------------------------------------------------------------

json operation_test(json test) {
  // Takes whatever constrains the value, for example {"const": "create"} or an enum of several
  // operations. Requiring operation keeps the test from passing on an object that lacks it.
  return json{{"properties", {{"operation", std::move(test)}}}, {"required", json::array({"operation"})}};
}

// Builds one if/then pair without an else branch, so a rule whose test fails is satisfied. That is
// why rules for different operations can sit side by side in one allOf.
json rule(json test, json consequence) {
  return json{{"if", operation_test(std::move(test))}, {"then", std::move(consequence)}};
}

// Pairs one detected face with one person. Both keys are required and others are refused, the same
// closed form that object_schema gives. Face IDs start at 1, so 0 cannot stand for "no face".
json face_label_entry() {
  return json{{"type", "object"},
              {"properties", properties_of({{"face_embedding_id", integer_min(1)}, {"person_id", string_min(1)}})},
              {"required", json::array({"face_embedding_id", "person_id"})},
              {"additionalProperties", false}};
}

// ---- output schemas -------------------------------------------------------------------------

json command_result_schema() { return object_of({{"command", library_command_schema()}}, {"command"}); }

// Unlike command_result_schema, this also allows command to be null and adds a result beside it.
// Both keys are required, so an absent value is sent as null.
json command_poll_schema() {
  json result = nullable("object");
  // States openly that the object may hold any keys, in contrast to the closed objects used
  // elsewhere.
  result["additionalProperties"] = true;
  // A followed cloud command reports the service's own status, beyond the four of this device.
  json command = library_command_schema();
  // Assigning the key replaces the whole node, which drops the four-value enum.
  // library_command_schema builds a new object on each call, so the stricter status stays in place
  // for the other tools.
  command["properties"]["status"] = typed("string");
  // anyOf is used here, not nullable, because the non-null alternative is a full schema and not
  // just a type name.
  return object_of({{"command", json{{"anyOf", json::array({std::move(command), typed("null")})}}},
                    {"result", std::move(result)}},
                   {"command", "result"});
}

// For content whose keys are not fixed in advance, such as the filters echoed by a search.
json free_object() { return json{{"type", "object"}, {"additionalProperties", true}}; }

// All four keys are required, including coverage_warning. Its type is a plain string and not
// nullable, so having nothing to warn about cannot be expressed as null or by leaving the key out.
json search_results_schema() {
  return object_of({{"results", array_of(media_item_schema())},
                    {"requested_filters", free_object()},
                    {"coverage_warning", typed("string")},
                    {"search_backend", string_enum({"local", "remote", "local_and_onedrive"})}},
                   {"results", "requested_filters", "coverage_warning", "search_backend"});
}

// metadata is defined but not required, so a reply to a call that did not ask for it remains
// valid.
json located_media_schema() {
  return object_of({{"results", array_of(media_item_schema())}, {"metadata", free_object()}}, {"results"});
}

// One schema serves inline images and linked videos. The three required keys apply to both; the
// rest are optional because they depend on how the content is delivered. byte_length starts at 1,
// so an unknown size is left out and not reported as 0.
json media_content_schema() {
  return object_of({{"result", media_item_schema()},
                    {"mime_type", typed("string")},
                    {"content_kind", string_enum({"original_image", "adapted_image", "video_still", "video_stream"})},
                    {"byte_length", integer_min(1)},
                    {"content_url", typed("string")},
                    {"duration_ms", nullable("integer")},
                    {"start_ms", integer_min(0)},
                    {"requires_authentication", typed("boolean")},
                    {"delivery_status", string_enum({"not_fetched"})},
                    {"expires_at", typed("string")}},
                   {"result", "mime_type", "content_kind"});
}

json device_list_schema() {
  // The two timestamps are nullable and also required, so a device without one still reports the
  // key with null. This entry has two more keys than the device inside a media item:
  // last_indexed_at and active_assets.
  json entry = closed_object(properties_of({{"id", typed("string")},
                                            {"name", typed("string")},
                                            {"platform", typed("string")},
                                            {"last_seen_at", nullable("integer")},
                                            {"last_indexed_at", nullable("integer")},
                                            {"active_assets", integer_min(0)}}),
                             {"id", "name", "platform", "last_seen_at", "last_indexed_at", "active_assets"});
  return object_of({{"devices", array_of(std::move(entry))}}, {"devices"});
}

json source_list_schema() {
  // A flat entry without collections, groups or people, which belong to inspect_library. Each key
  // is required and none may be null.
  json entry = closed_object(properties_of({{"id", typed("string")},
                                            {"device_id", typed("string")},
                                            {"device_name", typed("string")},
                                            {"display_name", typed("string")},
                                            {"kind", typed("string")},
                                            {"active_assets", integer_min(0)}}),
                             {"id", "device_id", "device_name", "display_name", "kind", "active_assets"});
  return object_of({{"sources", array_of(std::move(entry))}}, {"sources"});
}

// The ID may be an integer or a string. The keyword_id argument of manage_group accepts both forms
// too, so an ID read here can be passed back as it is.
json keyword_entry_schema() {
  return closed_object(properties_of({{"id", type_pair("integer", "string")}, {"keyword", typed("string")}}),
                       {"id", "keyword"});
}

json organization_entry_schema() {
  // The rules hold the same three bounds the entry shows at its top level.
  const json start = nullable("integer");
  // These nodes are const and are copied into both places below, so the top level and the rules
  // object cannot drift apart.
  const json end = nullable("integer");
  const json keywords = array_of(keyword_entry_schema());
  // Inside rules all three keys are required, whereas at the top level of the entry they are
  // optional. An open bound in rules is therefore written as null.
  json rules = closed_object(properties_of({{"start_timestamp", start}, {"end_timestamp", end}, {"keywords", keywords}}),
                             {"start_timestamp", "end_timestamp", "keywords"});
  // Used for collections, groups and people alike. Only the identity and the two counts are
  // required, which lets an entry without date bounds or keywords use the same schema.
  return object_of({{"id", typed("string")},
                    {"name", typed("string")},
                    {"image_count", integer_min(0)},
                    {"video_count", integer_min(0)},
                    {"start_timestamp", start},
                    {"end_timestamp", end},
                    {"keywords", keywords},
                    {"rules", std::move(rules)}},
                   {"id", "name", "image_count", "video_count"});
}

json coverage_schema() {
  json issue_count = nullable("integer");
  // minimum applies to numbers alone, so null still passes while -1 is rejected.
  issue_count["minimum"] = u64{0};
  json issue = object_of({{"path", typed("string")}, {"reason", typed("string")}}, {"path", "reason"});
  // Every key is required. Where a figure may be missing, the type admits null, so a scan that has
  // not completed can be told apart from one with 0 issues.
  return object_of({{"known_assets", integer_min(0)},
                    {"visually_indexed_assets", integer_min(0)},
                    {"scan_completed_at", nullable("integer")},
                    {"scan_issue_count", std::move(issue_count)},
                    {"scan_issues_sample", array_of(std::move(issue))},
                    {"source_present", nullable("boolean")},
                    {"video_index", typed("string")},
                    {"ocr", typed("string")},
                    {"transcripts", typed("string")}},
                   {"known_assets", "visually_indexed_assets", "scan_completed_at", "scan_issue_count",
                    "scan_issues_sample", "source_present", "video_index", "ocr", "transcripts"});
}

}  // namespace

// Refusing additional properties means a misspelled argument is reported instead of ignored. It
// also makes the required list strict: a name that is missing from properties would be demanded by
// one keyword and forbidden by the other, and no object could validate. Nothing checks this, so
// add both together.
json object_schema(json properties, const std::vector<std::string>& required) {
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Set before the loop so that the key exists even when no names are given. An empty list yields
  // "required": [] and not a missing key.
  schema["required"] = json::array();
  for (const std::string& name : required) schema["required"].push_back(name);
  schema["additionalProperties"] = false;
  return schema;
}

// An empty list is rejected, so a tool that requires such a list always has something to act on.
// Uniqueness is not demanded, and a repeated ID passes. With a maximum of 1 the list must hold
// exactly one entry, which the assign_face rule relies on.
json string_array_schema(std::uint64_t max_items) {
  json schema = json::object();
  schema["type"] = "array";
  schema["items"] = string_min(1);
  schema["minItems"] = u64{1};
  schema["maxItems"] = max_items;
  return schema;
}

// Puts together one tool entry. The name does double duty: it is published to clients and also
// selects the output schema, so both places must spell it alike.
json tool_definition(const std::string& name, const std::string& title, const std::string& description,
                     json input_schema, bool read_only, bool destructive) {
  json definition = json::object();
  definition["name"] = name;
  definition["title"] = title;
  definition["description"] = description;
  definition["inputSchema"] = std::move(input_schema);
  // An unknown name does not fail here; it gets the empty closed object at the end of
  // tool_output_schema. A new tool therefore needs an entry there as well.
  definition["outputSchema"] = tool_output_schema(name);
  // Read-only tools are marked idempotent and all others are not. A tool that writes but can be
  // repeated without further effect has to correct the hint afterwards, as set_favorites does.
  definition["annotations"] = {
      {"readOnlyHint", read_only}, {"destructiveHint", destructive}, {"idempotentHint", read_only}};
  return definition;
}

// A function-local static is built once on first use, and that initialization is thread-safe in
// C++. The returned reference stays valid until static objects are destroyed at exit. The list
// becomes the operation enum, so a new name also needs a rule in manage_tool_definition, or
// nothing beyond operation will be required for it.
const std::vector<std::string>& manage_collection_operations() {
  static const std::vector<std::string> operations = {"create", "delete", "add_assets", "remove_assets"};
  return operations;
}

// Four of these are absent from the collection list: rename, update_dates, add_keyword and
// remove_keyword. The last three get rules of their own in the manage_group branch, while rename
// uses the shared one.
const std::vector<std::string>& manage_group_operations() {
  static const std::vector<std::string> operations = {
      "create", "rename", "update_dates", "delete", "add_assets", "remove_assets", "add_keyword",
      "remove_keyword"};
  return operations;
}

// There is no add_assets here; pictures reach a person through assign_face and edit_labels, which
// work on detected faces. The shared rule that mentions add_assets then never applies to this
// tool.
const std::vector<std::string>& manage_person_operations() {
  static const std::vector<std::string> operations = {
      "create", "rename", "delete", "assign_face", "remove_assets", "edit_labels", "delete_candidate"};
  return operations;
}

// Builds the schema in two layers. The flat property list says what may be sent for any operation,
// and the conditional rules added afterwards say what each operation needs. name selects the extra
// keys and rules, and id_property is the key that identifies the target.
json manage_tool_definition(const std::string& name, const std::string& title,
                            const std::vector<std::string>& operations, const std::string& id_property) {
  json p = json::object();
  p["operation"] = string_enum(operations);
  p["device_id"] = string_min(1);
  p["source_id"] = string_min(1);
  p["source_name"] = string_min_max(1, 200);
  // The key itself varies: "collection_id", "group_id" or "person_id". For groups and people it
  // must equal the name written out in the special rules below.
  p[id_property] = string_min(1);
  p["name"] = string_min_max(1, 200);
  // Allows up to 500 assets, five times the limit of the tools that act on assets directly.
  p["asset_ids"] = string_array_schema(500);
  // manage_collection matches neither branch and keeps just the common keys.
  if (name == "manage_group") {
    p["keyword"] = string_min_max(1, 200);
    // Accepts both ID forms that keyword_entry_schema can return, but excludes 0 and the empty
    // string.
    p["keyword_id"] = json{{"anyOf", json::array({integer_min(1), string_min(1)})}};
    // Null is a real value here and means removing the bound. The update_dates rule asks for both
    // keys, so a client cannot change one and leave the other unmentioned.
    p["start_timestamp"] = type_pair("integer", "null");
    p["end_timestamp"] = type_pair("integer", "null");
  } else if (name == "manage_person") {
    p["face_embedding_id"] = integer_min(1);
    p["asset_id"] = string_min(1);
    // Neither list has a minItems, so either may be empty, and each holds at most 100 entries.
    json labels = {{"type", "array"}, {"maxItems", u64{100}}, {"items", face_label_entry()}};
    // Copied first and moved on the next line. Swapping the two would leave additions with a
    // moved-from value.
    p["additions"] = labels;
    p["removals"] = std::move(labels);
  }
  // The default is false, and the delete rule below asks for an explicit true, so omitting the key
  // never counts as consent.
  p["confirm_delete"] = with_default(typed("boolean"), false);
  p["idempotency_key"] = idempotency_key_schema();

  // The flags cover the tool as a whole: because one of its operations is delete, the entire tool
  // is marked destructive, including calls that only create or rename. The definition has to exist
  // before the description and allOf can be changed on it.
  json definition = tool_definition(name, title, std::string(kOrganizationDescription),
                                    object_schema(std::move(p), {"operation"}), false, true);

  // "create" names its source by exactly one of source_id and source_name.
  json only_source_id = {{"required", json::array({"source_id"})},
                         {"not", {{"required", json::array({"source_name"})}}}};
  json only_source_name = {{"required", json::array({"source_name"})},
                           {"not", {{"required", json::array({"source_id"})}}}};
  // All rules go into one allOf, so each is checked and their order does not matter. An operation
  // matched by two rules must satisfy both.
  json rules = json::array();
  // With both source keys present, each branch fails on its "not"; with neither, each fails on its
  // "required". So {"operation": "create", "name": "Trip", "source_id": "s1"} passes, and adding
  // source_name to it makes it fail.
  rules.push_back(rule({{"const", "create"}},
                       {{"required", json::array({"name"})},
                        {"oneOf", json::array({std::move(only_source_id), std::move(only_source_name)})}}));
  // The common demand for a target ID. The list is the same for all three tools; a name that a
  // tool's operation enum lacks, such as rename for collections, does no harm because the enum
  // rejects that call anyway.
  rules.push_back(rule({{"enum", json::array({"rename", "delete", "add_assets", "remove_assets"})}},
                       {{"required", json::array({id_property})}}));
  // Adds name to what the previous rule asks. Naming the ID again changes nothing but lets this
  // rule be read by itself.
  rules.push_back(rule({{"const", "rename"}}, {{"required", json::array({id_property, "name"})}}));
  // required makes the client send the key and const makes it true. Without required, an omitted
  // key would pass, as "properties" ignores keys that are absent.
  rules.push_back(rule({{"const", "delete"}},
                       {{"required", json::array({id_property, "confirm_delete"})},
                        {"properties", {{"confirm_delete", {{"const", true}}}}}}));
  // Without this rule a call could name a target but no assets, since asset_ids is optional in the
  // flat list.
  rules.push_back(rule({{"enum", json::array({"add_assets", "remove_assets"})}},
                       {{"required", json::array({id_property, "asset_ids"})}}));

  if (name == "manage_group") {
    // Replaces the description set by tool_definition. The views are turned into std::string first
    // because they are joined with operator+.
    definition["description"] = std::string(kOrganizationDescription) + " " + std::string(kGroupAddendum);
    // Both bounds must be present, but either may be null, as the property types allow. To clear
    // the start and keep the end, a client sends null and the current end.
    rules.push_back(rule({{"const", "update_dates"}},
                         {{"required", json::array({"group_id", "start_timestamp", "end_timestamp"})}}));
    rules.push_back(rule({{"const", "add_keyword"}}, {{"required", json::array({"group_id", "keyword"})}}));
    rules.push_back(
        rule({{"const", "remove_keyword"}}, {{"required", json::array({"group_id", "keyword_id"})}}));
  } else if (name == "manage_person") {
    // Same joining as for groups, with the person text.
    definition["description"] = std::string(kOrganizationDescription) + " " + std::string(kPersonAddendum);
    // Two limits on asset_ids apply together: 1 to 500 from the flat list and 1 to 1 from this
    // rule. The result is exactly one asset, the one that goes with the single face_embedding_id.
    rules.push_back(rule({{"const", "assign_face"}},
                         {{"required", json::array({"person_id", "asset_ids", "face_embedding_id"})},
                          {"properties", {{"asset_ids", string_array_schema(1)}}}}));
    // Both lists are required, though either may be empty: a pure addition sends "removals": [].
    // person_id is not asked for here because each entry carries its own.
    rules.push_back(
        rule({{"const", "edit_labels"}}, {{"required", json::array({"asset_id", "additions", "removals"})}}));
    // No person is named, as the target is a detected face that is identified by its picture and
    // its face ID.
    rules.push_back(
        rule({{"const", "delete_candidate"}}, {{"required", json::array({"asset_id", "face_embedding_id"})}}));
  }
  // Set directly on the finished input schema, because object_schema has no parameter for extra
  // keywords. The closed property list stays in force beside the rules.
  definition["inputSchema"]["allOf"] = std::move(rules);
  return definition;
}

// Every key is required, so a command that has not been claimed or completed shows null in those
// fields and does not drop them. payload is typed as an object without listing its keys, because
// they differ by kind of command.
json library_command_schema() {
  return object_of({{"id", typed("string")},
                    {"device_id", typed("string")},
                    {"kind", typed("string")},
                    {"payload", typed("object")},
                    {"status", string_enum({"pending", "running", "succeeded", "failed"})},
                    {"attempt", typed("integer")},
                    {"requested_at", typed("integer")},
                    {"claimed_at", nullable("integer")},
                    {"completed_at", nullable("integer")},
                    {"result", nullable("object")},
                    {"error", nullable("string")}},
                   {"id", "device_id", "kind", "payload", "status", "attempt", "requested_at", "claimed_at",
                    "completed_at", "result", "error"});
}

json media_item_schema() {
  // Built separately because nullable alone carries no bound or description. The minimum applies
  // to numbers and lets null through.
  json segment = nullable("integer");
  segment["minimum"] = u64{0};
  segment["description"] = kSegmentStartDescription;
  // A shorter form of the entry in device_list_schema, without asset count and indexing time.
  json device = closed_object(properties_of({{"id", typed("string")},
                                             {"name", typed("string")},
                                             {"platform", typed("string")},
                                             {"last_seen_at", nullable("integer")}}),
                              {"id", "name", "platform", "last_seen_at"});
  json source = closed_object(
      properties_of({{"id", typed("string")}, {"display_name", typed("string")}, {"kind", typed("string")}}),
      {"id", "display_name", "kind"});
  // Every key is required, so a missing capture date or duration is written as null. captured_at
  // is text here, whereas the search bounds also accept integers. Tools that return media items
  // share this function, so a change shows in the output of search_media, locate_media and
  // read_media alike.
  return object_of({{"asset_id", typed("string")},
                    {"media_type", string_enum({"image", "video"})},
                    {"filename", typed("string")},
                    {"locator", typed("string")},
                    {"captured_at", nullable("string")},
                    {"duration_ms", nullable("integer")},
                    {"segment_start_ms", std::move(segment)},
                    {"distance", typed("number")},
                    {"device", std::move(device)},
                    {"source", std::move(source)},
                    {"availability", string_enum({"local_device", "different_device", "device_unspecified"})},
                    {"open_uri", typed("string")}},
                   {"asset_id", "media_type", "filename", "locator", "captured_at", "duration_ms", "segment_start_ms",
                    "distance", "device", "source", "availability", "open_uri"});
}

json library_structure_output_schema() {
  // Kept const because it is copied into three lists below; moving it into the first would leave
  // nothing for the other two.
  const json organization = organization_entry_schema();
  // coverage is the single property missing from the required list, so a reply to a call without
  // include_coverage stays valid. The three organization lists must be present even when empty.
  json source = closed_object(properties_of({{"id", typed("string")},
                                             {"device_id", typed("string")},
                                             {"device_name", typed("string")},
                                             {"display_name", typed("string")},
                                             {"kind", typed("string")},
                                             {"locator", typed("string")},
                                             {"active_assets", integer_min(0)},
                                             {"coverage", coverage_schema()},
                                             {"collections", array_of(organization)},
                                             {"groups", array_of(organization)},
                                             {"people", array_of(organization)}}),
                              {"id", "device_id", "device_name", "display_name", "kind", "locator", "active_assets",
                               "collections", "groups", "people"});
  return object_of({{"sources", array_of(std::move(source))}}, {"sources"});
}

// Used once at the top of a paged inspection, which covers a single source, so its entries need
// not repeat these names.
json source_summary_schema() {
  return object_of({{"id", typed("string")},
                    {"display_name", typed("string")},
                    {"device_id", typed("string")},
                    {"device_name", typed("string")}},
                   {"id", "display_name", "device_id", "device_name"});
}

// A reduced media item: it leaves out device, source, availability and distance.
json asset_summary_schema() {
  return object_of({{"asset_id", typed("string")},
                    {"media_type", string_enum({"image", "video"})},
                    {"filename", typed("string")},
                    {"locator", typed("string")},
                    {"captured_at", nullable("string")}},
                   {"asset_id", "media_type", "filename", "locator", "captured_at"});
}

json face_candidates_output_schema() {
  // bbox must hold exactly four numbers, since the minimum and maximum lengths are equal. The
  // schema fixes neither their order nor their range.
  json candidate = closed_object(
      properties_of({{"id", typed("string")},
                     {"face_embedding_id", typed("integer")},
                     {"bbox", json{{"type", "array"}, {"items", typed("number")}, {"minItems", u64{4}}, {"maxItems", u64{4}}}},
                     {"asset", asset_summary_schema()}}),
      {"id", "face_embedding_id", "bbox", "asset"});
  // next_offset is required but may be null, so a page without a successor can say so explicitly
  // beside has_more.
  json page = closed_object(properties_of({{"offset", typed("integer")},
                                           {"limit", typed("integer")},
                                           {"returned", typed("integer")},
                                           {"total", typed("integer")},
                                           {"has_more", typed("boolean")},
                                           {"next_offset", nullable("integer")}}),
                            {"offset", "limit", "returned", "total", "has_more", "next_offset"});
  return object_of({{"source", source_summary_schema()},
                    {"face_candidates", array_of(std::move(candidate))},
                    {"page", std::move(page)}},
                   {"source", "face_candidates", "page"});
}

json duplicate_sets_output_schema() {
  // A set has at least two assets, since a single one duplicates nothing. The assets array has no
  // minimum of its own, so the bound sits on asset_count alone.
  json set = closed_object(
      properties_of({{"id", typed("string")},
                     {"source_id", typed("string")},
                     {"device_id", typed("string")},
                     {"similarity_score", json{{"type", "number"}, {"minimum", u64{0}}, {"maximum", u64{1}}}},
                     {"asset_count", integer_min(2)},
                     {"assets", array_of(asset_summary_schema())}}),
      {"id", "source_id", "device_id", "similarity_score", "asset_count", "assets"});
  // Differs from the page of face candidates in that it reports sort and gives separate totals for
  // sets and assets: two sets of three pictures make total_sets 2 and total_assets 6.
  json page = closed_object(properties_of({{"offset", typed("integer")},
                                           {"limit", typed("integer")},
                                           {"sort", string_enum({"most_similar", "least_similar", "random"})},
                                           {"returned", typed("integer")},
                                           {"total_sets", typed("integer")},
                                           {"total_assets", typed("integer")},
                                           {"has_more", typed("boolean")},
                                           {"next_offset", nullable("integer")}}),
                            {"offset", "limit", "sort", "returned", "total_sets", "total_assets", "has_more",
                             "next_offset"});
  return object_of({{"source", source_summary_schema()},
                    {"duplicate_sets", array_of(std::move(set))},
                    {"page", std::move(page)}},
                   {"source", "duplicate_sets", "page"});
}

// Maps a tool name to the shape of its result. Nine tools have a schema of their own, eleven share
// the plain command result, and together these cover the twenty that tool_definitions lists.
json tool_output_schema(std::string_view name) {
  // These tools answer with a command record and not with direct data. inspect_activity is among
  // them although it is marked read-only, so the list does not follow that flag.
  static constexpr std::string_view kCommandResultTools[] = {
      "open_media",    "manage_collection", "preview_media_deletion", "apply_media_deletion",
      "restore_media", "inspect_activity",  "set_favorites",          "export_media",
      "manage_group",  "manage_person",     "resolve_duplicates"};
  if (name == "search_media") return search_results_schema();
  if (name == "locate_media") return located_media_schema();
  if (name == "read_media") return media_content_schema();
  if (name == "list_media_devices") return device_list_schema();
  if (name == "list_media_sources") return source_list_schema();
  if (name == "inspect_library") return library_structure_output_schema();
  if (name == "inspect_duplicates") return duplicate_sets_output_schema();
  if (name == "inspect_face_candidates") return face_candidates_output_schema();
  if (name == "get_library_command") return command_poll_schema();
  for (std::string_view tool : kCommandResultTools) {
    if (name == tool) return command_result_schema();
  }
  // Reached for names not listed above. The schema is an object that allows no keys at all, so a
  // tool that returned any data would not match it.
  return object_schema(json::object(), {});
}

json tool_definitions() {
  // std::string does not convert implicitly from a string_view, and tool_definition takes strings,
  // hence this small helper.
  auto plain = [](std::string_view description) { return std::string(description); };
  json tools = json::array();
  tools.push_back(tool_definition("search_media", "Search the Zelm media library", plain(kSearchMediaDescription),
                                  search_media_input_schema(), true, false));
  tools.push_back(tool_definition("locate_media", "Locate media files", plain(kLocateMediaDescription),
                                  locate_media_input_schema(), true, false));
  tools.push_back(tool_definition("read_media", "Read media", plain(kReadMediaDescription),
                                  read_media_input_schema(), true, false));
  // Opening a file changes no media, yet the tool is not marked read-only, which also leaves it
  // marked as not idempotent.
  tools.push_back(tool_definition("open_media", "Open a local media file", plain(kOpenMediaDescription),
                                  open_media_input_schema(), false, false));
  // Takes no arguments: the property map is empty and the object closed, so only {} validates.
  tools.push_back(tool_definition("list_media_devices", "List available media owners",
                                  plain(kListMediaDevicesDescription), object_schema(json::object(), {}), true,
                                  false));
  tools.push_back(tool_definition("list_media_sources", "List indexed folders", plain(kListMediaSourcesDescription),
                                  list_media_sources_input_schema(), true, false));
  tools.push_back(tool_definition("inspect_library", "Inspect local library organization",
                                  plain(kInspectLibraryDescription), inspect_library_input_schema(), true, false));
  // Held in a variable because the oneOf has to be added before the entry goes into the list.
  json duplicates = tool_definition("inspect_duplicates", "Inspect local duplicate sets",
                                    plain(kInspectDuplicatesDescription), inspect_duplicates_input_schema(), true,
                                    false);
  // oneOf demands exactly one match. With source_id alone the first branch matches; with both keys
  // two branches match and the call is rejected; with neither, none does.
  duplicates["inputSchema"]["oneOf"] = source_rule();
  tools.push_back(std::move(duplicates));
  json faces = tool_definition("inspect_face_candidates", "Inspect unassigned local faces",
                               plain(kInspectFaceCandidatesDescription), inspect_face_candidates_input_schema(),
                               true, false);
  // The same condition as for duplicates, built anew by a second call, so the two tools do not
  // share a node.
  faces["inputSchema"]["oneOf"] = source_rule();
  tools.push_back(std::move(faces));
  // The last argument becomes the ID key in the properties and in the shared rules. The operations
  // come from the public list, so the enum and that list cannot disagree.
  tools.push_back(manage_tool_definition("manage_collection", "Manage a collection", manage_collection_operations(),
                                         "collection_id"));
  // Not marked destructive, since it prepares a plan and moves no originals, but not read-only
  // either.
  tools.push_back(tool_definition("preview_media_deletion", "Preview recoverable deletion",
                                  plain(kPreviewMediaDeletionDescription), preview_media_deletion_input_schema(),
                                  false, false));
  // Marked destructive, in contrast to the preview that supplies its plan_id. The usual order is
  // preview first, then this call.
  tools.push_back(tool_definition("apply_media_deletion", "Apply reviewed deletion",
                                  plain(kApplyMediaDeletionDescription), apply_media_deletion_input_schema(), false,
                                  true));
  tools.push_back(tool_definition("restore_media", "Restore media or undo an edit", plain(kRestoreMediaDescription),
                                  restore_media_input_schema(), false, false));
  tools.push_back(tool_definition("inspect_activity", "Inspect recovery activity", plain(kInspectActivityDescription),
                                  inspect_activity_input_schema(), true, false));
  json favorites = tool_definition("set_favorites", "Set media favorites", plain(kSetFavoritesDescription),
                                   set_favorites_input_schema(), false, false);
  // Setting the same mark twice leaves the same state, so retries are safe.
  favorites["annotations"]["idempotentHint"] = true;
  tools.push_back(std::move(favorites));
  tools.push_back(tool_definition("export_media", "Export a collection or group", plain(kExportMediaDescription),
                                  export_media_input_schema(), false, false));
  // Marked read-only, so it is also marked idempotent, which suits a tool that clients are told to
  // poll.
  tools.push_back(tool_definition("get_library_command", "Check a library command",
                                  plain(kGetLibraryCommandDescription), get_library_command_input_schema(), true,
                                  false));
  tools.push_back(
      manage_tool_definition("manage_group", "Manage a group", manage_group_operations(), "group_id"));
  // "person_id" has to match the key written out in the assign_face rule.
  tools.push_back(manage_tool_definition("manage_person", "Manage a recognized person", manage_person_operations(),
                                         "person_id"));
  // Destructive as a whole because delete_assets is one of its two operations, even though
  // mark_distinct removes nothing.
  json resolve = tool_definition("resolve_duplicates", "Resolve local duplicate candidates",
                                 plain(kResolveDuplicatesDescription), resolve_duplicates_input_schema(), false, true);
  // Added after the definition is built, like the rules of the manage tools. Without this line the
  // schema would accept delete_assets with neither plan nor confirmation.
  resolve["inputSchema"]["allOf"] = resolve_duplicates_rule();
  tools.push_back(std::move(resolve));
  return tools;
}

}  // namespace kestrova::local_mcp
