/*
 * Checks how a program's arguments and settings reach the module it runs. An argument block is
 * split at its zero bytes into a bounded list of words, and a command line loses its setting
 * options before the module's main runs on its own named thread. Settings are looked up first
 * among explicit values, then in the environment, then in the caller's fallback. They are shared
 * by the whole process, so the tests remove what they set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/kernel_thread.h"
#include "platform/settings.h"
#include "platform/startup.h"

namespace {

// The block is taken by value because the word pointers refer into the buffer. They are copied
// into strings before that buffer goes away.
std::vector<std::string> split(std::string block) {
  block.push_back('\0');  // the zero after the block
  // One entry more than the word limit, for the null pointer that ends the list.
  char* words[PLATFORM_MAX_ARGUMENT_WORDS + 1];
  int count = PlatformSplitArgumentWords(block.data(), uint32_t(block.size() - 1), words);
  EXPECT_EQ(words[count], nullptr);
  return std::vector<std::string>(words, words + count);
}

TEST(Startup, SplitsNulSeparatedWords) {
  using Words = std::vector<std::string>;
  // The explicit length keeps the zeros inside the literal: 6 + 1 + 7 + 1 = 15. The cases below
  // cover a last word without its own zero and runs of zeros, which yield no empty words.
  EXPECT_EQ(split(std::string("module\0a,b c,d\0", 15)), (Words{"module", "a,b c,d"}));
  EXPECT_EQ(split(std::string("module\0last", 11)), (Words{"module", "last"}));
  EXPECT_EQ(split(std::string("\0\0x\0\0y\0", 7)), (Words{"x", "y"}));
  EXPECT_EQ(split(""), Words{});
  char* words[PLATFORM_MAX_ARGUMENT_WORDS + 1];
  EXPECT_EQ(PlatformSplitArgumentWords(nullptr, 0, words), 0);
}

TEST(Startup, KeepsAtMostTwentyWords) {
  std::string block;
  // The block holds w0 to w24, so the last five words are dropped.
  for (int i = 0; i < 25; ++i) block += "w" + std::to_string(i) + '\0';
  std::vector<std::string> words = split(block);
  ASSERT_EQ(words.size(), 20u);
  EXPECT_EQ(words.front(), "w0");
  EXPECT_EQ(words.back(), "w19");
}

// The module main has no context argument, so it hands its findings to the test through globals.
std::vector<std::string> gModuleWords;
std::string gThreadName;

int moduleMain(int argc, char** argv) {
  gModuleWords.assign(argv, argv + argc);
  KernelThreadInfo info{};
  info.size = sizeof info;
  // Thread id 0 stands for the calling thread.
  sceKernelReferThreadStatus(0, &info);
  gThreadName = info.name;
  return 3;
}

TEST(Startup, RunsTheModuleMainOnUserMainWithTheWordsAndSettingsTakenOut) {
  char program[] = "frontend";
  char option[] = "--startup.test=yes";
  char text[] = "a,b,c with blanks";
  char account[] = "name";
  char* argv[] = {program, option, text, account, nullptr};
  // The 3 returned by moduleMain must come back unchanged.
  EXPECT_EQ(PlatformRunModule(4, argv, moduleMain), 3);
  EXPECT_EQ(gThreadName, "user_main");
  EXPECT_EQ(gModuleWords, (std::vector<std::string>{"frontend", "a,b,c with blanks", "name"}));
  EXPECT_STREQ(PlatformSetting("startup.test", "no"), "yes");
  PlatformSetSetting("startup.test", nullptr);
}

TEST(Settings, ExplicitValuesThenEnvironmentThenFallback) {
  EXPECT_STREQ(PlatformSetting("test.colour", "blue"), "blue");
  // The environment name is the setting's name in upper case, with the dot as an underscore and
  // FRONTEND_ in front.
  setenv("FRONTEND_TEST_COLOUR", "green", 1);
  EXPECT_STREQ(PlatformSetting("test.colour", "blue"), "green");
  PlatformSetSetting("test.colour", "red");
  const char* red = PlatformSetting("test.colour", "blue");
  EXPECT_STREQ(red, "red");
  PlatformSetSetting("test.colour", "violet");
  EXPECT_STREQ(red, "red");  // an earlier answer stays readable
  EXPECT_STREQ(PlatformSetting("test.colour", "blue"), "violet");
  // Null removes the explicit value, so the environment shows through again.
  PlatformSetSetting("test.colour", nullptr);
  EXPECT_STREQ(PlatformSetting("test.colour", "blue"), "green");
  unsetenv("FRONTEND_TEST_COLOUR");
  EXPECT_EQ(PlatformSetting(nullptr, nullptr), nullptr);
}

TEST(Settings, TakesOnlyNamedOptionsOutOfTheCommandLine) {
  // The program name looks like an option but must stay, since the search starts after it.
  char program[] = "--not=program";
  char a[] = "--host.root=/tmp/x";
  char b[] = "plain";
  char c[] = "--=nameless";
  char d[] = "--flag";
  char* argv[] = {program, a, b, c, d, nullptr};
  int argc = PlatformTakeSettingOptions(5, argv);
  // Just --host.root=/tmp/x has both a name and a value, so 5 - 1 = 4 words remain; they close up,
  // and the ending null moves with them.
  ASSERT_EQ(argc, 4);
  EXPECT_STREQ(argv[0], "--not=program");
  EXPECT_STREQ(argv[1], "plain");
  EXPECT_STREQ(argv[2], "--=nameless");
  EXPECT_STREQ(argv[3], "--flag");
  EXPECT_EQ(argv[4], nullptr);
  EXPECT_STREQ(PlatformSetting("host.root", nullptr), "/tmp/x");
  PlatformSetSetting("host.root", nullptr);
}

}  // namespace
