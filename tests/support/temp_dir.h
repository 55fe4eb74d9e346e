#pragma once
// A fresh folder under /tmp for one test, removed with everything in it.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace bx::testing {

struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& prefix = "bx_test") {
        std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

}  // namespace bx::testing
