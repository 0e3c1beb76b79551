// C++ function names as profile readers show them: qualified, with template arguments, without
// the parameter list that would make every overload and instantiation a wall of text.
#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

#include "profile/symbolizer.h"

namespace profile {
namespace {

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool StartsWordAt(std::string_view s, size_t i, std::string_view word) {
  if (s.substr(i, word.size()) != word) return false;
  if (i > 0 && IsIdentChar(s[i - 1])) return false;
  size_t end = i + word.size();
  return end == s.size() || !IsIdentChar(s[end]);
}

// Text after a parameter list that still belongs to the function's type.
bool IsQualifierTail(std::string_view tail) {
  size_t i = 0;
  while (i < tail.size()) {
    if (tail[i] == ' ' || tail[i] == '&') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < tail.size() && IsIdentChar(tail[end])) ++end;
    std::string_view word = tail.substr(i, end - i);
    if (word != "const" && word != "volatile" && word != "noexcept" && word != "restrict") return false;
    i = end;
  }
  return true;
}

std::string_view StripCloneSuffixes(std::string_view s) {
  while (!s.empty() && s.back() == ']') {
    size_t at = s.rfind(" [clone ");
    if (at == std::string_view::npos) break;
    s = s.substr(0, at);
  }
  return s;
}

std::string_view StripParameters(std::string_view s) {
  size_t close = s.rfind(')');
  if (close == std::string_view::npos || !IsQualifierTail(s.substr(close + 1))) return s;
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') ++depth;
    if (s[i] == '(' && --depth == 0) return i == 0 ? s : s.substr(0, i);
  }
  return s;
}

// Only a function template's name carries its return type ("void f<int>"), and it then ends in
// template arguments; anything else is left alone.
std::string_view StripReturnType(std::string_view s) {
  if (s.empty() || s.back() != '>') return s;
  int depth = 0;
  size_t nameStart = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (depth == 0 && StartsWordAt(s, i, "operator")) break;  // operator<, operator new, ...
    if (c == '(' || c == '<' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == '>' || c == ']' || c == '}') --depth;
    if (depth == 0 && c == ' ' && i + 1 < s.size() && s[i + 1] != '<') nameStart = i + 1;
  }
  return s.substr(nameStart);
}

}  // namespace

std::string FunctionNameFromDemangled(std::string_view demangled) {
  return std::string(StripReturnType(StripParameters(StripCloneSuffixes(demangled))));
}

std::string FunctionNameFromLinkageName(const char* linkageName) {
  if (std::strncmp(linkageName, "_Z", 2) != 0) return linkageName;
  int status = 0;
  char* demangled = abi::__cxa_demangle(linkageName, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return linkageName;
  std::string name = FunctionNameFromDemangled(demangled);
  std::free(demangled);
  return name;
}

}  // namespace profile
