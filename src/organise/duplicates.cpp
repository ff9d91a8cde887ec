/*
 * Reads the folder's `duplicate_items` rows into sets, scores and orders them, cuts pages, and
 * takes images out of their sets. `load_members` groups the sorted rows into `Pending` sets,
 * `score` fills in each similarity, and one of the two ordering functions arranges them. The
 * scored orders need every score before sorting. A random page sorts first on a light load and
 * reads vectors just for the sets it returns. The load helpers report trouble by throwing, and
 * `guarded` turns that into an `Outcome` at the public boundary. The two commands at the end wrap
 * this work with opening and closing the library and with user-facing errors.
 */
#include "organise/duplicates.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <map>
#include <set>
#include <span>

#include <fmt/format.h>
#include <zelm-analysis/src/lib.h>

#include "media/images.h"
#include "organise/faces.h"

namespace kestrova::duplicates {
namespace {

// Carries a message out of the load and score helpers. `guarded` catches it as a `std::exception`,
// and its text becomes the returned error.
class LoadFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The member query. The light form answers the same rows without reading any vector (a vec0 row
// always has one), for the random order that scores only the sets of its page.
constexpr const char* kMembersSql =
    "SELECT f.source_uuid, d.cluster_id, d.image_id, a.id,\n"
    "a.media_type, a.filename, a.locator, a.captured_at, e.vector\n"
    "FROM duplicate_items d\n"
    "JOIN images i ON i.id = d.image_id\n"
    "JOIN folders f ON f.id = d.folder_id\n"
    "JOIN media_assets a ON a.legacy_image_id = i.id AND a.deleted_at IS NULL\n"
    "LEFT JOIN image_embeddings e ON e.id = i.id\n"
    "WHERE d.folder_id = ?1 AND (e.vector IS NOT NULL OR ?2=1)\n"
    "ORDER BY f.source_uuid, d.cluster_id, d.image_id";
// Whether an image has its vector is asked of the vector table's own row index: a lookup through
// the virtual table costs far more per row than the rest of the query.
constexpr const char* kMembersLightSql =
    "SELECT f.source_uuid, d.cluster_id, d.image_id, a.id,\n"
    "a.media_type, a.filename, a.locator, a.captured_at, NULL\n"
    "FROM duplicate_items d\n"
    "JOIN images i ON i.id = d.image_id\n"
    "JOIN folders f ON f.id = d.folder_id\n"
    "JOIN media_assets a ON a.legacy_image_id = i.id AND a.deleted_at IS NULL\n"
    "WHERE d.folder_id = ?1 AND (?2=1 OR " KESTROVA_SQL_IMAGE_HAS_VECTOR("i.id") ")\n"
    "ORDER BY f.source_uuid, d.cluster_id, d.image_id";

std::string text_column(const db::Statement& row, int column, const char* name) {
  // SQLite would silently convert a number to text on reading, so the stored type is tested first.
  // The test has to precede the read, because a converting read leaves the reported type
  // undefined. NULL is refused too, so nullable columns are checked by the caller beforehand.
  if (sqlite3_column_type(row.raw(), column) != SQLITE_TEXT)
    throw LoadFailure(fmt::format("Invalid column type at index: {}, name: {}", column, name));
  return row.column_text(column);
}
std::int64_t int_column(const db::Statement& row, int column, const char* name) {
  if (sqlite3_column_type(row.raw(), column) != SQLITE_INTEGER)
    throw LoadFailure(fmt::format("Invalid column type at index: {}, name: {}", column, name));
  return row.column_int64(column);
}

// A set being built: its members and, while it waits for its score, their vectors.
struct Pending {
  DuplicateSet set;
  // Runs parallel to `set.members`: `vectors[i]` belongs to `members[i]`. An entry is empty when
  // the query returned no vector for that member.
  std::vector<std::vector<float>> vectors;
};

// What one load yields. `cloud` decides where `score` looks; `cloud_scores` is keyed by cluster id
// and stays empty for a local folder.
struct Loaded {
  std::vector<Pending> sets;
  bool cloud = false;
  std::map<std::int64_t, double> cloud_scores;
};

// Builds the sets in a single pass. The queries sort by source uuid, cluster and image, so each
// set is one unbroken run of rows, and comparing with the last set is enough. Rows (a, 1, 10), (a,
// 1, 12), (a, 2, 15) give one set of two members and one of a single member, which is dropped at
// the end. Without that ORDER BY a set would split into pieces.
Loaded load_members(db::Db& db, std::int64_t folder_id, bool with_vectors) {
  Loaded loaded;
  loaded.cloud = faces::onedrive_route()->cloud_source_for_folder(db, folder_id).has_value();
  if (loaded.cloud) {
    auto scores = db.prepare(
        "SELECT DISTINCT s.cluster_id,s.similarity_score FROM cloud_duplicate_scores s JOIN duplicate_items d ON "
        "d.cluster_id=s.cluster_id WHERE d.folder_id=?1");
    scores.bind(1, folder_id);
    while (scores.step()) {
      // A NULL score is left out of the map, so `score` reports it as not yet synchronized instead
      // of taking it for 0.
      if (scores.column_is_null(1)) continue;
      loaded.cloud_scores[scores.column_int64(0)] = scores.column_double(1);
    }
  }
  auto row = db.prepare(with_vectors ? kMembersSql : kMembersLightSql);
  // The second parameter, 1 for a cloud folder, switches off the vector condition: cloud sets take
  // a stored score, so members without an embedding count. In a local folder such images are left
  // out.
  row.bind_all(folder_id, std::int64_t{loaded.cloud ? 1 : 0});
  while (row.step()) {
    std::string source = text_column(row, 0, "source_uuid");
    const std::int64_t cluster = int_column(row, 1, "cluster_id");
    DuplicateSetMember member;
    member.image_id = int_column(row, 2, "image_id");
    member.asset_id = text_column(row, 3, "id");
    member.media_type = text_column(row, 4, "media_type");
    member.filename = member_filename(text_column(row, 5, "filename"));
    member.locator = text_column(row, 6, "locator");
    if (!row.column_is_null(7)) member.captured_at = text_column(row, 7, "captured_at");
    std::vector<float> vector;
    // NULL here means the light query ran or a cloud member has no embedding. The vector then
    // stays empty but is still appended below, which keeps both lists aligned.
    if (!row.column_is_null(8)) {
      if (sqlite3_column_type(row.raw(), 8) != SQLITE_BLOB)
        throw LoadFailure("Invalid column type at index: 8, name: vector");
      auto parsed = parse_embedding_blob(row.column_blob(8));
      if (!parsed) throw LoadFailure(parsed.error().full_text());
      vector = std::move(parsed.value());
    }
    if (loaded.sets.empty() || loaded.sets.back().set.source_uuid != source ||
        loaded.sets.back().set.cluster_id != cluster) {
      // The 0.0 only holds the place until `score` runs. `source` may be moved from because the
      // comparison above was its last use in this pass.
      loaded.sets.push_back({DuplicateSet{std::move(source), cluster, 0.0, {}}, {}});
    }
    loaded.sets.back().set.members.push_back(std::move(member));
    loaded.sets.back().vectors.push_back(std::move(vector));
  }
  // A set can shrink to one member when its other images have a deleted asset or, locally, no
  // vector. Dropping it here, before anything is counted, keeps the page totals and offsets in
  // terms of real sets.
  std::erase_if(loaded.sets, [](const Pending& p) { return p.set.members.size() < 2; });
  return loaded;
}

// Sets the similarity from the cloud table or from the vectors. A local set therefore needs its
// vectors filled in first, either by the full load or by `read_vectors`. One set that cannot be
// scored throws and so fails the whole request.
void score(Pending& pending, const Loaded& loaded) {
  if (loaded.cloud) {
    const auto found = loaded.cloud_scores.find(pending.set.cluster_id);
    if (found == loaded.cloud_scores.end())
      throw LoadFailure("OneDrive duplicate score has not been synchronized yet");
    pending.set.similarity_score = found->second;
  } else {
    auto s = duplicate_set_score(pending.vectors);
    if (!s) throw LoadFailure(s.error().full_text());
    pending.set.similarity_score = s.value();
  }
  // The floats are not needed after scoring. Freeing them set by set lowers the memory held while
  // the rest of a large folder is scored.
  pending.vectors.clear();
  pending.vectors.shrink_to_fit();
}

// The page's members' vectors, for the light load.
void read_vectors(db::Db& db, Pending& pending) {
  // One statement serves all members. Writing to `vectors[i]` relies on the empty slots that
  // `load_members` appended. A member whose vector is not found keeps an empty one, which
  // `duplicate_set_score` refuses when another member has a vector.
  auto row = db.prepare("SELECT vector FROM image_embeddings WHERE id = ?1");
  for (std::size_t i = 0; i < pending.set.members.size(); ++i) {
    row.bind(1, pending.set.members[i].image_id);
    if (row.step() && !row.column_is_null(0)) {
      auto parsed = parse_embedding_blob(row.column_blob(0));
      if (!parsed) throw LoadFailure(parsed.error().full_text());
      pending.vectors[i] = std::move(parsed.value());
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this has
    // to come before the next member's bind.
    row.reset();
  }
}

// Maps a double to an integer that sorts the same way and gives NaN a fixed place too, since plain
// `<` on NaN would break the ordering `stable_sort` requires. Negative doubles have bit patterns
// that grow as the value falls, so all bits but the sign are flipped. For example, -0.0 becomes
// -1, just below +0.0 at 0.
std::int64_t total_order_key(double d) {
  const auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? (bits ^ 0x7FFFFFFFFFFFFFFFLL) : bits;
}

// `descending` turns only the score comparison round. Ties ascend by source uuid and cluster id in
// both directions: clusters 4 and 7, both at 0.9, come out as 4, 7 either way. A fixed tie order
// keeps successive pages consistent.
void order_by_score(std::vector<Pending>& sets, bool descending) {
  std::stable_sort(sets.begin(), sets.end(), [descending](const Pending& a, const Pending& b) {
    const auto ka = total_order_key(a.set.similarity_score);
    const auto kb = total_order_key(b.set.similarity_score);
    if (ka != kb) return descending ? ka > kb : ka < kb;
    if (a.set.source_uuid != b.set.source_uuid) return a.set.source_uuid < b.set.source_uuid;
    return a.set.cluster_id < b.set.cluster_id;
  });
}

// Each key depends on the seed and the set's own identity, not on its position or on the other
// sets, so the same seed puts the same sets in the same order on a later request.
void order_randomly(std::vector<Pending>& sets, std::uint64_t seed) {
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(sets.size());
  for (std::size_t i = 0; i < sets.size(); ++i)
    keys.emplace_back(random_order_key(seed, sets[i].set.cluster_id, sets[i].set.source_uuid), i);
  // Equal keys keep the query order (source uuid, cluster id), so the order is total.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Sorting small key and index pairs and then moving each set once avoids shuffling whole sets
  // about during the sort. Each index occurs once, so no set is read after it was moved from.
  std::vector<Pending> ordered;
  ordered.reserve(sets.size());
  for (const auto& [key, index] : keys) ordered.push_back(std::move(sets[index]));
  sets = std::move(ordered);
}

// Runs `body` and turns any `std::exception` into an error with the same text, so callers of the
// public functions see a failed `Outcome` instead of an exception.
template <typename T, typename F>
Outcome<T> guarded(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return ContextError(e.what());
  }
}

}  // namespace

std::optional<DuplicateSort> duplicate_sort_from_text(std::string_view text) {
  if (text == "most_similar") return DuplicateSort::MostSimilar;
  if (text == "least_similar") return DuplicateSort::LeastSimilar;
  if (text == "random") return DuplicateSort::Random;
  return std::nullopt;
}

// Trims the end first, then takes what follows the last separator. `C:\pics\a.jpg\.\` loses its
// last separator, then the `\.`, and yields `a.jpg`.
std::string member_filename(std::string_view stored) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  std::string_view rest = stored;
  // Trailing separators and "." steps name no component of their own.
  while (!rest.empty()) {
    if (is_sep(rest.back())) {
      rest.remove_suffix(1);
    } else if (rest.size() >= 2 && rest.back() == '.' && is_sep(rest[rest.size() - 2])) {
      // Takes the dot and the separator before it together, so `dir/.` becomes `dir`. A name that
      // merely ends in a dot, such as `file.`, is left alone.
      rest.remove_suffix(2);
    } else {
      break;
    }
  }
  std::size_t start = rest.size();
  while (start > 0 && !is_sep(rest[start - 1])) --start;
  const std::string_view last = rest.substr(start);
  // A bare `C:` is a drive, not a file name. It falls back to the stored value, as do `..`, a lone
  // `.` and a string made up of separators only.
  const bool drive = start == 0 && last.size() == 2 && last[1] == ':';
  if (last.empty() || last == ".." || last == "." || drive) return std::string(stored);
  return std::string(last);
}

Outcome<std::vector<float>> parse_embedding_blob(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() % 4 != 0) return ContextError("image embedding contains an incomplete float");
  std::vector<float> v(bytes.size() / 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Assembling the value with shifts gives the same float whatever the byte order of the host.
    // The bytes 00 00 80 3F become 0x3F800000, which is 1.0.
    const std::uint32_t bits = std::uint32_t{bytes[i * 4]} | (std::uint32_t{bytes[i * 4 + 1]} << 8) |
                               (std::uint32_t{bytes[i * 4 + 2]} << 16) | (std::uint32_t{bytes[i * 4 + 3]} << 24);
    v[i] = std::bit_cast<float>(bits);
  }
  return v;
}

