#include "hub/fault_guard.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace hub {
namespace detail {

namespace {

// Few threads copy at once: a frame writer and a control writer per
// instance, a handful of instances at most.
constexpr int kSlots = 32;

struct Slot {
    std::atomic<std::uintptr_t> owner{0};  // the thread's tag; 0 = free
    std::atomic<bool> armed{false};        // fields below are set
    std::atomic<std::uintptr_t> base{0};
    std::atomic<std::size_t> size{0};
    std::atomic<std::atomic<bool>*> broken{nullptr};
};

Slot g_slots[kSlots];
std::atomic<bool> g_installed{false};
struct sigaction g_previousBus;
#if defined(__APPLE__)
struct sigaction g_previousSegv;
#endif

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t), "a thread fits a tag");
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free, "signal-safe atomics");
static_assert(std::atomic<bool>::is_always_lock_free, "signal-safe atomics");

std::uintptr_t threadTag() noexcept {
    const pthread_t self = ::pthread_self();
    std::uintptr_t tag = 0;
    std::memcpy(&tag, &self, sizeof self);
    return tag;
}

// Maps scratch memory over every watched range of this thread holding the
// address. True when there was one.
bool rescue(std::uintptr_t address) noexcept {
    const std::uintptr_t self = threadTag();
    bool rescued = false;
    for (Slot& slot : g_slots) {
        if (slot.owner.load(std::memory_order_acquire) != self ||
            !slot.armed.load(std::memory_order_acquire)) {
            continue;
        }
        const std::uintptr_t base = slot.base.load(std::memory_order_relaxed);
        const std::size_t size = slot.size.load(std::memory_order_relaxed);
        if (address < base || address - base >= size) continue;
        // Broken before the scratch pages exist: a writer that finishes into
        // them must already see that its write was lost.
        slot.broken.load(std::memory_order_relaxed)->store(true, std::memory_order_seq_cst);
        void* scratch = ::mmap(reinterpret_cast<void*>(base), size, PROT_READ | PROT_WRITE,
                               MAP_FIXED | MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
        if (scratch == MAP_FAILED) return false;
        rescued = true;
    }
    return rescued;
}

// What would have happened without us: the kernel's own handling of the
// previous action, flags included.
void passOn(int sig, siginfo_t* info, void* context) noexcept {
#if defined(__APPLE__)
    const struct sigaction& previous = sig == SIGSEGV ? g_previousSegv : g_previousBus;
#else
    const struct sigaction& previous = g_previousBus;
#endif
    const bool sent = info == nullptr || info->si_code <= 0;  // by kill, not a fault
    // SIG_DFL and SIG_IGN are values of the handler, whatever the flags say.
    if (previous.sa_handler == SIG_IGN) {
        if (sent) return;  // ignored as before
    }
    if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
        // A fault ignored would only come back: the default action it is.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(sig, &fallback, nullptr);
        // A fault recurs on return; a signal sent by kill must be raised again.
        if (sent) ::raise(sig);
        return;
    }
    // The previous handler runs as the kernel would have run it: with its
    // mask, the signal unblocked under SA_NODEFER, and the action reset to
    // the default first under SA_RESETHAND (so a logger that returns still
    // ends in the default action when the fault recurs).
    if ((previous.sa_flags & SA_RESETHAND) != 0) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(sig, &fallback, nullptr);
    }
    sigset_t mask = previous.sa_mask;
    if ((previous.sa_flags & SA_NODEFER) == 0) sigaddset(&mask, sig);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &mask, &before);
    if ((previous.sa_flags & SA_NODEFER) != 0) {
        sigset_t self;
        sigemptyset(&self);
        sigaddset(&self, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
    }
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(sig, info, context);
    } else {
        previous.sa_handler(sig);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void onFault(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const bool rescued = info != nullptr && info->si_code > 0 &&
                         rescue(reinterpret_cast<std::uintptr_t>(info->si_addr));
    errno = savedErrno;
    if (!rescued) passOn(sig, info, context);
}

void installOn(int sig, struct sigaction* previous) {
    struct sigaction action {};
    action.sa_sigaction = &onFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, previous);
}

}  // namespace

void installFaultGuard() noexcept {
    static std::once_flag once;
    try {
        std::call_once(once, [] {
            installOn(SIGBUS, &g_previousBus);
#if defined(__APPLE__)
            installOn(SIGSEGV, &g_previousSegv);
#endif
            g_installed.store(true, std::memory_order_release);
        });
    } catch (...) {
    }
}

FaultGuard::FaultGuard(unsigned char* base, std::size_t size, std::atomic<bool>* broken) noexcept {
    if (!g_installed.load(std::memory_order_acquire) || base == nullptr || broken == nullptr)
        return;
    const std::uintptr_t self = threadTag();
    for (int i = 0; i < kSlots; ++i) {
        std::uintptr_t expected = 0;
        Slot& slot = g_slots[i];
        if (!slot.owner.compare_exchange_strong(expected, self, std::memory_order_acq_rel))
            continue;
        slot.base.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_relaxed);
        slot.size.store(size, std::memory_order_relaxed);
        slot.broken.store(broken, std::memory_order_relaxed);
        slot.armed.store(true, std::memory_order_release);
        slot_ = i;
        return;
    }
}

FaultGuard::~FaultGuard() {
    if (slot_ < 0) return;
    Slot& slot = g_slots[slot_];
    slot.armed.store(false, std::memory_order_release);
    slot.owner.store(0, std::memory_order_release);
}

}  // namespace detail
}  // namespace hub
