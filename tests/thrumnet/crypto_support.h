// Test-side helpers: hex text, a seeded random source and the Python reference tool.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

std::string ToHex(const uint8_t* data, size_t length);
inline std::string ToHex(const Bytes& data) { return ToHex(data.data(), data.size()); }
// "-" stands for the empty text in the tool's protocol.
inline std::string ToToolHex(const Bytes& data) { return data.empty() ? "-" : ToHex(data); }
Bytes FromHex(const std::string& text);

Bytes RandomBytes(std::mt19937& random, size_t length);

// Runs tools/crypto_reference.py over the request lines; one answer per request.
std::vector<std::string> AskReference(const std::vector<std::string>& requests);

// A fresh folder under the system's temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Bytes ReadFile(const std::string& path);

}  // namespace crypto_test
