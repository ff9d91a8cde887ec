// The work queue's view of the account: sign-in, developer key and indexing credits, answered by
// the account code of this build (the queue's hosted analysis depends on them).
#pragma once

#include <memory>

#include "folders/library_services.h"

namespace kestrova::account_services {

std::shared_ptr<library_services::AccountServices> make_account_services();

}  // namespace kestrova::account_services
