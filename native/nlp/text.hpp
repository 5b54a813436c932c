// UTF-8 text helpers with Python's notion of whitespace (str.isspace), so that
// trimming here gives what str.strip() gives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::nlp {

inline bool is_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point starting at s[i] and its length in bytes (1 for a stray byte).
inline std::uint32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
    unsigned char b = (unsigned char)s[i];
    std::size_t need = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xe ? 2 : (b >> 3) == 0x1e ? 3 : 0;
    if (need == 0 || i + need >= s.size()) {
        len = 1;
        return b;
    }
    std::uint32_t c = need == 1 ? (b & 0x1f) : need == 2 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; k <= need; ++k) c = (c << 6) | ((unsigned char)s[i + k] & 0x3f);
    len = need + 1;
    return c;
}

// `s.strip()`.
inline std::string_view strip(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        std::size_t len;
        if (!is_space(decode(s, begin, len))) break;
        begin += len;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && ((unsigned char)s[start] & 0xc0) == 0x80) --start;
        std::size_t len;
        if (!is_space(decode(s, start, len)) || start + len != end) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// Calls `fn` with every piece of `text` cut at `sep` (the whole text when `sep`
// is 0), each trimmed.
template <typename Fn>
void for_each_piece(std::string_view text, char sep, Fn&& fn) {
    if (!sep) {
        fn(strip(text));
        return;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(sep, start);
        fn(strip(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
}

// `str(text).lower() == "nan"`: only ASCII letters lower-case to these three.
inline bool is_nan_text(std::string_view s) {
    return s.size() == 3 && (s[0] | 0x20) == 'n' && (s[1] | 0x20) == 'a' && (s[2] | 0x20) == 'n';
}

}  // namespace vantorel::nlp
