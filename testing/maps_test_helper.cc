/*
 * Turns the text of a maps file into MappedObject entries for executable ranges. ReadSelfMaps
 * reads the whole file and hands it to ParseMaps, which cuts it into lines; ParseLine then eats
 * each line from the front. The helpers shrink the view they are given, so the calls must follow
 * the order of the fields.
 */
#include "testing/maps_test_helper.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace profile {
namespace {

// Takes the longest run of hex digits, with no 0x prefix, off the front of s. No digits or a value
// over 64 bits fails and leaves s as it was.
bool ParseHex(std::string_view& s, uint64_t* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 16);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

bool Consume(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

std::string_view NextField(std::string_view& s) {
  size_t start = s.find_first_not_of(' ');
  if (start == std::string_view::npos) start = s.size();
  s.remove_prefix(start);
  size_t end = std::min(s.find(' '), s.size());
  std::string_view field = s.substr(0, end);
  s.remove_prefix(end);
  return field;
}

// "start-limit perms offset dev inode [path]"
bool ParseLine(std::string_view line, MappedObject* e) {
  if (!ParseHex(line, &e->start) || !Consume(line, '-') || !ParseHex(line, &e->limit)) return false;
  std::string_view perms = NextField(line);
  if (perms.size() < 3 || perms[2] != 'x') return false;
  std::string_view offset = NextField(line);
  if (!ParseHex(offset, &e->fileOffset)) return false;
  NextField(line);  // device
  NextField(line);  // inode
  size_t start = line.find_first_not_of(' ');
  e->path = start == std::string_view::npos ? "" : std::string(line.substr(start));  // may hold spaces
  return e->start < e->limit;
}

}  // namespace

std::vector<MappedObject> ParseMaps(std::string_view text) {
  std::vector<MappedObject> entries;
  while (!text.empty()) {
    size_t end = std::min(text.find('\n'), text.size());
    MappedObject e;
    // e is new for each line, so fields set before a failed check are dropped with it.
    if (ParseLine(text.substr(0, end), &e)) entries.push_back(std::move(e));
    // A last line without a newline has end == text.size(), and end + 1 would step past it.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return entries;
}

std::vector<MappedObject> ReadSelfMaps() {
  std::ifstream in("/proc/self/maps");
  std::stringstream text;
  text << in.rdbuf();
  return ParseMaps(text.str());
}

}  // namespace profile
