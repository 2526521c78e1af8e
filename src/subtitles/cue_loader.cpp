#include "subtitles/cue_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/logs.h"
#include "subtitles/decode.h"
#include "subtitles/file_cache.h"

// A loader thread may outlive its instance's close, and a host may unload
// the module after effClose: that thread would then run unmapped code. The
// module takes a reference on itself that dlclose never drops. Where this
// code is linked into a program, the lookup finds the program: no effect.
void keepModuleMapped() {
    static const bool kept = [] {
        static const char anchor = 0;
        Dl_info info{};
        if (::dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return false;
        return ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
    }();
    (void)kept;
}

namespace {
std::atomic<void (*)(const std::string&)> g_readHook{nullptr};

// Real time, not the nowMs seam: a hung read is told by the wall's clock.
long long steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::size_t kMaxLoggedPaths = 16;
}  // namespace

bool LoaderLogRecord::changed(const std::string& path, const std::string& outcome) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = last_.find(path);
    if (it != last_.end()) {
        if (it->second == outcome) return false;
        it->second = outcome;
        return true;
    }
    if (last_.size() >= kMaxLoggedPaths) last_.clear();
    last_.emplace(path, outcome);
    return true;
}

void setCueLoaderReadHookForTesting(void (*hook)(const std::string& path)) {
    g_readHook.store(hook, std::memory_order_release);
}

struct CueLoader::Shared {
    std::mutex m;
    std::condition_variable wake;                // to the loader thread
    std::condition_variable answered;            // to the consumer and the controller
    std::string path;                            // m
    std::uint64_t requestSeq = 0;                // m
    std::uint64_t checkSeq = 0;                  // m
    std::uint64_t checkedSeq = 0;                // m
    std::uint64_t answeredSeq = 0;               // m: the request the newest hand-over answers
    bool stopping = false;                       // m
    bool running = false;                        // m
    long long lookSinceMs = -1;                  // m: when the look under way began; -1 for none
    std::string lookPath;                        // m: the path that look reads
    std::shared_ptr<LoaderLogRecord> logRecord;  // set before the thread starts
    std::atomic<std::uint64_t> requested{0};     // requestSeq, for take without the mutex
    // A list waiting for the consumer; replaced (and freed) by the loader
    // while the consumer has not taken it.
    std::atomic<LoadedCues*> mailbox{nullptr};
    // A list the consumer let go, for the loader to free.
    std::atomic<LoadedCues*> retired{nullptr};
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> waits{0};

    ~Shared() {
        delete mailbox.load();
        delete retired.load();
    }
};

namespace {

// The loader thread's own memory of the file.
struct LoaderState {
    std::string path;
    std::uint64_t seq = 0;
    bool statOk = false;
    FileStamp stamp;
    long long loadedAtMs = -1;
    bool published = false;
    std::string bytes;  // of the last read, to hand over only what changed
    std::string error;
};

void freeRetired(CueLoader::Shared& s) {
    delete s.retired.exchange(nullptr, std::memory_order_acq_rel);
}

void handOver(CueLoader::Shared& s, LoaderState& st, std::vector<SubtitleCue> cues) {
    static std::atomic<std::uint64_t> serials{0};
    auto* set = new LoadedCues{st.path, std::move(cues),
                               {},      st.error,
                               st.seq,  serials.fetch_add(1, std::memory_order_relaxed) + 1};
    set->spans = CueSpanIndex(set->cues);
    delete s.mailbox.exchange(set, std::memory_order_acq_rel);
    st.published = true;
}

// One look at the file: read and parsed again when it is new, changed, or
// last read kMaxAgeMs ago; handed over when anything came out different.
void look(CueLoader::Shared& s, LoaderState& st, const std::string& wantPath,
          std::uint64_t wantSeq) {
    const bool newRequest = wantSeq != st.seq;
    if (newRequest) {
        st.path = wantPath;
        st.seq = wantSeq;
        st.published = false;
        st.loadedAtMs = -1;
        st.bytes.clear();
        st.error.clear();
    }
    if (st.path.empty()) {
        if (newRequest) {
            st.error = "empty path";
            handOver(s, st, {});
        }
        return;
    }
    struct stat info {};
    const bool statOk = ::stat(st.path.c_str(), &info) == 0;
    const FileStamp stamp = statOk ? stampOf(info) : FileStamp{};
    const long long now = nowMs();
    const bool due = !st.published || statOk != st.statOk || stamp != st.stamp ||
                     st.loadedAtMs < 0 || now < st.loadedAtMs ||
                     now - st.loadedAtMs >= CueLoader::kMaxAgeMs;
    if (!due) return;
    st.statOk = statOk;
    st.stamp = stamp;
    st.loadedAtMs = now;

    std::string bytes;
    SubtitleRead read;
    if (statOk) {
        if (const auto hook = g_readHook.load(std::memory_order_acquire)) hook(st.path);
        read = readSubtitleFile(st.path, bytes);
        s.reads.fetch_add(1, std::memory_order_relaxed);
    } else {
        read.problem = SubtitleRead::Problem::NotFound;
    }
    const std::string error = read.error();
    if (st.published && error == st.error && bytes == st.bytes) return;
    if (error != st.error || !st.published) {
        const bool news = !s.logRecord || s.logRecord->changed(st.path, error);
        if (read.problem == SubtitleRead::Problem::NotRegular && news)
            logNotRegular(st.path, read.kind);
    }
    std::vector<SubtitleCue> cues;
    if (read.ok()) cues = parseSubtitleFile(bytes);
    st.bytes.swap(bytes);
    st.error = error;
    handOver(s, st, std::move(cues));
}

void run(std::shared_ptr<CueLoader::Shared> shared) {
    CueLoader::Shared& s = *shared;
    LoaderState st;
    std::unique_lock<std::mutex> lock(s.m);
    for (;;) {
        s.wake.wait_for(lock, std::chrono::milliseconds(CueLoader::kPollMs), [&] {
            return s.stopping || s.requestSeq != st.seq || s.checkSeq != s.checkedSeq;
        });
        if (s.stopping) break;
        const std::uint64_t wantSeq = s.requestSeq;
        const std::uint64_t checkTo = s.checkSeq;
        try {
            const std::string wantPath = s.path;
            s.lookSinceMs = steadyMs();
            s.lookPath = wantPath;
            lock.unlock();
            freeRetired(s);
            look(s, st, wantPath, wantSeq);
        } catch (...) {
            // Out of memory: the consumer keeps what it has; the next look tries again.
        }
        if (!lock.owns_lock()) lock.lock();
        s.lookSinceMs = -1;
        s.checkedSeq = std::max(s.checkedSeq, checkTo);
        if (st.published) s.answeredSeq = std::max(s.answeredSeq, st.seq);
        s.answered.notify_all();
    }
    s.running = false;
    s.answered.notify_all();
}

}  // namespace

