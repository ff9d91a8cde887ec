// What the organisation edits and recoverable deletion ask of the Photos library, installed in
// place of their defaults: the job protocol around every edit, the favourite queueing, the runner
// after group extension, and the Photos branch of deletion preview, apply and history.
#pragma once

namespace kestrova::photos {

void install_photos_handoffs();

}  // namespace kestrova::photos
