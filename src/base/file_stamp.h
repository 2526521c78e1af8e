#pragma once
// A file's access and modification times to the nanosecond. macOS names them
// st_atimespec and st_mtimespec, POSIX st_atim and st_mtim: each helper takes
// whichever the platform's struct has.

#include <sys/stat.h>

#include <ctime>

namespace filestamp {
namespace detail {
template <typename Stat>
auto modifiedAt(const Stat& st, int) -> decltype(st.st_mtimespec) {
    return st.st_mtimespec;
}
template <typename Stat>
auto modifiedAt(const Stat& st, long) -> decltype(st.st_mtim) {
    return st.st_mtim;
}
template <typename Stat>
auto accessedAt(const Stat& st, int) -> decltype(st.st_atimespec) {
    return st.st_atimespec;
}
template <typename Stat>
auto accessedAt(const Stat& st, long) -> decltype(st.st_atim) {
    return st.st_atim;
}
}  // namespace detail

inline struct timespec modifiedAt(const struct stat& st) {
    return detail::modifiedAt(st, 0);
}
inline struct timespec accessedAt(const struct stat& st) {
    return detail::accessedAt(st, 0);
}
}  // namespace filestamp
