#pragma once
// Opening and mapping the hub's shared-memory object, shared by the writer,
// the reader and the overlay classes. Internal to the hub.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace hub {
namespace detail {

// "/" + name, the object name shm_open takes.
std::string objectName(const std::string& name);

// Whether the object behind fd belongs to this process's user. The name is
// global on the machine; someone else's object is never trusted.
bool ownedByCurrentUser(int fd);

// Whether the object behind fd still holds the whole segment. Any process of
// this user may shrink it with ftruncate under a live mapping; a page past
// its new end raises SIGBUS on touch, which would take the host down. Asked
// before every access of a mapping that lives on (a change between the check
// and the access is not caught). sizeOut gets the size (0 if unknown).
bool holdsWholeSegment(int fd, std::uint64_t* sizeOut = nullptr);

// Maps the whole segment read-write and shared; null on failure.
unsigned char* mapSegment(int fd);
void unmapSegment(unsigned char* base);

// shm_open of an existing object (flags as shm_open takes them), never
// waiting: where another process holds a lease on it, -1 with EWOULDBLOCK at
// once, to be tried again at a later look.
int openObject(const std::string& objectName, int flags);

// Opens an existing object read-write (without waiting, as openObject) and
// maps it, refusing objects of other users. With requireFullSize, an object
// smaller than the segment is refused too: touching a mapped page beyond the
// object's end raises SIGBUS, which would take the host down. sizeOut gets
// the object's size (0 if unknown). False (nothing left open) on any failure.
bool openExisting(const std::string& name, bool requireFullSize, int& fd, unsigned char*& base,
                  std::uint64_t* sizeOut = nullptr);

// As openExisting, for an object already open: takes fd `opened` over (it is
// closed on failure).
bool adoptDescriptor(int opened, bool requireFullSize, int& fd, unsigned char*& base,
                     std::uint64_t* sizeOut = nullptr);

// Whether the name's entry (entryOf) still stands for the object behind fd.
// Where the system numbers no objects, true.
bool nameStandsFor(const std::string& entry, int fd);

// A writer killed inside its sequence lock leaves the counter odd for good;
// a writer that counted on from there would swap "stable" and "being written"
// for every reader after it. Called by a writer that opens or reuses a
// segment, before its first write, holding its own process's write lock for
// the area. An odd counter gets a grace period: a live writer in another
// process finishes a copy within milliseconds and moves the counter on. One
// that stays at the same odd value belongs to a writer that is gone: then
// markUnreadable(base) runs while the counter is still odd (the half-written
// data must never be taken for whole) and the counter steps to the next even
// value. True when the counter had to be settled.
bool settleAbandonedWrite(unsigned char* base, std::size_t seqOffset,
                          void (*markUnreadable)(unsigned char* base));

// Copies bytes of the segment out through the descriptor, not the mapping:
// the object may shrink at any moment, and a read past its new end comes back
// short (false) where a touch of the mapping would raise SIGBUS. macOS reads
// no shared-memory object with pread, and never shrinks one once sized: there
// the mapping at base is read.
bool readSegment(int fd, const unsigned char* base, std::size_t offset, void* dest,
                 std::size_t bytes);

// Maps the object behind fd again at base, in place of what is there (the
// scratch pages a fault guard left). False when that fails.
bool remapAt(unsigned char* base, int fd);

// Where lookUpName looks for the object named objectName ("/" + name): its
// entry under /dev/shm on Linux, the name itself elsewhere. Made once, so
// that a look allocates nothing.
std::string entryOf(const std::string& objectName);
// What the name stands for now. Linux: lstat of the entry, which opens
// nothing and never blocks, whatever stands there. Elsewhere (no inode
// numbers to tell objects apart) always false. False when the name stands
// for nothing.
bool lookUpName(const std::string& entry, struct stat& out);

// Whether two stats are surely of two objects: false when they are of one,
// and where the system does not tell objects apart (no inode numbers).
bool differentObjects(const struct stat& a, const struct stat& b);

// 32-bit counters in the mapping.
inline std::uint32_t* word(unsigned char* base, std::size_t offset) {
    return reinterpret_cast<std::uint32_t*>(base + offset);
}
inline const std::uint32_t* word(const unsigned char* base, std::size_t offset) {
    return reinterpret_cast<const std::uint32_t*>(base + offset);
}

// A write under the sequence counter at seqOffset: odd, write(), even. A
// counter already odd was left so by a write of ours a fault cut short (a
// writer settles counters left odd by others when it opens): it stays odd
// for this write, so that readers never take "being written" for "stable".
// The caller holds its process's write lock for the area.
template <typename Write>
void writeLocked(unsigned char* base, std::size_t seqOffset, Write write) {
    std::uint32_t* seq = word(base, seqOffset);
    if ((__atomic_load_n(seq, __ATOMIC_RELAXED) & 1u) == 0)
        __atomic_fetch_add(seq, 1u, __ATOMIC_ACQ_REL);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    write();
    __atomic_fetch_add(seq, 1u, __ATOMIC_RELEASE);
}

}  // namespace detail
}  // namespace hub
