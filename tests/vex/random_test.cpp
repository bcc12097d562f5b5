/*
 * Compares VexRandom with an independent reference generator and checks how the scaled calls
 * derive from the raw output. Reference fetches the expected values as decimal text, with one run
 * of the tool per seed. Tests that compare sequences seed first, because earlier tests leave the
 * generator in mid-sequence.
 */
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference_tool.h"
#include "vex/runtime/random.h"

namespace {

std::vector<uint32_t> Reference(uint32_t seed, int count) {
  std::istringstream words(RunReference("mt " + std::to_string(seed) + " " + std::to_string(count)));
  std::vector<uint32_t> values;
  uint32_t v;
  while (words >> v) {
    values.push_back(v);
  }
  return values;
}

TEST(RandomTest, MatchesTheReferenceGeneratorPastTwoRegenerations) {
  for (uint32_t seed : {12345u, 4357u}) {
    const std::vector<uint32_t> expected = Reference(seed, 1300);
    // RunReference gives an empty text on failure, so a tool that did not run stops the test here
    // instead of passing with zero comparisons.
    ASSERT_EQ(expected.size(), 1300u);
    VexRandom::Seed(seed);
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(VexRandom::Next(), expected[i]) << "seed " << seed << " output " << i;
    }
  }
}

TEST(RandomTest, AnEvenSeedRunsAsTheNextOddOne) {
  VexRandom::Seed(12344);
  const uint32_t first = VexRandom::Next();
  VexRandom::Seed(12345);
  EXPECT_EQ(VexRandom::Next(), first);
}

TEST(RandomTest, UnitAndBelowScaleTheOutput) {
  VexRandom::Seed(777);
  const uint32_t raw = VexRandom::Next();
  VexRandom::Seed(777);
  EXPECT_EQ(VexRandom::NextUnit(), static_cast<float>(raw) * (1.0f / 4294967296.0f));
  VexRandom::Seed(777);
  EXPECT_EQ(VexRandom::NextBelow(10), raw % 10);
  EXPECT_EQ(VexRandom::NextBelow(0), 0u);  // no division by zero
  for (int i = 0; i < 100; ++i) {
    const float unit = VexRandom::NextUnit();
    EXPECT_GE(unit, 0.0f);
    // 1.0 itself is allowed: a raw 4294967295 rounds to 4294967296.0f as a float, and the scaled
    // product is then exactly 1.
    EXPECT_LE(unit, 1.0f);
  }
}

// The state is program-wide and never reset; a fresh process shows the
// generator before any seeding.
TEST(RandomTest, UnseededGeneratorStartsAsSeed4357) {
  // The threadsafe style starts the test binary anew for the child, so seeds set by earlier tests
  // cannot reach the statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const uint32_t first = VexRandom::Next();
        VexRandom::Seed(4357);
        std::exit(first == VexRandom::Next() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
