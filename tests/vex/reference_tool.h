// Runs tools/vex_reference.py, the independent Python reference.
#pragma once

#include <string>
#include <vector>

std::string RunReference(const std::string& arguments, const std::string& input = "");
std::vector<std::string> SplitLines(const std::string& text);
std::string Hex(const std::string& bytes);
