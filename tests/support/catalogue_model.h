// A seeded model of the library under writes, for what the search keeps beside it: one connection
// writes a random sequence (pictures and videos added and deleted, favourites, a recoverable delete
// and its restore, a source removed and restored, a device renamed, a rename that moves a row in
// the order) while other connections read, some of them in a read begun before a commit. Every
// gallery page, search_media browse page, "find similar" result and device listing is compared
// with the plain statements over the same read (or, for what opens a read of its own, once the
// writer pauses). Shared by the test (a short run) and the benchmark folder (a long one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::test {

struct CatalogueModelOptions {
  std::uint32_t seed = 1;
  int steps = 120;           // writer transactions
  int readers = 3;           // reading connections besides the writer
  int pause_every = 30;      // steps between the writer's pauses, where the idle checks run
  int pictures = 1100;       // the large folder's pictures at the start (deep gallery pages need 1,000)
};

struct CatalogueModelReport {
  int steps = 0;
  int reads = 0;          // comparisons made
  int mismatches = 0;     // a result other than the plain statements'
  int failures = 0;       // a call that failed where the plain statements did not
  std::vector<std::string> problems;  // the first few, described
};

CatalogueModelReport run_catalogue_model(const CatalogueModelOptions& options);

}  // namespace kestrova::test
