/*
 * Binds the people, face and duplicate commands to their names: each body reads typed arguments
 * out of JSON, calls into the library directory and hands back JSON or an error. Person mutations
 * pass a change record together with the same arguments as text metadata. The three that change an
 * image's faces also wake the queue worker once they succeed. A missing required argument throws
 * from the JSON library instead of giving an error Result.
 */
#include "organise/face_commands.h"

#include "folders/queue.h"
#include "organise/duplicates.h"
#include "organise/face_store.h"
#include "organise/faces.h"

namespace kestrova::faces {
namespace {

using nlohmann::json;

// An absent key and an explicit null both mean no value; a value of an unfit type, such as a
// string, throws.
std::optional<std::int64_t> optional_int(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::string text_of(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "null"; }

// Each entry is an array of two integers, kept in order: [[7, 12], [7, 15]] gives the pairs (7,
// 12) and (7, 15). An entry with fewer than two elements throws, and an empty list gives no pairs.
std::vector<face_store::LabelPair> pairs_of(const json& list) {
  std::vector<face_store::LabelPair> pairs;
  for (const auto& p : list) pairs.emplace_back(p.at(0).get<std::int64_t>(), p.at(1).get<std::int64_t>());
  return pairs;
}

template <typename T>
Result<json> as_json(Result<T> r) {
  if (!r) return r.error();
  // Parsing the serialised text back gives the json value a command body must return; an error has
  // left already, since there is no value to serialise then.
  return json::parse(to_json_text(r.value()));
}

// The store wrote the ExtendFaces job inside the edit's transaction; the worker looks for it now.
Result<json> waking(AppServices& services, Result<json> answer) {
  // A failed edit left no job to look for, and services without a queue skip the wake-up.
  if (answer && services.queue) services.queue->wake_queue_worker();
  return answer;
}

}  // namespace

void register_face_commands(CommandBodies& bodies) {
  bodies.add("get_image_faces", [](AppServices& s, const json& args) {
    return as_json(get_image_faces(s.library_dir, args.at("imageId").get<std::int64_t>()));
  });
  bodies.add("list_faces", [](AppServices& s, const json& args) {
    return as_json(list_faces(s.library_dir, args.at("folderId").get<std::int64_t>()));
  });
  bodies.add("list_face_images", [](AppServices& s, const json& args) {
    return as_json(list_face_images(s.library_dir, args.at("faceId").get<std::int64_t>(),
                                    args.at("limit").get<std::int64_t>(), args.at("offset").get<std::int64_t>()));
  });
  // The return type is spelled out because the two returns differ: an error in one, json in the
  // other.
  bodies.add("get_face_by_id", [](AppServices& s, const json& args) -> Result<json> {
    auto face = get_face_by_id(s.library_dir, args.at("id").get<std::int32_t>());
    if (!face) return face.error();
    return json::parse(to_json_text(face.value()));
  });
  bodies.add("create_face", [](AppServices& s, const json& args) {
    const auto folder = args.at("folderId").get<std::int64_t>();
    const auto name = args.at("name").get<std::string>();
    // Not wrapped in waking: the mutation carries only a folder and a name, no image assignment.
    return face_store::run_person_mutation(s.library_dir, "create_face",
                                           {{"folder_id", std::to_string(folder)}, {"name", name}},
                                           face_store::CreateFace{folder, name});
  });
  bodies.add("add_image_to_face", [](AppServices& s, const json& args) {
    // The ids are read once into m, so the metadata and the mutation cannot differ.
    const face_store::AddImageToFace m{args.at("faceId").get<std::int64_t>(), args.at("embeddingId").get<std::int64_t>(),
                                       args.at("imageId").get<std::int64_t>()};
    return waking(s, face_store::run_person_mutation(s.library_dir, "add_image_to_face",
                                                     {{"embedding_id", std::to_string(m.embedding_id)},
                                                      {"face_id", std::to_string(m.face_id)},
                                                      {"image_id", std::to_string(m.image_id)}},
                                                     m));
  });
  bodies.add("save_image_face_assignments", [](AppServices& s, const json& args) {
    // Additions and removals reach the store as one mutation in a single call, while the metadata
    // keeps both lists as raw JSON text.
    const face_store::SaveImageFaceAssignments m{args.at("imageId").get<std::int64_t>(), pairs_of(args.at("additions")),
                                                 pairs_of(args.at("removals"))};
    return waking(s, face_store::run_person_mutation(s.library_dir, "save_image_face_assignments",
                                                     {{"image_id", std::to_string(m.image_id)},
                                                      {"additions", args.at("additions").dump()},
                                                      {"removals", args.at("removals").dump()}},
                                                     m));
  });
  bodies.add("delete_image_from_face", [](AppServices& s, const json& args) {
    const face_store::DeleteImageFromFace m{args.at("faceId").get<std::int64_t>(), args.at("imageId").get<std::int64_t>(),
                                            optional_int(args, "embeddingId")};
    return waking(s, face_store::run_person_mutation(s.library_dir, "delete_image_from_face",
                                                     {{"face_id", std::to_string(m.face_id)},
                                                      {"image_id", std::to_string(m.image_id)},
                                                      {"embedding_id", text_of(m.embedding_id)}},
                                                     m));
  });
  bodies.add("delete_face_image_embedding", [](AppServices& s, const json& args) -> Result<json> {
    auto done = face_store::delete_face_image_embedding(s.library_dir, args.at("embeddingId").get<std::int64_t>(),
                                                        optional_int(args, "imageId"));
    if (!done) return done.error();
    return json(nullptr);
  });
  bodies.add("get_potential_duplicates", [](AppServices& s, const json& args) {
    std::optional<std::string> sort;
    // An absent or null sort stays empty and is left to get_potential_duplicates; any other value
    // that is not a string throws.
    if (const auto it = args.find("sort"); it != args.end() && !it->is_null()) sort = it->get<std::string>();
    return duplicates::get_potential_duplicates(s.library_dir, args.at("folderId").get<std::int64_t>(), sort);
  });
  bodies.add("set_non_duplicates", [](AppServices& s, const json& args) {
    // The list converts as a whole: one element that is a string or null throws before
    // set_non_duplicates is called.
    return duplicates::set_non_duplicates(s.library_dir, args.at("imageIds").get<std::vector<std::int64_t>>());
  });
}

}  // namespace kestrova::faces
