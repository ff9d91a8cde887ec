// A test's private cloud world: a fake cloud on loopback, a fresh library directory, an
// in-memory credential store, and the process-wide caches of the account code reset, with the
// service URLs pointed at the fake.
#pragma once

#include <memory>

#include "cloud/credential_store.h"
#include "fake_cloud/fake_cloud.h"
#include "support/paths.h"

namespace kestrova::test {

class CloudEnv {
 public:
  CloudEnv();
  ~CloudEnv();
  // A process restart of everything the account code keeps in memory (the vault and the
  // credential store stay).
  void restart();

  fake_cloud::FakeCloud cloud;
  TempDir dir{"kestrova-cloud"};
  std::shared_ptr<credential_store::InMemoryCredentialStore> store =
      std::make_shared<credential_store::InMemoryCredentialStore>();
};

}  // namespace kestrova::test