CueLoader::CueLoader() : shared_(std::make_shared<Shared>()) {}

CueLoader::~CueLoader() {
    stopSoon();
    waitStopped(kStopWaitMs);
    release();
}

bool CueLoader::request(const std::string& path) {
    try {
        if (!shared_) shared_ = std::make_shared<Shared>();
        abandonHungLook(path);
        Shared& s = *shared_;
        {
            std::lock_guard<std::mutex> lock(s.m);
            if (s.requestSeq != 0 && s.path == path && s.running) return true;
            if (!s.running) s.logRecord = logRecord_;
            s.path = path;
            ++s.requestSeq;
            s.requested.store(s.requestSeq, std::memory_order_release);
            if (!s.running && !path.empty()) {
                keepModuleMapped();
                s.stopping = false;
                std::thread(run, shared_).detach();
                s.running = true;
            }
        }
        s.wake.notify_all();
        return true;
    } catch (...) {
        return false;
    }
}

bool CueLoader::abandonHungLook(const std::string& path) {
    const std::shared_ptr<Shared> old = shared_;
    {
        std::lock_guard<std::mutex> lock(old->m);
        // A look at another path is of no use any more: however short it has
        // run, it may be a read that never returns, and nothing would ask
        // for the new path again.
        if (!old->running || old->lookSinceMs < 0 || old->lookPath == path) return false;
    }
    abandoned_.erase(std::remove_if(abandoned_.begin(), abandoned_.end(),
                                    [](const std::weak_ptr<Shared>& w) { return w.expired(); }),
                     abandoned_.end());
    // Beyond the cap the new path waits its turn behind the hung look.
    if (abandoned_.size() >= static_cast<std::size_t>(kMaxAbandoned)) return false;
    // Made before the old thread is told to stop, so nothing after can fail.
    auto fresh = std::make_shared<Shared>();
    abandoned_.reserve(abandoned_.size() + 1);
    long long busyMs = 0;
    std::string oldPath;
    {
        std::lock_guard<std::mutex> lock(old->m);
        if (!old->running || old->lookSinceMs < 0) return false;  // it returned meanwhile
        busyMs = steadyMs() - old->lookSinceMs;
        old->stopping = true;
        // Numbers go on from the old state's, so the consumer's list stays
        // older than any answer of the new thread.
        fresh->requestSeq = old->requestSeq;
        fresh->requested.store(old->requestSeq, std::memory_order_release);
        oldPath = old->lookPath;
    }
    old->wake.notify_all();
    readsBefore_ += old->reads.load(std::memory_order_relaxed);
    waitsBefore_ += old->waits.load(std::memory_order_relaxed);
    abandoned_.push_back(old);
    shared_ = std::move(fresh);
    if (busyMs > kStopWaitMs) {
        // Written by writeDeferredLog: the caller may hold a lock frames take.
        deferredLog_ = "[subs] a look at '" + oldPath + "' has not returned for " +
                       std::to_string(busyMs) + " ms: left to end alone";
    }
    return true;
}

