// The start's preparation of what searches and browsing read: the asset catalogue with its browse
// order, then the vector copy, made on a thread of its own.
//
// What must stay true: the thread is stopped and joined by the exit (stop_background_preparation)
// before the copies, their saver and their stamps go, and no save it started outlives the exit's
// wait for the saves.
#pragma once

#include <filesystem>

namespace kestrova::search {

// Makes the catalogue with its browse order and then the copy of the vectors of the library at
// `database` (its data.db) on a thread of its own, so the first search or browse after the
// application starts finds them made instead of making them while an assistant or the window
// waits. Once per process; a search that comes first makes what it needs itself (a build under
// way is waited for, not repeated, except by browse pages and the device listing, which do
// without it meanwhile). The thread's read is interrupted when the process ends.
void prepare_in_background(const std::filesystem::path& database);
// Interrupts the preparation and waits for its thread; none runs once it returns (a later
// prepare_in_background starts afresh). The exit calls it
// before it waits for the saves: the preparation builds copies that start saves, and uses the
// copies, their saver and the stamps, which a static destructor of their own would take away.
void stop_background_preparation();

}  // namespace kestrova::search