Outcome<double> duplicate_set_score(const std::vector<std::vector<float>>& member_vectors) {
  std::vector<std::span<const float>> spans;
  for (const auto& v : member_vectors) {
    // `front()` is reached only inside the loop, so an empty list does not touch it. The spans
    // refer to the caller's vectors without copying, so those must stay unchanged until the score
    // is computed.
    if (v.size() != member_vectors.front().size())
      return ContextError("duplicate image embeddings have different dimensions");
    spans.emplace_back(v);
  }
  return zelm_analysis::cohesion_score(spans);
}

// Mixes the cluster id into the seed, folds in the uuid byte by byte, then scrambles the result so
// that neighbouring cluster ids land far apart. Unsigned arithmetic makes the overflow well
// defined. Changing a constant or step changes the permutation behind every seed, so a client
// partway through its pages would see sets repeated or skipped.
std::uint64_t random_order_key(std::uint64_t seed, std::int64_t cluster_id, std::string_view source_uuid) {
  std::uint64_t h = seed ^ (static_cast<std::uint64_t>(cluster_id) * 0x9E3779B97F4A7C15ULL);
  // `unsigned char` keeps bytes above 127 from being sign-extended, which would make the key
  // depend on the platform's `char`.
  for (unsigned char b : source_uuid) h = (h ^ b) * 0x100000001B3ULL;
  std::uint64_t z = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::uint64_t random_seed_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return 0;
  const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
  // Both parts rejoin in unsigned arithmetic: 1'500'000'000 ns splits into 1 s and 500'000'000 ns
  // and gives the same number back.
  return secs * 1'000'000'000ULL + static_cast<std::uint64_t>(ns % 1'000'000'000);
}

