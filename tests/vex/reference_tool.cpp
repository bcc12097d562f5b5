/*
 * Runs the Python reference script through the shell and returns what it prints. The input travels
 * in a temporary file, which the command redirects to the script. If the file or the pipe cannot
 * be opened, the result is an empty string, so callers have to check for that.
 */
#include "reference_tool.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

std::string RunReference(const std::string& arguments, const std::string& input) {
  char inputPath[] = "/tmp/vex_reference_XXXXXX";
  const int fd = mkstemp(inputPath);
  if (fd < 0) {
    return "";
  }
  {
    // The stream's scope ends before the command starts, which flushes its buffer to the file the
    // script is about to read.
    std::ofstream file(inputPath);
    file << input;
  }
  close(fd);
  const std::string command = std::string("/usr/bin/python3 ") + TOOLS_DIR +
                              "/vex_reference.py " + arguments + " < " + inputPath;
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
      output.append(buffer, n);
    }
    pclose(pipe);
  }
  unlink(inputPath);
  return output;
}

// An empty line stays as an empty element, so answers keep their positions; a final newline adds
// no element.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    lines.push_back(line);
  }
  return lines;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Unsigned, because a byte such as 0xc3 must pick digits 12 and 3 and not a negative index.
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}
