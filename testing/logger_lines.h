// For tests of what the program says on standard error: its logger's lines with the time stamp
// made constant.
#pragma once

#include <cctype>
#include <sstream>
#include <string>

// `text` with the logger's time stamp at the start of each line replaced by "YYYY/MM/DD HH:MM:SS ".
inline std::string Unstamped(const std::string& text) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool stamped = line.size() >= shape.size();
    for (size_t i = 0; stamped && i < shape.size(); ++i) {
      stamped = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    }
    out += stamped ? "YYYY/MM/DD HH:MM:SS " + line.substr(shape.size()) : line;
    if (!in.eof()) out += "\n";
  }
  return out;
}
