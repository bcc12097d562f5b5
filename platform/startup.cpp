/*
 * Turns the host's command line into the module's start: the words left after the settings are
 * packed into one block, passed to a kernel thread, split again there and given to the module's
 * main. PlatformRunModule blocks until that thread ends and returns its result, or 1 when the
 * thread cannot be created or started.
 */
#include "platform/startup.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/kernel_thread.h"
#include "platform/memmap.h"
#include "platform/settings.h"

namespace {

constexpr int kUserMainPriority = 32;
constexpr int kUserMainStack = 0x40000;

std::atomic<ModuleMain> gModuleMain{nullptr};

// The start-up thread: the module's argument words, then its main. The C++ runtime of the
// host has already run the static constructors before the host's main.
int userMain(uint32_t length, void* block) {
  char* words[PLATFORM_MAX_ARGUMENT_WORDS + 1] = {};
  int count = PlatformSplitArgumentWords(static_cast<char*>(block), length, words);
  return gModuleMain.load()(count, words);
}

}  // namespace

int PlatformSplitArgumentWords(char* block, uint32_t length, char** words) {
  int count = 0;
  for (uint32_t at = 0; block && at < length && count < PLATFORM_MAX_ARGUMENT_WORDS; ++at) {
    // A word starts at a non-zero byte that is first or follows a zero: "a\0\0bc" gives words at
    // offsets 0 and 3.
    if (block[at] != '\0' && (at == 0 || block[at - 1] == '\0')) words[count++] = block + at;
  }
  words[count] = nullptr;
  return count;
}

int PlatformRunModule(int hostArgc, char** hostArgv, ModuleMain moduleMain) {
  int argc = PlatformTakeSettingOptions(hostArgc, hostArgv);
  PlatformUserMemory();
  PlatformVideoMemory();

  std::vector<char> block;
  for (int i = 0; i < argc; ++i) block.insert(block.end(), hostArgv[i], hostArgv[i] + std::strlen(hostArgv[i]) + 1);

  // Stored before the thread starts, because userMain loads it from there.
  gModuleMain = moduleMain;
  KernelUid thread = sceKernelCreateThread("user_main", userMain, kUserMainPriority, kUserMainStack,
                                           KERNEL_THREAD_ATTR_USER, nullptr);
  if (thread < 0) return 1;
  if (sceKernelStartThread(thread, uint32_t(block.size()), block.data()) < 0) return 1;
  return sceKernelWaitThreadEnd(thread, nullptr);
}
