// Whole-text matches against a simple pattern, where a regular expression
// would be the only other tool: literal text with three kinds of holes.
//   {w}  one word: one or more characters up to a space or the pattern's next
//        literal character ("{w}: " takes "--retest" from "--retest: ...")
//   {n}  one or more decimal digits
//   {*}  the rest of the text, possibly empty (last in a pattern only)
// Each hole's text is appended to `holes`. (std::regex is avoided: heavy,
// slow to build, and GCC 12 warns inside it under the sanitizers.)
#pragma once
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace kxstress {

inline bool match_pattern(std::string_view text, std::string_view pattern, std::vector<std::string>& holes) {
  holes.clear();
  size_t t = 0;
  for (size_t p = 0; p < pattern.size();) {
    if (pattern.substr(p, 3) == "{*}") {
      holes.emplace_back(text.substr(t));
      return p + 3 == pattern.size();
    }
    if (pattern.substr(p, 3) == "{w}" || pattern.substr(p, 3) == "{n}") {
      const bool digits = pattern[p + 1] == 'n';
      const char stop = p + 3 < pattern.size() && pattern[p + 3] != '{' ? pattern[p + 3] : ' ';
      const size_t from = t;
      while (t < text.size() && text[t] != ' ' && text[t] != stop &&
             (!digits || std::isdigit(static_cast<unsigned char>(text[t]))))
        ++t;
      if (t == from) return false;
      holes.emplace_back(text.substr(from, t - from));
      p += 3;
      continue;
    }
    if (t >= text.size() || text[t] != pattern[p]) return false;
    ++t;
    ++p;
  }
  return t == text.size();
}

} // namespace kxstress
