// The internal-error log of a project (`.tessaro/errors.log`), without
// Python: the guards hand in one entry, its text already made, and this
// appends it to a file that only its owner may read and that stays under a
// size cap by dropping its oldest entries.
//
// An entry is text whose first line begins with kEntryMark; the log is its
// entries one after the other, so a boundary is a line that begins with the
// mark. The file is the user's own, on their machine, and may hold paths:
// it is created with mode 0600, and an existing one is set back to 0600.
//
// Writers take an exclusive flock on their own descriptor of the file,
// which keeps out the other threads of the process as well as other
// processes (a launcher and its child share the project). No mutex: one
// held by a thread at a fork would stay held in the child for good. The
// caller releases the GIL around append_entry, since the lock may block.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ts::error_log {

inline constexpr std::string_view kEntryMark = "==== ";
inline constexpr std::size_t kCapBytes = std::size_t{1} << 20;

// What is kept of the log `existing` followed by `entry` when it must fit in
// `cap` bytes: the newest entries that fit whole, the new entry always among
// them. An entry larger than the cap alone is cut in the middle: its first
// line, a line saying how much was left out, and as much of its end (the
// final exception lines) as fits. Pure.
std::string kept_text(std::string_view existing, std::string_view entry, std::size_t cap);

// Appends `entry` to the file at `path` (a file-system path in the
// platform's encoding) as described above. Returns an empty text on success,
// else why the file could not be written (the system's error text). Never
// throws; takes no GIL.
std::string append_entry(const std::string& path, std::string_view entry,
                         std::size_t cap = kCapBytes);

}  // namespace ts::error_log