void CueLoader::writeDeferredLog() {
    if (deferredLog_.empty()) return;
    capLog("%s", deferredLog_.c_str());
    deferredLog_.clear();
}

bool CueLoader::waitAnswered(long long maxWaitMs) {
    if (!shared_) return false;
    try {
        Shared& s = *shared_;
        std::unique_lock<std::mutex> lock(s.m);
        const std::uint64_t want = s.requestSeq;
        const auto done = [&] { return s.answeredSeq >= want || !s.running; };
        if (want == 0 || done()) return want != 0 && s.answeredSeq >= want;
        s.waits.fetch_add(1, std::memory_order_relaxed);
        s.answered.wait_for(lock, std::chrono::milliseconds(std::max(0LL, maxWaitMs)), done);
        return s.answeredSeq >= want;
    } catch (...) {
        return false;
    }
}

void CueLoader::shareLogRecord(std::shared_ptr<LoaderLogRecord> record) {
    logRecord_ = std::move(record);
}

bool CueLoader::checkNow(long long maxWaitMs) {
    if (!shared_) return false;
    try {
        Shared& s = *shared_;
        std::unique_lock<std::mutex> lock(s.m);
        if (!s.running || s.checkedSeq < s.checkSeq) return false;
        const std::uint64_t asked = ++s.checkSeq;
        s.wake.notify_all();
        s.waits.fetch_add(1, std::memory_order_relaxed);
        return s.answered.wait_for(lock, std::chrono::milliseconds(std::max(0LL, maxWaitMs)), [&] {
            return s.checkedSeq >= asked || !s.running;
        }) && s.checkedSeq >= asked;
    } catch (...) {
        return false;
    }
}

void CueLoader::pin(const LoadedCues* list) {
    pinned_ = list;
}

void CueLoader::adopt() {
    Shared& s = *shared_;
    if (retiring_ != nullptr) {
        if (retiring_ == pinned_) return;  // still read elsewhere: keep what we have
        LoadedCues* none = nullptr;
        if (!s.retired.compare_exchange_strong(none, retiring_, std::memory_order_acq_rel))
            return;  // one list waits for the loader already: keep what we have
        retiring_ = nullptr;
    }
    LoadedCues* incoming = s.mailbox.exchange(nullptr, std::memory_order_acq_rel);
    if (incoming == nullptr) return;
    retiring_ = current_;
    current_ = incoming;
    if (retiring_ != nullptr && retiring_ != pinned_) {
        LoadedCues* none = nullptr;
        if (s.retired.compare_exchange_strong(none, retiring_, std::memory_order_acq_rel))
            retiring_ = nullptr;
    }
}

const LoadedCues* CueLoader::take(long long firstWaitMs) {
    if (!shared_) return current_;
    try {
        adopt();
        Shared& s = *shared_;
        const std::uint64_t want = s.requested.load(std::memory_order_acquire);
        const bool behind = current_ == nullptr || current_->request < want;
        if (firstWaitMs > 0 && want != 0 && behind && waitedFor_ != want) {
            waitedFor_ = want;
            s.waits.fetch_add(1, std::memory_order_relaxed);
            {
                std::unique_lock<std::mutex> lock(s.m);
                s.answered.wait_for(lock, std::chrono::milliseconds(firstWaitMs),
                                    [&] { return s.answeredSeq >= want || !s.running; });
            }
            adopt();
        }
    } catch (...) {
        // A lock that could not be had: the cues in hand stand.
    }
    return current_;
}

void CueLoader::stopSoon() {
    if (!shared_) return;
    try {
        {
            std::lock_guard<std::mutex> lock(shared_->m);
            shared_->stopping = true;
        }
        shared_->wake.notify_all();
    } catch (...) {
    }
}

bool CueLoader::waitStopped(long long maxWaitMs) {
    if (!shared_) return true;
    try {
        Shared& s = *shared_;
        std::unique_lock<std::mutex> lock(s.m);
        return s.answered.wait_for(lock, std::chrono::milliseconds(std::max(0LL, maxWaitMs)),
                                   [&] { return !s.running; });
    } catch (...) {
        return false;
    }
}

void CueLoader::release() {
    if (shared_) {
        readsBefore_ += shared_->reads.load(std::memory_order_relaxed);
        waitsBefore_ += shared_->waits.load(std::memory_order_relaxed);
    }
    // A thread still inside a read keeps its own reference and frees the rest.
    shared_.reset();
    delete current_;
    delete retiring_;
    current_ = retiring_ = nullptr;
    pinned_ = nullptr;
    waitedFor_ = 0;
}

std::uint64_t CueLoader::reads() const {
    return readsBefore_ + (shared_ ? shared_->reads.load(std::memory_order_relaxed) : 0);
}

std::uint64_t CueLoader::waits() const {
    return waitsBefore_ + (shared_ ? shared_->waits.load(std::memory_order_relaxed) : 0);
}
