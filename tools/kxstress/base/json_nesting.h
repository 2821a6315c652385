// How deep a JSON text nests, counted without parsing it, so a hostile file
// nested a million deep is refused before a recursive walk overflows the
// stack. Brackets inside strings do not count.
#pragma once
#include <cstddef>
#include <string_view>

namespace kxstress {

inline size_t json_nesting(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char ch : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (ch == '\\')
        escaped = true;
      else if (ch == '"')
        in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

} // namespace kxstress
