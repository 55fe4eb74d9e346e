// libFuzzer target for the tunnel output reader's host pattern (built only
// with clang: cmake -DCMAKE_CXX_COMPILER=clang++, target fuzz_tunnel_line).
// Whatever the bytes, a host found is one lower-case DNS label in front of
// the quick tunnel domain, taken from the line itself.
#include "supervisor/cloud.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace bx::supervisor;
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto host = find_tunnel_host(line);
    if (!host) return 0;
    const std::string suffix = "." + std::string(QUICK_TUNNEL_DOMAIN);
    if (!host->ends_with(suffix)) std::abort();
    std::string label = host->substr(0, host->size() - suffix.size());
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') std::abort();
    for (char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) std::abort();
    std::string lower(line);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find(*host) == std::string::npos) std::abort();
    return 0;
}
