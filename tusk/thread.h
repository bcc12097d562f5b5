// Threads in seven priority classes, the recursive TuskMutex, the fatal stop and the exit hooks.
#pragma once

#include <cstddef>
#include <cstdint>

struct TuskThread {
  uint32_t magic;    // THREAD_MAGIC once the kernel has created the thread
  int32_t threadId;  // kernel id; negative when the kernel refused the thread
};
static_assert(sizeof(TuskThread) == 8);

// "VIRE" in memory order.
inline constexpr uint32_t THREAD_MAGIC = 'V' | ('I' << 8) | ('R' << 16) | (uint32_t('E') << 24);

// The record value that stands for the calling thread.
#define THREAD_SELF (reinterpret_cast<TuskThread*>(~uintptr_t{0}))

using TuskThreadEntry = int (*)(void* argument);

void THREAD_initMain();
// Creates and starts a thread "TuskThread"; the stack block is not used (the kernel gives the stack).
int THREAD_create(TuskThread* thread, TuskThreadEntry entry, void* argument, void* stackBlock,
                  int stackSize, int priorityClass);
int THREAD_destroy(TuskThread* thread);
void THREAD_sleep(int ms);  // 0 or below: yield
// Null record: the main thread; THREAD_SELF: always 1.
int THREAD_isCurrent(const TuskThread* thread);
// Null record: the main thread; THREAD_SELF: the caller.
int THREAD_setPriority(TuskThread* thread, int priorityClass);
// Waits up to n * 1000 / tick rate microseconds for the thread's end; 1 when it has ended.
int THREAD_join(TuskThread* thread, int n);

struct TuskMutex {
  int32_t owner;  // kernel thread id of the holder, 0 when free
  int32_t depth;
  int32_t semaphore;
};
static_assert(sizeof(TuskMutex) == 12);
static_assert(offsetof(TuskMutex, owner) == 0 && offsetof(TuskMutex, depth) == 4 &&
              offsetof(TuskMutex, semaphore) == 8);

int MUTEX_create(TuskMutex* mutex);
int MUTEX_destroy(TuskMutex* mutex);
void MUTEX_lock(TuskMutex* mutex);
void MUTEX_unlock(TuskMutex* mutex);

// Holds a mutex for the rest of the scope.
class MutexHold {
 public:
  explicit MutexHold(TuskMutex* mutex) : mutex_(mutex) { MUTEX_lock(mutex_); }
  ~MutexHold() { MUTEX_unlock(mutex_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  TuskMutex* mutex_;
};

inline constexpr int SYS_FATAL_MESSAGE_SIZE = 512;
inline constexpr int SYS_EXIT_HOOK_SLOTS = 64;

// The fatal stop: logs "ERROR: <text>" on the alert channel, reports the text with the caller's
// file and line on stderr, runs the exit hooks from slot 63 down to 0 and traps.
#define SYS_fatalf(...) SYS_fatalAt(__FILE__, __LINE__, __VA_ARGS__)
#define SYS_halt() SYS_haltAt(__FILE__, __LINE__)

[[noreturn]] void SYS_fatalAt(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void SYS_defaultFatalHandler(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void SYS_haltAt(const char* file, int line);

using SysExitHook = void (*)();
void SYS_runExitHooks();
void SYS_addExitHook(SysExitHook hook);
void SYS_removeExitHook(SysExitHook hook);
