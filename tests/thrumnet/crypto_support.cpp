/*
 * Converts between bytes and hex text, draws test data from a caller's generator and puts
 * questions to a Python script, one request line in and one answer line out. The requests reach
 * the script through a file in a temporary folder that is deleted when the call ends. Trouble in
 * starting or running the script is recorded as a test failure, not thrown.
 */
#include "crypto_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace crypto_test {

std::string ToHex(const uint8_t* data, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

// Reads digits in pairs, so an odd last digit is dropped: "abc" gives the single byte 0xAB.
Bytes FromHex(const std::string& text) {
  Bytes bytes;
  if (text == "-") {
    return bytes;
  }
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

Bytes RandomBytes(std::mt19937& random, size_t length) {
  Bytes bytes(length);
  for (uint8_t& byte : bytes) {
    byte = static_cast<uint8_t>(random());
  }
  return bytes;
}

std::vector<std::string> AskReference(const std::vector<std::string>& requests) {
  TempFolder folder;
  const std::string input = folder.path() + "/requests.txt";
  {
    // The inner block closes the stream, which flushes the requests to disk before the script
    // opens them.
    std::ofstream file(input);
    for (const std::string& request : requests) {
      file << request << '\n';
    }
  }
  const std::string command = "/usr/bin/python3 " TOOLS_DIR "/crypto_reference.py < " + input;
  std::vector<std::string> answers;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return answers;
  }
  std::string line;
  for (int c = fgetc(pipe); c != EOF; c = fgetc(pipe)) {
    if (c == '\n') {
      answers.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  EXPECT_EQ(answers.size(), requests.size()) << command;
  // Missing answers become empty strings, so callers can index by request even after a failed
  // count.
  answers.resize(requests.size());
  return answers;
}

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "crypto_test_XXXXXX").string();
  // mkdtemp writes the real folder name over the X's in place.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Bytes ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace crypto_test
