/*
 * Gives a test private host folders and a file system started from a known state. SetUp maps three
 * scratch folders through platform settings, resets the platform I/O and UMD state and prepares
 * default settings. A test may change those settings until start() installs them and hands over
 * the pool. TearDown shuts down what was started, clears the global state and removes the folders.
 * The allocation hooks are plain functions, so they share one tracker, which SetUp empties.
 */
#pragma once
// A file system started afresh for each test, over scratch host folders.

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "file_test_support.h"
#include "platform/file.h"
#include "platform/settings.h"
#include "platform/umd.h"
#include "tusk/file.h"
#include "tusk/file_device.h"
#include "tusk/file_internal.h"
#include "tusk/file_qload.h"
#include "tusk/thread.h"
#include "tusk/umd.h"
#include "tusk/umd_emu.h"

namespace filetest {

// Allocation hooks that remember what is live, so tests can see leaks and names.
struct Allocations {
    std::set<void*> live;
    std::vector<std::string> names;
    bool failNamed = false;
    std::string failName;
};
inline Allocations& allocations()
{
    static Allocations a;
    return a;
}

inline void* testAlloc(const char* name, int32_t size, uint32_t)
{
    Allocations& a = allocations();
    // The name is logged before the forced failure is checked, so a refused request shows up in
    // names but not in live.
    a.names.push_back(name ? name : "");
    if (a.failNamed && a.failName == (name ? name : ""))
        return nullptr;
    // A size of zero or less still asks for one byte, so the block has an address of its own to
    // track.
    void* block = std::malloc(size_t(size > 0 ? size : 1));
    a.live.insert(block);
    return block;
}

inline void testFree(void* block)
{
    allocations().live.erase(block);
    std::free(block);
}

inline FileSysSettings defaultSettings()
{
    FileSysSettings s{};
    s.size = sizeof(FileSysSettings);
    s.allocHook = testAlloc;
    s.freeHook = testFree;
    s.hostPrefix = "host1:";
    s.chunkSize = FILE_DEFAULT_CHUNK_SIZE;
    return s;
}

class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch = makeScratchDir("fs");
        for (const char* folder : {"host0", "host1", "ms0"}) {
            const std::string path = scratch + "/" + folder;
            mkdir(path.c_str(), 0755);
            PlatformSetSetting(folder, path.c_str());
        }
        PlatformIoReset();
        PlatformIoSetAsyncPolls(0);
        PlatformUmdReset();
        THREAD_initMain();
        allocations() = Allocations{};
        settings = defaultSettings();
    }

    void TearDown() override
    {
        // start() sets the flag after the pool was accepted, so a test that never got that far
        // skips the shutdown calls.
        if (started) {
            ASYNCFILE_shutdownForTests();
            UMD_shutdownForTests();
            FILEDEV_shutdownForTests();
            FILESYS_shutdownForTests();
        }
        FileSysSettings reset = defaultSettings();
        // The settings installed last carry no hooks, so nothing allocated through them reaches
        // this tracker.
        reset.allocHook = nullptr;
        reset.freeHook = nullptr;
        FILESYS_setSettings(&reset);
        FILESYS_setDiscRoot(nullptr);
        UMDEMU_reset();
        UMDSIM_loadCapture(nullptr, 0);
        QLOAD_reset();
        PlatformIoReset();
        PlatformUmdReset();
        for (const char* folder : {"host0", "host1", "ms0", "disc_image"})
            PlatformSetSetting(folder, nullptr);
        removeTree(scratch);
    }

    // Installs the settings and starts the file system on a pool the test owns.
    void start(int openFiles = 32, int precache = 1024, int ops = 16)
    {
        FILESYS_setSettings(&settings);
        // The size is computed from the same three counts that are passed to the init call below
        // and must stay in step with them. The pool is a member, so it outlives the shutdown in
        // TearDown.
        pool.assign(size_t(FILESYS_poolSize(openFiles, precache, ops)), 0);
        ASSERT_EQ(FILESYS_initPool(openFiles, precache, ops, pool.data()), 1);
        started = true;
    }

    void startWithAsync(int nodes = 16)
    {
        start();
        ASSERT_EQ(ASYNCFILE_init(nodes, 256), 1);
    }

    std::string hostPath(const std::string& name) const { return scratch + "/host1/" + name; }
    void writeHost(const std::string& name, const Bytes& data) const { writeFile(hostPath(name), data); }

    std::string scratch;
    FileSysSettings settings{};
    std::vector<uint8_t> pool;
    bool started = false;
};

}  // namespace filetest
