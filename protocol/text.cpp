/*
 * Converts between device bytes and readable text in both directions. The formatters build on one
 * another, MacText on Hex2 and Ipv4Text on DottedText, while the parsers accept a text whole or
 * return nothing. Both code page conversions use kHigh, indexed by byte one way and searched by
 * code point the other, so its entries must stay distinct for a byte to survive the round trip.
 */
#include "protocol/text.h"

#include <cstdio>

namespace kvr {

namespace {
constexpr char kHex[] = "0123456789ABCDEF";

// Unicode code points of Windows-1252 bytes 0x80-0x9F.
constexpr std::array<uint16_t, 32> kHigh{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes at most three bytes, which covers code points below 0x10000; the callers pass only kHigh
// entries and single bytes. 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at `i`; answers the code point and advances `i`, or nothing.
std::optional<uint32_t> NextCodePoint(std::string_view s, size_t& i) {
  // The caller must ensure that i is inside the text. On failure i stays where it was.
  const auto b0 = static_cast<uint8_t>(s[i]);
  size_t len = 0;
  uint32_t cp = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    // A continuation byte (0x80-0xBF) or a byte from 0xF8 up cannot start a sequence.
    return std::nullopt;
  }
  // Checked before the loop so that a sequence cut off by the end of the text is never read past
  // it.
  if (i + len > s.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms are invalid UTF-8: one would smuggle a NUL or a control past the check.
  constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // The table is indexed by sequence length. C0 80 decodes to 0, which is below the two-byte
  // minimum 0x80, so it is refused.
  if (cp < kSmallest[len]) return std::nullopt;
  i += len;
  return cp;
}
}  // namespace

std::string Hex2(uint8_t value) {
  return std::string{kHex[value >> 4], kHex[value & 0x0F]};
}

std::string Hex8(uint32_t value) {
  std::string s(8, '0');
  // Fills from the right, lowest four bits first, so small values keep their leading zeros: 0x1A
  // gives "0000001A".
  for (int k = 7; k >= 0; --k) {
    s[static_cast<size_t>(k)] = kHex[value & 0x0F];
    value >>= 4;
  }
  return s;
}

std::string MacText(std::span<const uint8_t> bytes) {
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s.push_back(':');
    s += Hex2(bytes[i]);
  }
  return s;
}

std::string DottedText(const std::array<uint8_t, 4>& o) {
  return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
         std::to_string(o[3]);
}

std::string Ipv4Text(uint32_t a) {
  return DottedText({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                     static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)});
}

std::optional<uint32_t> ParseIpv4(std::string_view text) {
  uint32_t result = 0;
  int groups = 0;
  size_t i = 0;
  while (groups < 4) {
    uint32_t value = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[i] - '0');
      // Testing after each digit stops "256" at its third digit and keeps a long run from
      // overflowing the value. Leading zeros pass, and "010" is ten.
      if (value > 255) return std::nullopt;
      ++i;
      ++digits;
    }
    // Refuses an empty group, as in "1..2.3".
    if (digits == 0) return std::nullopt;
    result = (result << 8) | value;
    ++groups;
    if (groups < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // No dot is consumed after the fourth group, so "1.2.3.4." and anything else left over is
  // refused here.
  if (i != text.size()) return std::nullopt;
  return result;
}

std::optional<std::array<uint8_t, 6>> ParseMacText(std::string_view text) {
  // Six digit pairs and five colons make 17 characters. The indexing below relies on this length.
  if (text.size() != 17) return std::nullopt;
  std::array<uint8_t, 6> mac{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t k = 0; k < 6; ++k) {
    const int hi = nibble(text[k * 3]);
    const int lo = nibble(text[k * 3 + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The last pair has no colon after it; without the k < 5 test its index would be 17, one past
    // the text.
    if (k < 5 && text[k * 3 + 2] != ':') return std::nullopt;
    mac[k] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return mac;
}

std::string Cp1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    // A plain char may be signed, so it is made unsigned before the range test and the table
    // index.
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0x80 && b < 0xA0) {
      AppendUtf8(out, kHigh[b - 0x80]);
    } else {
      // Outside 0x80-0x9F the byte value is the code point: 0xE9 becomes C3 A9.
      AppendUtf8(out, b);
    }
  }
  return out;
}

Cp1252Result Utf8ToCp1252(std::string_view utf8) {
  Cp1252Result result;
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    // NextCodePoint moves i on, so the start is kept to cut out the whole character if it has to
    // be reported.
    const size_t start = i;
    const auto cp = NextCodePoint(utf8, i);
    if (!cp) {
      result.bad_character = "\xEF\xBF\xBD";  // invalid UTF-8: report it as U+FFFD
      return result;
    }
    if (*cp < 0x80 || (*cp >= 0xA0 && *cp <= 0xFF)) {
      out.push_back(static_cast<char>(*cp));
      continue;
    }
    bool found = false;
    // The position in the table gives the byte: 0x20AC is at 0 and becomes 0x80. Undefined bytes
    // are stored as themselves, so the control 0x81 is found too.
    for (size_t k = 0; k < kHigh.size(); ++k) {
      if (kHigh[k] == *cp) {
        out.push_back(static_cast<char>(0x80 + k));
        found = true;
        break;
      }
    }
    if (!found) {
      result.bad_character = std::string(utf8.substr(start, i - start));
      return result;
    }
  }
  // Set only once the whole text has converted; a refusal leaves it unset and drops the partial
  // output. An empty text succeeds with an empty string.
  result.bytes = std::move(out);
  return result;
}

}  // namespace kvr
