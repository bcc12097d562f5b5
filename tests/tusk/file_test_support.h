/*
 * Creates and removes scratch folders, moves byte vectors to and from host files and runs the
 * Python tools as child processes. Data passes to a tool through files: the input is written to
 * the scratch folder, the command runs and its output is read back. The generated data depends
 * only on size and seed, so a failing case can be repeated.
 */
#pragma once
// Helpers for the file tests: scratch folders, host files and the Python
// content builders under tools/.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace filetest {

using Bytes = std::vector<uint8_t>;

inline std::string makeScratchDir(const std::string& tag)
{
    std::string pattern = "/tmp/tusk_" + tag + "_XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer with a
    // terminating zero.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = mkdtemp(buffer.data());
    EXPECT_NE(made, nullptr);
    return made ? made : "";
}

inline void removeTree(const std::string& dir)
{
    // An empty name, which makeScratchDir returns on failure, removes nothing.
    if (!dir.empty())
        std::system(("rm -rf '" + dir + "'").c_str());
}

inline void writeFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline Bytes readFile(const std::string& path)
{
    // A file that cannot be opened reads as empty, so callers notice missing output by its size.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline int run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

inline std::string tool(const std::string& name)
{
    return std::string("/usr/bin/python3 ") + TOOLS_DIR + "/" + name;
}

// Runs the LzPack test encoder over data.
inline Bytes lzpackEncode(const std::string& scratch, const Bytes& data, const std::string& options = "")
{
    // The names are fixed, so a second call with the same scratch folder overwrites the first
    // one's files.
    const std::string in = scratch + "/lz_in.bin";
    const std::string out = scratch + "/lz_out.bin";
    writeFile(in, data);
    EXPECT_EQ(run(tool("lzpack_encode.py") + " " + options + " " + in + " " + out), 0);
    return readFile(out);
}

// Text-like data with repeats at many distances, so every command form shows up.
inline Bytes compressibleData(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    static const char* const words[] = {"movie", "level", "bundle", "shape", "font", "QY", "\n", " ",
                                        "0123456789", "archive|file"};
    Bytes data;
    while (data.size() < size) {
        if (random() % 7 == 0 && data.size() > 40) {
            size_t distance = 1 + random() % std::min<size_t>(data.size(), 140000);
            size_t length = 3 + random() % 300;
            size_t from = data.size() - distance;
            // Copied byte by byte because the source may run into the bytes being added: distance
            // 1 with length 5 repeats the last byte five times.
            for (size_t i = 0; i < length && data.size() < size; ++i)
                data.push_back(data[from + i]);
        } else if (random() % 5 == 0) {
            data.push_back(static_cast<uint8_t>(random()));
        } else {
            const std::string word = words[random() % std::size(words)];
            data.insert(data.end(), word.begin(), word.end());
        }
    }
    // A word may overshoot the requested size, so the surplus is cut off.
    data.resize(size);
    return data;
}

inline Bytes randomData(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes data(size);
    for (auto& byte : data)
        byte = static_cast<uint8_t>(random());
    return data;
}

}  // namespace filetest