Outcome<std::vector<DuplicateSet>> load_duplicate_sets(db::Db& db, std::int64_t folder_id, DuplicateSort sort,
                                                       std::optional<std::uint64_t> seed) {
  return guarded<std::vector<DuplicateSet>>([&] {
    // Vectors are loaded even for the random order, because every set is returned and so every set
    // needs its score.
    Loaded loaded = load_members(db, folder_id, true);
    for (auto& p : loaded.sets) score(p, loaded);
    if (sort == DuplicateSort::Random) {
      // A fresh seed drawn here is not handed back. A caller who wants to repeat the order has to
      // pass its own.
      order_randomly(loaded.sets, seed.value_or(random_seed_now()));
    } else {
      order_by_score(loaded.sets, sort == DuplicateSort::MostSimilar);
    }
    std::vector<DuplicateSet> sets;
    sets.reserve(loaded.sets.size());
    for (auto& p : loaded.sets) sets.push_back(std::move(p.set));
    return sets;
  });
}

Outcome<DuplicateSetPage> page_duplicate_sets(db::Db& db, std::int64_t folder_id, DuplicateSort sort,
                                              std::int64_t limit, std::int64_t offset,
                                              std::optional<std::uint64_t> seed) {
  if (limit < 1 || limit > 100) return ContextError("duplicate limit must be between 1 and 100");
  if (offset < 0) return ContextError("duplicate offset must be non-negative");
  return guarded<DuplicateSetPage>([&] {
    DuplicateSetPage page;
    const bool random = sort == DuplicateSort::Random;
    // The scored orders load vectors at once. The random order asks for the light query and
    // fetches vectors further down, for its own page.
    Loaded loaded = load_members(db, folder_id, !random);
    // Both totals cover the whole folder, not the page. `total_assets` adds up set sizes, so an
    // image in two sets would count twice.
    page.total_sets = static_cast<std::int64_t>(loaded.sets.size());
    for (const auto& p : loaded.sets) page.total_assets += static_cast<std::int64_t>(p.set.members.size());
    if (random) {
      // Stored in the page before ordering, so the caller gets the seed actually used and can pass
      // it back for the next page.
      page.seed = seed.value_or(random_seed_now());
      order_randomly(loaded.sets, page.seed);
    } else {
      for (auto& p : loaded.sets) score(p, loaded);
      order_by_score(loaded.sets, sort == DuplicateSort::MostSimilar);
    }
    // Clamping the offset keeps both bounds inside the list. With 30 sets and a limit of 10,
    // offset 25 gives sets 25 to 29, and offset 500 gives an empty page with the totals still
    // filled in.
    const auto begin = static_cast<std::size_t>(std::min<std::int64_t>(offset, page.total_sets));
    const auto end = std::min(loaded.sets.size(), begin + static_cast<std::size_t>(limit));
    for (std::size_t i = begin; i < end; ++i) {
      Pending& p = loaded.sets[i];
      if (random) {
        // A cloud set takes its score from the map, so reading vectors for it would be wasted
        // work.
        if (!loaded.cloud) read_vectors(db, p);
        score(p, loaded);
      }
      page.sets.push_back(std::move(p.set));
    }
    return page;
  });
}

