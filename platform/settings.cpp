/*
 * Keeps named text settings for the process: a value that was set wins over the environment, and
 * the environment over the caller's fallback. The map and the retired list share one lock.
 */
#include "platform/settings.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Settings {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<std::string>> values;
  // Replaced values stay alive: callers may still hold their text.
  std::vector<std::unique_ptr<std::string>> retired;
};

Settings& settings() {
  static auto* all = new Settings;  // never destroyed: texts handed out stay valid
  return *all;
}

// Turns "net.wlan_switch" into FRONTEND_NET_WLAN_SWITCH. Bytes go through unsigned char because
// isalnum and toupper are undefined for negative values other than EOF.
std::string environmentName(const char* name) {
  std::string variable = "FRONTEND_";
  for (const char* c = name; *c; ++c) {
    unsigned char byte = static_cast<unsigned char>(*c);
    variable += std::isalnum(byte) ? static_cast<char>(std::toupper(byte)) : '_';
  }
  return variable;
}

}  // namespace

const char* PlatformSetting(const char* name, const char* fallback) {
  if (!name || !*name) return fallback;
  {
    Settings& all = settings();
    std::lock_guard guard(all.lock);
    auto found = all.values.find(name);
    if (found != all.values.end()) return found->second->c_str();
  }
  const char* environment = std::getenv(environmentName(name).c_str());
  return environment ? environment : fallback;
}

void PlatformSetSetting(const char* name, const char* value) {
  if (!name || !*name) return;
  Settings& all = settings();
  std::lock_guard guard(all.lock);
  auto found = all.values.find(name);
  if (found != all.values.end()) {
    // Moved, not freed, so a pointer returned earlier by PlatformSetting still points at its old
    // text.
    all.retired.push_back(std::move(found->second));
    all.values.erase(found);
  }
  if (value) all.values[name] = std::make_unique<std::string>(value);
}

int PlatformTakeSettingOptions(int argc, char** argv) {
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    const char* word = argv[i];
    // Word 0, the program, is kept as it is. The first '=' splits, so "--a=b=c" sets a to "b=c",
    // while "--=x" has no name and stays in argv.
    const char* equals = i > 0 && std::strncmp(word, "--", 2) == 0 ? std::strchr(word + 2, '=') : nullptr;
    if (equals && equals > word + 2) {
      PlatformSetSetting(std::string(word + 2, equals).c_str(), equals + 1);
    } else {
      argv[kept++] = argv[i];
    }
  }
  if (kept < argc) argv[kept] = nullptr;
  return kept;
}
