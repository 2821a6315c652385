// Text from files and the machine (a host name, a DMI string, an EDAC label,
// a report's fields) shown to an operator's terminal: control characters
// (ESC, CR, LF, DEL, ...) are written as \xNN, so a planted string can
// neither move the cursor, clear the screen nor forge a line.
#pragma once
#include <string>
#include <string_view>

namespace kxstress {

inline std::string printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += '\\';
      if (c == '\\') {
        out += '\\';
        continue;
      }
      out += 'x';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

} // namespace kxstress
