#pragma once
// The one error type of the program. Its message is the user-facing text
// (Indonesian, exactly as the system shows it); callers add no prefix.
#include <stdexcept>
#include <string>

namespace bx {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A user's stop request. Passes through every recovery and failure handler
// up to the job worker, which turns it into the "stopped" state.
class StopRequested : public Error {
public:
    explicit StopRequested(const std::string& message = "Dihentikan oleh pengguna.") : Error(message) {}
};

// The semiempirical engine's signal that SCF did not converge; the worker
// may fall back to MOPAC on it.
class SemiempiricalSCFConvergenceError : public Error {
public:
    using Error::Error;
};

}  // namespace bx
