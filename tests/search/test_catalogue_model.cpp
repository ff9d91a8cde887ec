// The seeded model of the library under writes (support/catalogue_model.h), a short run: every
// page, search and listing decided on what the search keeps beside the library equals the plain
// statements over the same read, while one connection writes and others read, and once idle.
// bench/bench_catalogue_model.cpp runs it long.
#include <gtest/gtest.h>

#include <iostream>

#include <fmt/format.h>

#include "support/catalogue_model.h"

namespace kestrova::test {
namespace {

TEST(CatalogueModel, EveryReadEqualsThePlainStatementsWhileOneConnectionWrites) {
  for (const std::uint32_t seed : {11u, 29u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    CatalogueModelOptions o;
    o.seed = seed;
    const CatalogueModelReport r = run_catalogue_model(o);
    std::cout << fmt::format("seed {}: {} commits, {} reads compared\n", seed, r.steps, r.reads);
    EXPECT_EQ(r.steps, o.steps);
    EXPECT_GT(r.reads, 0);
    EXPECT_EQ(r.mismatches, 0);
    EXPECT_EQ(r.failures, 0);
    for (const auto& p : r.problems) ADD_FAILURE() << p;
  }
}

}  // namespace
}  // namespace kestrova::test
