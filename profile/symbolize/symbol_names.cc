// C++ function names as pprof shows them by default: qualified, without parameter lists and
// template arguments, so that the overloads and instantiations of one function read as one name.
#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

#include "profile/symbolize/symbolizer.h"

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

// Length of the qualifiers (" const", " &&", ...) that may follow a parameter list at `i`.
size_t QualifiersAt(std::string_view s, size_t i) {
  size_t start = i;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '&') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < s.size() && IsIdentChar(s[end])) ++end;
    std::string_view word = s.substr(i, end - i);
    if (word != "const" && word != "volatile" && word != "noexcept" && word != "restrict") break;
    i = end;
  }
  // Give back trailing blanks that belong to what follows.
  while (i > start && s[i - 1] == ' ') --i;
  return i - start;
}

// Index of the bracket closing the one at `open`, or npos.
size_t Matching(std::string_view s, size_t open, char openChar, char closeChar) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == openChar) ++depth;
    if (s[i] == closeChar && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Length of an operator's symbol after the word "operator" at `i` ("<<=", "()", "->*"); 0 for
// operator new, delete and conversions, whose names go on as words.
size_t OperatorSymbolAt(std::string_view s, size_t i) {
  if (s.substr(i, 2) == "()" || s.substr(i, 2) == "[]") return 2;
  size_t end = i;
  while (end < s.size() && std::strchr("<>=!+-*/%^&|~,", s[end]) != nullptr && s[end] != '\0') ++end;
  return end - i;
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
  if (close == std::string_view::npos || close + 1 + QualifiersAt(s, close + 1) != s.size()) return s;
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

// Drops template argument lists and the parameter lists of enclosing functions
// ("f(int)::{lambda()#1}" -> "f::{lambda}"); keeps "(anonymous namespace)", and names lambdas so.
std::string StripArgumentLists(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (StartsWordAt(s, i, "operator")) {
      size_t n = 8 + OperatorSymbolAt(s, i + 8);
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    size_t close = std::string_view::npos;
    if (s.substr(i, 5) == "[abi:") {  // an ABI tag ("f[abi:cxx11]"), which no reader needs
      close = s.find(']', i);
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    }
    if (c == '{') {
      close = Matching(s, i, '{', '}');
      if (close != std::string_view::npos) {
        // One name for a lambda, as the debug information has it: "{lambda(long)#1}" reads so.
        out.append(s.substr(i, 7) == "{lambda" ? std::string_view("{lambda}") : s.substr(i, close + 1 - i));
        i = close + 1;
        continue;
      }
    }
    if (c == '$' && s.substr(i, 2) == "$_" && (i == 0 || s[i - 1] == ':')) {
      // clang's name for a lambda in an internal function ("f::$_0"): the same.
      size_t end = i + 2;
      while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
      if (end > i + 2 && (end == s.size() || s[end] == ':')) {
        out.append("{lambda}");
        i = end;
        continue;
      }
    }
    if (c == '<') close = Matching(s, i, '<', '>');
    if (c == '(' && i > 0 && (IsIdentChar(s[i - 1]) || s[i - 1] == '>')) {
      close = Matching(s, i, '(', ')');
      if (close != std::string_view::npos) {
        close += QualifiersAt(s, close + 1);
        if (s.substr(close + 1, 2) != "::") close = std::string_view::npos;
      }
    }
    if (close != std::string_view::npos) {
      i = close + 1;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string FunctionNameFromDemangled(std::string_view demangled) {
  return StripArgumentLists(StripReturnType(StripParameters(StripCloneSuffixes(demangled))));
}

std::string FunctionNameFromQualifiedName(std::string_view qualified) { return StripArgumentLists(qualified); }

std::string FunctionNameFromLinkageName(const char* linkageName) {
  // A symbol table's name may end in the symbol's version ("memcpy@GLIBC_2.2.5", "@@" for the
  // default one), which is no part of the function's name.
  std::string_view symbol(linkageName);
  const std::string unversioned(symbol.substr(0, symbol.find('@', 1)));
  if (unversioned.compare(0, 2, "_Z") != 0) return unversioned;
  int status = 0;
  char* demangled = abi::__cxa_demangle(unversioned.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return unversioned;
  std::string name = FunctionNameFromDemangled(demangled);
  std::free(demangled);
  return name;
}

}  // namespace profile
