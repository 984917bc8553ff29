#pragma once
// The lines of a block of the README that lies between the marker comments
// "<!-- NAME" and "<!-- /NAME -->", as the tests that keep the README and
// what it describes together read them: a code block's lines without their
// indentation, blank lines left out.
#include <sstream>
#include <string>
#include <vector>

#include "sim/temp_dir.h"

namespace qvn::test {

inline std::vector<std::string> ReadmeBlock(const std::string& name) {
  std::stringstream text(sim::ReadFile(std::string(QVN_SOURCE_DIR) + "/README.md"));
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("<!-- /" + name + " -->", 0) == 0) return lines;
    if (inside) {
      const size_t start = line.find_first_not_of(' ');
      if (start != std::string::npos) lines.push_back(line.substr(start < 4 ? start : 4));
    } else if (line.rfind("<!-- " + name, 0) == 0) {
      inside = true;
    }
  }
  return {};  // no block, or one without its end
}

// Every text between backticks on a line.
inline std::vector<std::string> BacktickedWords(const std::string& line) {
  std::vector<std::string> words;
  for (size_t open = line.find('`'); open != std::string::npos;) {
    const size_t close = line.find('`', open + 1);
    if (close == std::string::npos) break;
    words.push_back(line.substr(open + 1, close - open - 1));
    open = line.find('`', close + 1);
  }
  return words;
}

}  // namespace qvn::test
