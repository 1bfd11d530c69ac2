// The parts of merging file events that need no Python: grouping a batch by
// path, the suffix test of a created file's flag, the digest of a file's stripped text and the
// window of the grace-period rule. The event queue (watch/event_queue.cpp) asks the file system and
// the source registry; these decide.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ts::event_merge {

// One event of a batch, as far as grouping cares.
struct EventFacts {
    std::string path;  // the exact src_path text, as file-system bytes
};

// The events of one path: their positions in the batch, in batch order.
struct Group {
    std::string path;
    std::vector<std::size_t> members;
};

// Groups a batch (newest first) by exact path text. Groups come in the order
// of their first member, so the path changed most recently comes first, and
// each keeps its members in batch order.
std::vector<Group> group_by_path(const std::vector<EventFacts>& batch);

// True when the last suffix of the file name in `path` is exactly ".py", as
// pathlib's `suffix` reads it: a name that starts with its only dot (".py")
// or ends with a dot has no suffix.
bool has_py_suffix(std::string_view path, char separator = '/');

// A 128-bit digest of a text: equal texts give equal digests, different ones
// differ but with negligible odds. Kept per file in place of the text.
struct Digest {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const Digest&) const = default;
    std::string hex() const;
};
Digest digest_of(std::string_view data);

// The digest of a text as it reads in universal-newline mode ("\r\n" and a
// lone "\r" become "\n") with leading and trailing whitespace removed, with
// str.strip's notion of whitespace (the Unicode characters str.isspace
// accepts). `utf8` must be valid UTF-8; the caller decodes strictly first, so
// that a file that is no UTF-8 text fails as it would when read as text.
Digest stripped_text_digest(std::string_view utf8);

// The grace-period window: true when two flagged events of different paths
// arrived at most `grace` seconds apart (either order).
bool within_grace(double earlier_arrival, double later_arrival, double grace);

}  // namespace ts::event_merge
