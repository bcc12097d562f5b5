// A recording host for the script engine: allocations through the alloc
// callback, sized frees checked against what was handed out, print text.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

struct FakeHost {
  std::map<void*, uint32_t> liveBlocks;
  int wrongSizeFrees = 0;
  int unknownFrees = 0;
  int allocations = 0;
  int failAfter = -1;  // allocations left before the host refuses; -1 never
  std::string printed;

  static FakeHost* current;
  void Install(bool sizedFree = true);
  void Uninstall();
};

// The runtime pieces that the engine's tests stand on: pools, the
// delayed-release list, the undefined value, the interpreter context and
// the names. Tear-down checks that nothing leaked.
class VexRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Flushes the delayed-release list, as the runtime does at safe points.
  static void Flush();

  FakeHost host;
};
