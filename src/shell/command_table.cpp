// The rows of the command table: the whole protocol between the front end and the back end.
#include <algorithm>

#include "shell/commands.h"

namespace kestrova::commands {
namespace {

using K = Kind;
constexpr Mode I = Mode::Inline;
constexpr Mode T = Mode::Task;

// ---- application shell -------------------------------------------------------------------------
constexpr Param p_check_for_app_updates[] = {{"app", K::App}, {"state", K::State}};
// State is one of the injected kinds, which the decoder skips instead of reading from the payload.
// The command therefore decodes to an empty args object, and the page has nothing to supply.
constexpr Param p_hide_app_update_notification[] = {{"state", K::State}};
// Five rows share this list: the update installer, the log file opener and the three model
// downloads. A parameter added here is demanded of all five, so give a command its own list when
// it alone changes.
constexpr Param p_app_only[] = {{"app", K::App}};
// ---- settings ----------------------------------------------------------------------------------
constexpr Param p_queue_only[] = {{"queue", K::Queue}};
// Parameters are checked in the order written, and the first failure is the one reported. With the
// two services listed first, a missing service is named before a bad settings value; p_add_folder
// lists its queue last and so reports payload errors first.
constexpr Param p_update_app_settings[] = {
    {"syncHandle", K::SyncHandle}, {"queue", K::Queue}, {"settings", K::AppSettings}};
// ---- folders -----------------------------------------------------------------------------------
constexpr Param p_add_folder[] = {{"folderPath", K::Text},  {"folderName", K::OptionalText},
                                  {"toOptimize", K::Flag},  {"detectFaces", K::Flag},
                                  {"maxSideSize", K::Integer}, {"queue", K::Queue}};
// The id is text here, unlike the numeric ids elsewhere: "7" passes, while the number 7 is refused
// as an integer where a string was expected.
constexpr Param p_cancel_queue_operation[] = {{"id", K::Text}, {"queue", K::Queue}};
// Shared by five rows of both modes: deleting and getting a folder, the ungrouped count, and the
// listings of faces and groups. The mode belongs to the row, so sharing a list does not tie the
// rows' modes together.
constexpr Param p_folder_id[] = {{"folderId", K::Integer}};
constexpr Param p_refresh_folder[] = {{"folderId", K::Integer}, {"queue", K::Queue}};
// There is no partial update: every key but folderName must be present, so a caller that changes
// one setting still sends the others. A missing folderName reaches the body as null.
constexpr Param p_update_folder_settings[] = {
    {"folderId", K::Integer},   {"toOptimize", K::Flag},          {"maxSideSize", K::Integer},
    {"folderPath", K::Text},    {"folderName", K::OptionalText},  {"detectFaces", K::Flag},
    {"nonRepeatingGroups", K::Flag}};
// ---- images and videos -------------------------------------------------------------------------
constexpr Param p_copy_image_to_clipboard[] = {{"app", K::App}, {"imagePath", K::Text}};
// Used for deleting an image, for both favourites commands and for get_image_faces; the key must
// stay imageId for all four.
constexpr Param p_image_id[] = {{"imageId", K::Integer}};
constexpr Param p_video_id[] = {{"videoId", K::Integer}};
// The page must send folderId, offset and limit. The remaining five filters may be left out or
// null, and either way the body finds the key in its args with a null value, so it can look each
// one up without testing for presence.
constexpr Param p_list_images[] = {
    {"state", K::State},           {"folderId", K::Integer},          {"offset", K::Integer},
    {"limit", K::Integer},         {"searchTerm", K::OptionalText},   {"startTimestamp", K::OptionalInteger},
    {"endTimestamp", K::OptionalInteger}, {"imageId", K::OptionalInteger}, {"peopleIds", K::OptionalIntegerList}};
// Mirrors p_list_images except that videoId replaces imageId. A filter meant for both listings has
// to be added to both arrays.
constexpr Param p_list_videos[] = {
    {"state", K::State},           {"folderId", K::Integer},          {"offset", K::Integer},
    {"limit", K::Integer},         {"searchTerm", K::OptionalText},   {"startTimestamp", K::OptionalInteger},
    {"endTimestamp", K::OptionalInteger}, {"videoId", K::OptionalInteger}, {"peopleIds", K::OptionalIntegerList}};
// Keys are matched exactly, so the spelling is part of the protocol: open_image and open_video
// expect path, whereas read_image_file expects filePath and the watermark previews expect
// imagePath.
constexpr Param p_path[] = {{"path", K::Text}};
constexpr Param p_open_synced_asset[] = {{"app", K::App}, {"assetId", K::Text}};
// ---- search, collections, favourites -----------------------------------------------------------
constexpr Param p_collection_image[] = {{"collectionId", K::Integer}, {"imageId", K::Integer}};
constexpr Param p_collection_video[] = {{"collectionId", K::Integer}, {"videoId", K::Integer}};
// Shared by create_collection and create_face. Decoding asks only that name is a string, so an
// empty one gets through to the body.
constexpr Param p_folder_name[] = {{"folderId", K::Integer}, {"name", K::Text}};
constexpr Param p_collection_id[] = {{"collectionId", K::Integer}};
constexpr Param p_folder_page[] = {{"folderId", K::Integer}, {"offset", K::Integer}, {"limit", K::Integer}};
// Arguments are looked up by key, so having limit before offset, the reverse of p_folder_page,
// does not change what the page sends. It decides only which key is named first when both are
// missing: limit here, offset there.
constexpr Param p_list_collections[] = {
    {"folderId", K::Integer}, {"loadImages", K::Flag}, {"limit", K::Integer}, {"offset", K::Integer}};
constexpr Param p_materialize_collection[] = {{"app", K::App},
                                              {"collectionId", K::Integer},
                                              {"watermarkId", K::OptionalInteger},
                                              {"downloadDirectory", K::OptionalText}};
// ---- faces, groups, duplicates -----------------------------------------------------------------
constexpr Param p_add_group_keyword[] = {{"queue", K::Queue}, {"groupId", K::Integer}, {"keyword", K::Text}};
// Adding to a face needs the embeddingId, while p_delete_image_from_face accepts a missing or null
// one. The two lists look alike but are not interchangeable.
constexpr Param p_add_image_to_face[] = {
    {"queue", K::Queue}, {"embeddingId", K::Integer}, {"faceId", K::Integer}, {"imageId", K::Integer}};
constexpr Param p_queue_group_image[] = {{"queue", K::Queue}, {"groupId", K::Integer}, {"imageId", K::Integer}};
constexpr Param p_create_group[] = {{"queue", K::Queue},
                                    {"folderId", K::Integer},
                                    {"name", K::Text},
                                    {"startTimestamp", K::OptionalInteger},
                                    {"endTimestamp", K::OptionalInteger}};
// Here the embedding is the required key and the image the optional one, the other way round from
// p_delete_image_from_face.
constexpr Param p_delete_face_image_embedding[] = {{"embeddingId", K::Integer}, {"imageId", K::OptionalInteger}};
constexpr Param p_group_id[] = {{"groupId", K::Integer}};
constexpr Param p_delete_image_from_face[] = {
    {"queue", K::Queue}, {"embeddingId", K::OptionalInteger}, {"faceId", K::Integer}, {"imageId", K::Integer}};
// SmallInteger is held to the signed 32-bit range: 2147483647 passes and 2147483648 is refused as
// an invalid value for i32, though an Integer parameter would take it.
constexpr Param p_small_id[] = {{"id", K::SmallInteger}};
constexpr Param p_get_group_images[] = {
    {"groupId", K::Integer}, {"folderId", K::Integer}, {"limit", K::Integer}, {"offset", K::Integer}};
// The sort text is not compared with a list of known orders while decoding; any string, or none,
// is handed to the body.
constexpr Param p_get_potential_duplicates[] = {{"folderId", K::Integer}, {"sort", K::OptionalText}};
constexpr Param p_list_face_images[] = {{"faceId", K::Integer}, {"limit", K::Integer}, {"offset", K::Integer}};
constexpr Param p_materialize_group[] = {{"app", K::App},
                                         {"groupId", K::Integer},
                                         {"watermarkId", K::OptionalInteger},
                                         {"downloadDirectory", K::OptionalText}};
constexpr Param p_remove_group_keyword[] = {{"queue", K::Queue}, {"keywordId", K::Integer}};
constexpr Param p_rename_group[] = {{"groupId", K::Integer}, {"name", K::Text}};
// Both lists are required even when one side has no changes, in which case the page sends []. Each
// element must be an array of exactly two 64-bit integers, so [[5, 9]] passes and [[5]] does not.
constexpr Param p_save_image_face_assignments[] = {
    {"queue", K::Queue}, {"imageId", K::Integer}, {"additions", K::PairList}, {"removals", K::PairList}};
constexpr Param p_set_non_duplicates[] = {{"imageIds", K::IntegerList}};
// A timestamp left out and one sent as null both arrive as null, so the body cannot tell "leave
// unchanged" from "clear". Keep that in mind before giving the two different meanings.
constexpr Param p_update_group_timestamps[] = {{"queue", K::Queue},
                                               {"groupId", K::Integer},
                                               {"startTimestamp", K::OptionalInteger},
                                               {"endTimestamp", K::OptionalInteger}};
// ---- recovery ----------------------------------------------------------------------------------
constexpr Param p_apply_media_deletion[] = {{"planId", K::Text}, {"includeFavorites", K::Flag}};
// Neither list may be omitted. To preview images alone the page sends videoIds as [], which
// decodes as a valid empty list.
constexpr Param p_preview_media_deletion[] = {{"imageIds", K::IntegerList}, {"videoIds", K::IntegerList}};
// When cloud is left out the body receives null rather than false, so it has to handle three
// states.
constexpr Param p_recovery_history[] = {{"offset", K::Integer}, {"limit", K::Integer}, {"cloud", K::OptionalFlag}};
constexpr Param p_restore_recovery[] = {{"app", K::App}, {"recoveryId", K::Text}};
// ---- exports, watermarks, reimagine ------------------------------------------------------------
constexpr Param p_watermark_input[] = {{"input", K::CreateWatermarkInput}};
constexpr Param p_reimagine_id[] = {{"reimagineId", K::SmallInteger}};
constexpr Param p_watermark_id[] = {{"watermarkId", K::Integer}};
constexpr Param p_generate_watermark_preview[] = {{"imagePath", K::Text}, {"watermarkId", K::Integer}};
constexpr Param p_find_missing_watermark_glyphs[] = {{"text", K::Text}};
constexpr Param p_generate_watermark_preview_from_input[] = {{"imagePath", K::Text},
                                                             {"input", K::CreateWatermarkInput}};
// Same key as p_folder_id but limited to 32 bits, so the two lists accept different ranges and
// cannot be merged without changing what get_reimagines accepts.
constexpr Param p_small_folder_id[] = {{"folderId", K::SmallInteger}};
constexpr Param p_read_image_file[] = {{"filePath", K::Text}};
constexpr Param p_reimagine[] = {{"prompt", K::Text},
                                 {"inputImagePath", K::Text},
                                 {"imageId", K::SmallInteger},
                                 {"rewrite", K::Flag},
                                 {"reimagineAspectRatio", K::OptionalText}};
// The input is the same full record as for creation. Its required fields must all be sent again; a
// missing one fails the decode instead of keeping the stored value.
constexpr Param p_update_watermark[] = {{"watermarkId", K::Integer}, {"input", K::CreateWatermarkInput}};
// ---- account -----------------------------------------------------------------------------------
constexpr Param p_complete_oauth_login[] = {{"callbackUrl", K::Text}};
// An omitted replaceUnreadableVault becomes null, not false, in the decoded args.
constexpr Param p_set_app_key[] = {{"appKey", K::Text}, {"replaceUnreadableVault", K::OptionalFlag}};
constexpr Param p_begin_oauth_login[] = {{"replaceUnreadableVault", K::OptionalFlag}};
// ---- sync --------------------------------------------------------------------------------------
constexpr Param p_handle_only[] = {{"handle", K::SyncHandle}};
// The handle is injected, so the page sends only name. An injected key appears nowhere but in the
// "state not managed" failure text, which is why handle here and syncHandle in
// p_update_app_settings can name the same service kind.
constexpr Param p_rename_sync_device[] = {{"handle", K::SyncHandle}, {"name", K::Text}};
// ---- OneDrive, Apple Photos, local MCP ---------------------------------------------------------
constexpr Param p_onedrive_request[] = {{"action", K::Text}, {"args", K::AnyJson}, {"progress", K::OptionalChannel}};
// AnyJson takes any value, null included, but is not an optional kind: leaving args out fails as a
// missing key, while sending it as null passes. The action text is not checked against known
// actions at this level.
constexpr Param p_apple_photos_request[] = {{"action", K::Text}, {"args", K::AnyJson}, {"queue", K::Queue}};
constexpr Param p_integration_id[] = {{"integrationId", K::Text}};

// With no parameters the decoder's loop has no work, so the payload is ignored whatever its form,
// a bytes payload included.
constexpr std::span<const Param> none{};

// Rows are grouped by subject, not sorted; kByName supplies the order for lookups. A row's
// position is also its slot in the dispatcher's array of bodies, computed from its address. Each
// params span points at one of the arrays above, whose static storage keeps it valid for the whole
// run.
constexpr CommandRow kRows[] = {
    // application shell
    {"check_for_app_updates", T, p_check_for_app_updates},
    {"hide_app_update_notification", T, p_hide_app_update_notification},
    {"install_app_update", T, p_app_only},
    {"open_log_file", T, p_app_only},
    // library database and settings
    {"complete_onboarding", I, none},
    {"get_app_settings", T, none},
    {"resume_pending_indexing", I, p_queue_only},
    {"should_show_onboarding", I, none},
    {"update_app_settings", T, p_update_app_settings},
    // folders and queue
    {"add_folder", T, p_add_folder},
    {"cancel_queue_operation", I, p_cancel_queue_operation},
    {"delete_folder", I, p_folder_id},
    {"get_folder", I, p_folder_id},
    {"get_queue_status", I, p_queue_only},
    {"list_folders", I, none},
    {"refresh_folder", T, p_refresh_folder},
    {"update_folder_settings", I, p_update_folder_settings},
    // images and videos
    {"copy_image_to_clipboard", I, p_copy_image_to_clipboard},
    {"delete_image", T, p_image_id},
    {"delete_video", T, p_video_id},
    {"list_images", T, p_list_images},
    {"list_videos", T, p_list_videos},
    {"open_image", I, p_path},
    {"open_synced_asset", I, p_open_synced_asset},
    {"open_video", I, p_path},
    // embeddings and local inference
    {"download_local_face_model", T, p_app_only},
    {"download_local_image_model", T, p_app_only},
    {"download_local_model", T, p_app_only},
    {"get_local_model_status", I, none},
    {"is_local_model_available", I, none},
    // search, collections, favourites
    {"add_image_to_collection", T, p_collection_image},
    {"add_image_to_favorites", T, p_image_id},
    {"add_video_to_collection", T, p_collection_video},
    {"add_video_to_favorites", T, p_video_id},
    {"create_collection", T, p_folder_name},
    {"delete_collection", T, p_collection_id},
    {"delete_image_from_collection", T, p_collection_image},
    {"delete_image_from_favorites", T, p_image_id},
    {"delete_video_from_collection", T, p_collection_video},
    {"delete_video_from_favorites", T, p_video_id},
    {"get_favorite_images", T, p_folder_page},
    {"get_favorite_videos", T, p_folder_page},
    {"list_collections", T, p_list_collections},
    {"materialize_collection", T, p_materialize_collection},
    // faces, groups, duplicates
    {"add_group_keyword", T, p_add_group_keyword},
    {"add_image_to_face", T, p_add_image_to_face},
    {"add_image_to_group", T, p_queue_group_image},
    {"create_face", T, p_folder_name},
    {"create_group", T, p_create_group},
    {"delete_face_image_embedding", T, p_delete_face_image_embedding},
    {"delete_group", T, p_group_id},
    {"delete_image_from_face", T, p_delete_image_from_face},
    {"delete_image_from_group", T, p_queue_group_image},
    {"get_face_by_id", I, p_small_id},
    {"get_group_images", T, p_get_group_images},
    {"get_image_faces", T, p_image_id},
    {"get_potential_duplicates", T, p_get_potential_duplicates},
    {"get_ungrouped_image_count", I, p_folder_id},
    {"list_face_images", T, p_list_face_images},
    {"list_faces", T, p_folder_id},
    {"list_groups", T, p_folder_id},
    {"materialize_group", T, p_materialize_group},
    {"remove_group_keyword", T, p_remove_group_keyword},
    {"rename_group", T, p_rename_group},
    {"save_image_face_assignments", T, p_save_image_face_assignments},
    {"set_non_duplicates", I, p_set_non_duplicates},
    {"update_group_timestamps", T, p_update_group_timestamps},
    // recoverable deletion and history
    {"apply_media_deletion", T, p_apply_media_deletion},
    {"preview_media_deletion", T, p_preview_media_deletion},
    {"recovery_history", T, p_recovery_history},
    {"restore_recovery", T, p_restore_recovery},
    // exports, watermarks, reimagine
    {"create_watermark", I, p_watermark_input},
    {"delete_reimagine", T, p_reimagine_id},
    {"delete_watermark", I, p_watermark_id},
    {"find_missing_watermark_glyphs", I, p_find_missing_watermark_glyphs},
    {"generate_watermark_preview", T, p_generate_watermark_preview},
    {"generate_watermark_preview_from_input", T, p_generate_watermark_preview_from_input},
    {"get_random_preview_image", I, none},
    {"get_reimagines", T, p_small_folder_id},
    {"get_watermark", I, p_watermark_id},
    {"list_watermarks", I, none},
    {"read_image_file", I, p_read_image_file},
    {"reimagine", T, p_reimagine},
    {"update_watermark", I, p_update_watermark},
    // account, credentials, cloud client
    {"begin_oauth_login", I, p_begin_oauth_login},
    {"complete_oauth_login", I, p_complete_oauth_login},
    {"disconnect_oauth_session", I, none},
    {"get_oauth_session_status", T, none},
    {"get_user_info", T, none},
    {"has_app_key", T, none},
    {"set_app_key", T, p_set_app_key},
    {"validate_app_key", T, none},
    {"validate_remote_app_key", T, none},
    // cloud sync
    {"get_sync_status", I, p_handle_only},
    {"library_coverage", T, none},
    {"rename_sync_device", I, p_rename_sync_device},
    {"sync_now", I, p_handle_only},
    // OneDrive, Apple Photos
    {"onedrive_request", T, p_onedrive_request},
    {"apple_photos_request", T, p_apple_photos_request},
    // local MCP
    {"connect_local_mcp_integration", I, p_integration_id},
    {"disconnect_local_mcp_integration", I, p_integration_id},
    {"list_local_mcp_integrations", I, none},
    {"local_mcp_configuration", I, none},
};

// The array takes its length from the rows, so this catches a row added or removed without
// updating kCommandCount, which also sizes kByName and bounds its loops.
static_assert(std::size(kRows) == kCommandCount);
// Pins the number of inline rows, so a mode flipped by accident stops the build. A deliberate
// change of mode, or a new inline row, must change 36 as well.
static_assert(std::count_if(std::begin(kRows), std::end(kRows), [](const CommandRow& r) { return r.mode == I; }) == 36);

// The bounds fit the table exactly: sync_now has 8 characters and
// generate_watermark_preview_from_input has 37. A shorter or longer new name fails the
// static_assert below until they are widened.
constexpr std::size_t kMinNameLength = 8;
constexpr std::size_t kMaxNameLength = 37;

// Row indices sorted by name, computed at build time, so a lookup is a binary search over
// fixed strings and needs neither start-up work nor allocation.
constexpr auto kByName = [] {
  // One byte per index is enough for up to 256 rows; beyond that the cast in the loop would wrap
  // and some rows could not be reached, so a larger table needs a wider type here and in both
  // comparators.
  std::array<std::uint8_t, kCommandCount> order{};
  for (std::size_t i = 0; i < kCommandCount; ++i) order[i] = static_cast<std::uint8_t>(i);
  // Orders indices by the names they refer to and leaves the rows in place. The smallest name is
  // add_folder, the tenth row, so the first entry is 9.
  std::sort(order.begin(), order.end(), [](std::uint8_t a, std::uint8_t b) { return kRows[a].name < kRows[b].name; });
  return order;
}();

constexpr bool names_unique_and_in_bounds() {
  // Equal names end up side by side once sorted, so comparing neighbours finds any duplicate. A
  // duplicate has to be refused because find_command could return only one of the two rows.
  for (std::size_t i = 1; i < kCommandCount; ++i) {
    if (kRows[kByName[i - 1]].name == kRows[kByName[i]].name) return false;
  }
  for (const auto& row : kRows) {
    // Keeps the early length test in find_command correct: a row outside the bounds would be in
    // the table and yet never found.
    if (row.name.size() < kMinNameLength || row.name.size() > kMaxNameLength) return false;
  }
  return true;
}
static_assert(names_unique_and_in_bounds());

}  // namespace

std::span<const CommandRow> all_commands() { return kRows; }

// Returns a pointer into the static table, or null for an unknown name. Callers may keep the
// pointer, and row_index depends on it being the table's own element and not a copy.
const CommandRow* find_command(std::string_view name) {
  // Turns away empty and overlong names before any string comparison.
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return nullptr;
  // The comparator must order names exactly as the sort of kByName did, or the binary search would
  // miss rows that exist.
  auto it = std::lower_bound(kByName.begin(), kByName.end(), name,
                             [](std::uint8_t index, std::string_view key) { return kRows[index].name < key; });
  // lower_bound gives the first name not less than the key, which need not be equal. For
  // "get_face" it stops at get_face_by_id, and the comparison turns that into null; a key beyond
  // validate_remote_app_key gives end(), which must be tested before it is dereferenced.
  if (it == kByName.end() || kRows[*it].name != name) return nullptr;
  return &kRows[*it];
}

}  // namespace kestrova::commands
