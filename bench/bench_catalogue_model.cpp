// The long run of the seeded model of the library under writes (tests/support/catalogue_model.h):
// one connection commits a random sequence while readers compare every gallery page, search_media
// browse page and "find similar" result with the plain statements over the same read, and the
// device listing, the gallery command and whole browses once the writer pauses. Not a timing: it
// prints what was compared and every difference, and exits non-zero on any.
//
//   bench_catalogue_model [--seeds N] [--first SEED] [--steps S] [--readers R] [--pictures P]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/catalogue_model.h"

int main(int argc, char** argv) {
  int seeds = 3;
  std::uint32_t first = 1;
  kestrova::test::CatalogueModelOptions o;
  o.steps = 2000;
  o.readers = 4;
  o.pause_every = 250;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--seeds") seeds = static_cast<int>(value);
    else if (flag == "--first") first = static_cast<std::uint32_t>(value);
    else if (flag == "--steps") o.steps = static_cast<int>(value);
    else if (flag == "--readers") o.readers = static_cast<int>(value);
    else if (flag == "--pictures") o.pictures = static_cast<int>(value);
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  int bad = 0;
  for (int s = 0; s < seeds; ++s) {
    o.seed = first + static_cast<std::uint32_t>(s);
    const auto r = kestrova::test::run_catalogue_model(o);
    std::printf("seed %u: %d commits, %d reads compared, %d differed, %d failed\n", o.seed, r.steps, r.reads,
                r.mismatches, r.failures);
    for (const auto& p : r.problems) std::printf("  %s\n", p.c_str());
    bad += r.mismatches + r.failures + (r.steps != o.steps ? 1 : 0);
  }
  return bad == 0 ? 0 : 1;
}