// Opens no transaction of its own. The caller has to hold one, as `set_non_duplicates` does, or a
// failure midway leaves the earlier images already changed.
Outcome<void> delete_duplicate_items(db::Db& db, const std::vector<std::int64_t>& image_ids) {
  if (image_ids.empty()) return ContextError("at least one image is required");
  try {
    // The image is kept apart from every image it shares a set with, so the folder's next
    // clustering does not bring the set back.
    auto mark = db.prepare(
        "INSERT OR IGNORE INTO non_duplicate_pairs (image_id, other_image_id, created_at) "
        "SELECT MIN(d.image_id, o.image_id), MAX(d.image_id, o.image_id), ?2 FROM duplicate_items d "
        "JOIN duplicate_items o ON o.folder_id = d.folder_id AND o.cluster_id = d.cluster_id "
        "AND o.image_id <> d.image_id "
        "JOIN images a ON a.id = d.image_id JOIN images b ON b.id = o.image_id WHERE d.image_id = ?1");
    auto remove = db.prepare("DELETE FROM duplicate_items WHERE image_id = ?1");
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // Marking has to come before removing, because the pairs are found through the rows that
    // `remove` deletes. For the set {10, 12, 15} and the ids 12, 15, the first pass stores (10,
    // 12) and (12, 15), and the second only (10, 15). MIN and MAX put the lower id first, so a
    // pair looks the same from either side. A repeated id finds no rows the second time and
    // changes nothing.
    for (const auto id : image_ids) {
      mark.bind(1, id).bind(2, now);
      mark.run();
      remove.bind(1, id);
      remove.run();
    }
  } catch (const std::exception& e) {
    return ContextError(e.what());
  }
  return {};
}

