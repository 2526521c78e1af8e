#pragma once
// Opening and mapping the hub's shared-memory object, shared by the writer,
// the reader and the overlay classes. Internal to the hub.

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

// Opens an existing object read-write and maps it, refusing objects of other
// users. With requireFullSize, an object smaller than the segment is refused
// too: touching a mapped page beyond the object's end raises SIGBUS, which
// would take the host down. sizeOut gets the object's size (0 if unknown).
// False (nothing left open) on any failure.
bool openExisting(const std::string& name, bool requireFullSize, int& fd, unsigned char*& base,
                  std::uint64_t* sizeOut = nullptr);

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

// 32-bit counters in the mapping.
inline std::uint32_t* word(unsigned char* base, std::size_t offset) {
    return reinterpret_cast<std::uint32_t*>(base + offset);
}
inline const std::uint32_t* word(const unsigned char* base, std::size_t offset) {
    return reinterpret_cast<const std::uint32_t*>(base + offset);
}

}  // namespace detail
}  // namespace hub
