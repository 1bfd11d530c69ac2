/*
 * Appends entries to a log file and keeps it under a size cap. append_entry takes the lock first,
 * then either adds the entry at the end or reads the old text, lets kept_text choose what stays
 * and rewrites the file. Failures come back as text, with an empty string for success.
 */
#include "errors/pure/error_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ts::error_log {

namespace {

// Reads errno, so it must run straight after the failed call. In a return statement the text is
// built before Descriptor closes the file, so close cannot change the reason.
std::string system_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Where the entry after the one that starts at `after` begins: the next
// line that carries the mark, or npos.
constexpr std::string_view kBoundary = "\n==== ";
static_assert(kBoundary.substr(1) == kEntryMark);

// An entry has to end with a newline, or the mark after it is not found and the two count as one.
// A mark at `after` itself is not matched, so the caller's loop moves forward.
std::size_t next_boundary(std::string_view text, std::size_t after) {
    std::size_t found = text.find(kBoundary, after);
    return found == std::string_view::npos ? std::string_view::npos : found + 1;
}

std::string cut_entry(std::string_view entry, std::size_t cap) {
    std::size_t head_end = entry.find('\n');
    head_end = head_end == std::string_view::npos ? entry.size() : head_end + 1;
    std::string_view head = entry.substr(0, std::min(head_end, cap / 4));
    std::string note =
        "[... " + std::to_string(entry.size()) + " bytes, the middle left out ...]\n";
    // With a cap of 1000 and an entry of 5000 bytes whose first line takes 60, the note takes 42
    // and 898 bytes of the end are kept. The test stops the unsigned subtraction from wrapping
    // under a tiny cap.
    std::size_t room = cap > head.size() + note.size() ? cap - head.size() - note.size() : 0;
    std::string kept(head);
    kept += note;
    kept += entry.substr(entry.size() - std::min(room, entry.size() - head.size()));
    if (kept.size() > cap) kept.resize(cap);
    return kept;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool read_all(int fd, std::string& text, std::size_t size) {
    text.resize(size);
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(fd, text.data() + done, size - done, static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    return true;
}

// Closes the descriptor (and with it the flock) on every way out.
struct Descriptor {
    explicit Descriptor(int opened) : fd(opened) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

}  // namespace

std::string kept_text(std::string_view existing, std::string_view entry, std::size_t cap) {
    if (entry.size() >= cap) return cut_entry(entry, cap);
    std::size_t room = cap - entry.size();
    // The oldest whole entries go first; text before the first mark (a file
    // written by hand) counts as one more entry.
    std::size_t start = 0;
    // With a cap of 100 and an entry of 30, room is 70: old entries of 40, 30 and 25 bytes lose
    // the first, and the other 55 bytes stay.
    while (existing.size() - start > room) {
        start = next_boundary(existing, start);
        if (start == std::string_view::npos) {
            start = existing.size();
            break;
        }
    }
    std::string kept(existing.substr(start));
    kept += entry;
    return kept;
}

std::string append_entry(const std::string& path, std::string_view entry, std::size_t cap) {
    // O_NOFOLLOW: the traceback is not written through a link planted in the
    // project's folder.
    Descriptor file(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.fd < 0) return system_error("cannot open");
    while (::flock(file.fd, LOCK_EX) != 0) {
        if (errno != EINTR) return system_error("cannot lock");
    }
    // open applies its mode only to a file it creates, so an existing one is set here, before
    // anything is written.
    if (::fchmod(file.fd, 0600) != 0) return system_error("cannot set its mode");
    struct stat status {};
    // The size is read under the lock, since another writer may have changed the file during the
    // wait.
    if (::fstat(file.fd, &status) != 0) return system_error("cannot read its size");
    std::size_t size = static_cast<std::size_t>(status.st_size);
    if (size + entry.size() <= cap) {
        return write_all(file.fd, entry) ? std::string() : system_error("cannot write");
    }
    std::string existing;
    if (!read_all(file.fd, existing, size)) return system_error("cannot read");
    std::string kept = kept_text(existing, entry, cap);
    // The old text must be in memory by now. With O_APPEND the next write starts at the new end,
    // offset 0.
    if (::ftruncate(file.fd, 0) != 0) return system_error("cannot shorten");
    return write_all(file.fd, kept) ? std::string() : system_error("cannot write");
}

}  // namespace ts::error_log