Result<nlohmann::json> get_potential_duplicates(const std::filesystem::path& library_dir, std::int64_t folder_id,
                                                const std::optional<std::string>& sort_text) {
  constexpr std::string_view kOp = "get_potential_duplicates";
  ErrorMetadata meta{{"folder_id", std::to_string(folder_id)}, {"sort", sort_text.value_or("most_similar")}};
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  db::Db& db = opened.value();
  const auto sort = duplicate_sort_from_text(sort_text.value_or("most_similar"));
  if (!sort)
    return app_error_from_context_error("duplicate sort must be most_similar, least_similar, or random", kOp, meta,
                                        "Invalid duplicate sort", "Unable to sort duplicate images",
                                        "Choose a supported sorting option and try again");
  // Returns at most the first 100 sets. No seed is passed, so each random request gets a fresh
  // order.
  auto page = page_duplicate_sets(db, folder_id, *sort, 100, 0);
  if (!page)
    return app_error_from_context_error(page.error().full_text(), kOp, meta, "Failed to query duplicate sets",
                                        "Unable to retrieve duplicate images", kDefaultAction);
  // Image ids in order of first appearance, each once, so an image is fetched a single time
  // however many groups use it.
  std::vector<std::int64_t> distinct;
  std::set<std::int64_t> seen;
  for (const auto& set : page->sets)
    for (const auto& m : set.members)
      if (seen.insert(m.image_id).second) distinct.push_back(m.image_id);
  // Added once known, so errors from here on also report how much was being loaded.
  meta["duplicate_clusters"] = std::to_string(page->sets.size());
  meta["total_images"] = std::to_string(distinct.size());

  nlohmann::json reply = nlohmann::json::array();
  if (!page->sets.empty()) {
    // The optional lets the prepare have its own try block and error message while the statement
    // lives on for the loop below.
    std::optional<db::Statement> fetch;
    try {
      fetch.emplace(db.prepare(
          "SELECT id, path, hash, folder_id, is_optimized, image_created_at, image_modified_at, face_processed FROM "
          "images WHERE id = ?"));
    } catch (const db::Error& e) {
      return db::to_app_error(e, kOp, meta, "Failed to prepare image query", "Unable to retrieve image information");
    }
    std::map<std::int64_t, nlohmann::json> records;
    for (const auto id : distinct) {
      try {
        fetch->bind(1, id);
        // A missing row is thrown as a `db::Error` so that the handler below reports it like a
        // failed query, with the image's id attached. One missing image fails the whole command.
        if (!fetch->step()) throw db::Error("Query returned no rows");
        ImageRecord image;
        image.id = fetch->column_int64(0);
        image.path = fetch->column_text(1);
        image.hash = fetch->column_text(2);
        image.folder_id = fetch->column_int64(3);
        image.is_optimized = fetch->column_int64(4) != 0;
        image.created_at = fetch->column_int64(5);
        image.modified_at = fetch->column_int64(6);
        image.face_processed = fetch->column_int64(7) != 0;
        image.thumbnail_path = images::thumbnail_path(library_dir, image);
        fetch->reset();
        // Going through the record's own JSON text gives the reply the same field names and
        // formats as that serialisation.
        records[id] = nlohmann::json::parse(to_json_text(image));
      } catch (const db::Error& e) {
        auto with_id = meta;
        with_id["image_id"] = std::to_string(id);
        return db::to_app_error(e, kOp, with_id, fmt::format("Failed to fetch image with ID {}", id),
                                "Some images could not be found",
                                "The images may have been moved or deleted. Try refreshing the view");
      }
    }
    fetch.reset();
    for (const auto& set : page->sets) {
      nlohmann::json group = nlohmann::json::array();
      // `at` finds every id: `distinct` was collected from these same sets, and the loop above
      // returns early unless each record was stored.
      for (const auto& m : set.members) group.push_back(records.at(m.image_id));
      reply.push_back(std::move(group));
    }
  }
  // Closing explicitly lets a failure to close reach the caller. The database is moved from here,
  // so `db` must not be used afterwards.
  if (auto closed = db::close_database(std::move(opened.value())); !closed) return closed.error();
  return reply;
}

