#pragma once
// Survives a peer shrinking the segment while this process copies into it.
// fstat before a copy cannot see a shrink during it, and a store past the
// object's new end raises SIGBUS, which would take the host down. A thread
// about to touch a mapping holds a FaultGuard for it; a fault inside that
// mapping, on that thread, swaps the whole mapping for private scratch memory
// (the copy finishes there, unseen) and sets the guard's `broken` flag. Every
// other fault goes on to the handler that was there before, or to the
// default action, as if this one were not installed. Internal to the hub.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hub {
namespace detail {

// Installs the process's handler (SIGBUS; on macOS also SIGSEGV, which Darwin
// may raise for the same fault). Once per process; later calls do nothing.
void installFaultGuard() noexcept;

class FaultGuard {
public:
    // Watches [base, base + size) for this thread until destroyed. `broken`
    // must outlive the guard.
    FaultGuard(unsigned char* base, std::size_t size, std::atomic<bool>* broken) noexcept;
    ~FaultGuard();
    FaultGuard(const FaultGuard&) = delete;
    FaultGuard& operator=(const FaultGuard&) = delete;

    // False when the handler is not installed or every watch slot is taken:
    // the caller must then not touch the mapping.
    bool armed() const noexcept { return slot_ >= 0; }

private:
    int slot_ = -1;
};

}  // namespace detail
}  // namespace hub
