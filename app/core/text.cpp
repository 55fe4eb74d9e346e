/*
 * Three independent helpers with no shared state: trimming ASCII white space from both ends,
 * rewriting bytes into valid UTF-8 one sequence at a time, and expanding a leading tilde from
 * HOME.
 */
#include "text.h"

#include <cstdlib>

namespace bx {

std::string trim(std::string_view s) {
    // The range from tab to carriage return covers tab, line feed, vertical tab, form feed and
    // carriage return; bytes above 127 never count as white space.
    auto sp = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t b = 0, e = s.size();
    while (b < e && sp(s[b])) ++b;
    while (e > b && sp(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string utf8_replace(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t n = data.size(), i = 0;
    const char* replacement = "\xEF\xBF\xBD";
    while (i < n) {
        unsigned char c = p[i];
        // Sequence length from the lead byte: 0xxxxxxx one, 110xxxxx two, 1110xxxx three, 11110xxx
        // four; a stray continuation byte or 0xF8 and above gives 0, which is invalid.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80, so they are overlong.
        if (ok && len == 2) ok = c >= 0xC2;
        if (ok && len == 3) {
            unsigned cp = ((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
            ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok && len == 4) {
            unsigned cp = ((c & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
            ok = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (ok) {
            out.append(data.substr(i, len));
            i += len;
        } else {
            // Only the first byte of a bad sequence is replaced and scanning resumes at the next
            // byte, so a lone 0xE2 followed by "A" gives one replacement, then "A".
            out += replacement;
            ++i;
        }
    }
    return out;
}

std::filesystem::path expand_home(const std::string& p) {
    if (!p.empty() && p[0] == '~') {
        const char* home = std::getenv("HOME");
        // "~/x" and "~x" both become HOME/x; without HOME the result is the relative path x.
        return std::filesystem::path(home ? home : "") / p.substr(p.size() > 1 && p[1] == '/' ? 2 : 1);
    }
    return std::filesystem::path(p);
}

}  // namespace bx
