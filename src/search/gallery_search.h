// The gallery's search path: hands the vector searches and the text vector of this subsystem to
// the image and video list commands (media_listing's SearchHooks).
#pragma once

namespace kestrova::search {

// Installs the hooks and the vector-table change tracking. Call before the library opens.
void install_gallery_search();

}  // namespace kestrova::search