Result<nlohmann::json> set_non_duplicates(const std::filesystem::path& library_dir,
                                          const std::vector<std::int64_t>& image_ids) {
  constexpr std::string_view kOp = "set_non_duplicates";
  const ErrorMetadata meta{{"image_count", std::to_string(image_ids.size())}};
  if (image_ids.empty())
    return app_error_from_str("No images provided", kOp, meta, "Empty image IDs list", "No images were selected",
                              "Please select at least one image to mark as non-duplicate");
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  db::Db& db = opened.value();
  // SQLite ends the transaction by itself after some errors, and a ROLLBACK would then fail, hence
  // the autocommit test. An error from the rollback is swallowed so that the caller still gets the
  // original one.
  auto rollback = [&db] {
    if (db.autocommit()) return;
    try {
      db.execute("ROLLBACK");
    } catch (const db::Error&) {
    }
  };
  try {
    // A deferred transaction takes no lock yet, so a conflict with another connection shows up in
    // the statements below or at the commit.
    db.execute("BEGIN DEFERRED");
  } catch (const db::Error& e) {
    return db::to_app_error(e, kOp, meta, "Failed to start database transaction", "Unable to process your request");
  }
  if (auto deleted = delete_duplicate_items(db, image_ids); !deleted) {
    rollback();
    return app_error_from_context_error(deleted.error().full_text(), kOp, meta,
                                        "Failed to mark selected images as distinct",
                                        "Could not mark some images as non-duplicates",
                                        "The images may have been moved or deleted. Try refreshing the view");
  }
  try {
    db.execute("COMMIT");
  } catch (const db::Error& e) {
    // A failed COMMIT, for instance on a busy database, can leave the transaction open, so it is
    // rolled back before returning.
    rollback();
    return db::to_app_error(e, kOp, meta, "Failed to save changes to database", "Unable to save your changes",
                            "Please try again. If the problem persists, restart the application");
  }
  if (auto closed = db::close_database(std::move(opened.value())); !closed) return closed.error();
  return nlohmann::json(nullptr);
}

}  // namespace kestrova::duplicates
