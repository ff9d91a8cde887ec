// The command bodies of people, face assignments and potential duplicates.
#pragma once

#include "base/command_registry.h"

namespace kestrova::faces {

// get_image_faces, list_faces, list_face_images, get_face_by_id, create_face, add_image_to_face,
// save_image_face_assignments, delete_image_from_face, delete_face_image_embedding,
// get_potential_duplicates, set_non_duplicates.
void register_face_commands(CommandBodies& bodies);

}  // namespace kestrova::faces
