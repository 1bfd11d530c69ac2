/*
 * Reads fields straight from CPython code objects and shifts the source positions they hold,
 * without compiling again. Whole code trees move by their first line alone; a change inside one
 * statement instead takes the location table through decode, edit and encode. The decoder turns
 * line deltas into absolute lines, the edit works on those, and the encoder makes deltas again, so
 * both must start from the same first line and advance it by the same rules. A table that cannot
 * be handled comes back as empty bytes, not as an exception.
 */
#include "cpython/code_layout.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "support/ref.hpp"

namespace ts::cpython {

PyObject* code_filename(PyCodeObject* code) noexcept { return code->co_filename; }

PyObject* code_name(PyCodeObject* code) noexcept { return code->co_name; }

PyObject* code_qualname(PyCodeObject* code) noexcept { return code->co_qualname; }

int code_flags(PyCodeObject* code) noexcept { return code->co_flags; }

int code_first_line(PyObject* code) noexcept {
    return reinterpret_cast<PyCodeObject*>(code)->co_firstlineno;
}

PyObject* code_constants(PyObject* code) noexcept {
    return reinterpret_cast<PyCodeObject*>(code)->co_consts;
}

py::object moved_code(py::handle code, long long lines) {
    PyObject* constants = code_constants(code.ptr());
    Py_ssize_t count = PyTuple_GET_SIZE(constants);
    py::tuple moved(count);
    for (Py_ssize_t index = 0; index < count; ++index) {
        PyObject* constant = PyTuple_GET_ITEM(constants, index);
        moved[index] = PyCode_Check(constant) ? moved_code(constant, lines)
                                              : py::reinterpret_borrow<py::object>(constant);
    }
    return code.attr("replace")(py::arg("co_firstlineno") = code_first_line(code.ptr()) + lines,
                                py::arg("co_consts") = moved);
}

namespace {

// One entry of a location table: how many code units it covers and where
// they stand (lines absolute; a column of -1 is none).
struct Location {
    int length = 1;
    // When set, the line and column fields keep their defaults and mean nothing.
    bool none = false;
    long long line = 0, end_line = 0;
    long long column = -1, end_column = -1;
};

// Objects/locations.md's forms.
constexpr int kNoLocation = 15;
constexpr int kLongForm = 14;
constexpr int kNoColumn = 13;
// Forms 10 to 12 carry a line delta of 0 to 2 in the form itself; forms 0 to 9 carry the column
// divided by 8.
constexpr int kOneLineFirst = 10;

// Six bits a byte, lowest first, with bit 64 saying that more follow: bytes 72 and 3 give 8 + 3 *
// 64 = 200. False when the bytes run out or a tenth byte still asks for more, which keeps the
// shift within the value's width.
bool read_varint(const unsigned char*& at, const unsigned char* end, long long& value) {
    value = 0;
    int shift = 0;
    while (at < end) {
        unsigned char byte = *at++;
        value |= static_cast<long long>(byte & 63) << shift;
        shift += 6;
        if ((byte & 64) == 0) return true;
        if (shift > 56) return false;
    }
    return false;
}

// The lowest bit is the sign and the rest the magnitude: 7 reads as -3, 6 as 3.
bool read_signed_varint(const unsigned char*& at, const unsigned char* end, long long& value) {
    if (!read_varint(at, end, value)) return false;
    value = (value & 1) != 0 ? -(value >> 1) : value >> 1;
    return true;
}

void write_varint(std::string& out, unsigned long long value) {
    while (value >= 64) {
        out += static_cast<char>(64 | (value & 63));
        value >>= 6;
    }
    out += static_cast<char>(value);
}

void write_signed_varint(std::string& out, long long value) {
    write_varint(out, value < 0 ? (static_cast<unsigned long long>(-value) << 1) | 1
                                : static_cast<unsigned long long>(value) << 1);
}

bool read_locations(std::string_view table, int first_line, std::vector<Location>& locations) {
    const auto* at = reinterpret_cast<const unsigned char*>(table.data());
    const auto* end = at + table.size();
    long long line = first_line;
    while (at < end) {
        unsigned char head = *at++;
        // An entry's first byte has its top bit set; without it the reader is out of step with the
        // table.
        if ((head & 128) == 0) return false;
        Location location;
        location.length = (head & 7) + 1;
        int form = (head >> 3) & 15;
        long long value = 0;
        if (form == kNoLocation) {
            location.none = true;
        } else if (form == kLongForm) {
            long long end_delta = 0, column = 0, end_column = 0;
            if (!read_signed_varint(at, end, value) || !read_varint(at, end, end_delta) ||
                !read_varint(at, end, column) || !read_varint(at, end, end_column)) {
                return false;
            }
            // The start moves first, because the end line counts from this entry's own start.
            line += value;
            location.end_line = line + end_delta;
            // Stored one higher, so a stored 0 becomes -1, no column.
            location.column = column - 1;
            location.end_column = end_column - 1;
        } else if (form == kNoColumn) {
            if (!read_signed_varint(at, end, value)) return false;
            line += value;
            location.end_line = line;
        } else if (form >= kOneLineFirst) {
            if (end - at < 2) return false;
            line += form - kOneLineFirst;
            location.end_line = line;
            location.column = at[0];
            location.end_column = at[1];
            at += 2;
        } else {
            if (at == end) return false;
            location.end_line = line;
            // Form 3 with the byte 37 (2 * 16 + 5) gives column 3 * 8 + 2 = 26 and end column 31.
            location.column = form * 8 + ((*at >> 4) & 7);
            location.end_column = location.column + (*at & 15);
            ++at;
        }
        location.line = line;
        locations.push_back(location);
    }
    return true;
}

// As the compiler's assembler writes an entry (Python/compile.c,
// write_location_info_entry), so that the table is byte for byte the one
// a compile of the moved text makes.
void write_location(std::string& out, const Location& location, long long& line) {
    auto head = [&](int form) {
        out += static_cast<char>(128 | (form << 3) | (location.length - 1));
    };
    if (location.none) {
        head(kNoLocation);
        // `line` stays as it was, as in the reader, so the next delta counts from the last entry
        // that had a position.
        return;
    }
    long long delta = location.line - line;
    // Missing columns on a span of several lines fall through to the long form, which writes -1 as
    // 0.
    if (location.column < 0 || location.end_column < 0) {
        if (location.end_line == location.line) {
            head(kNoColumn);
            write_signed_varint(out, delta);
            line = location.line;
            return;
        }
    } else if (location.end_line == location.line) {
        // The limits are what the bits hold: ten forms of eight columns, and four bits of width.
        // `line` needs no update, as the delta is 0.
        if (delta == 0 && location.column < 80 && location.end_column - location.column < 16 &&
            location.end_column >= location.column) {
            head(static_cast<int>(location.column / 8));
            out += static_cast<char>(((location.column % 8) << 4) |
                                     (location.end_column - location.column));
            return;
        }
        // A negative delta, or a column of 128 or more, is left to the long form.
        if (delta >= 0 && delta < 3 && location.column < 128 && location.end_column < 128) {
            head(kOneLineFirst + static_cast<int>(delta));
            out += static_cast<char>(location.column);
            out += static_cast<char>(location.end_column);
            line = location.line;
            return;
        }
    }
    head(kLongForm);
    write_signed_varint(out, delta);
    write_varint(out, static_cast<unsigned long long>(location.end_line - location.line));
    write_varint(out, static_cast<unsigned long long>(location.column + 1));
    write_varint(out, static_cast<unsigned long long>(location.end_column + 1));
    line = location.line;
}

}  // namespace

py::bytes moved_statement_end(py::handle table, int first_line, long long first, long long last,
                              long long end_column, long long lines, long long new_end_column) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (!PyBytes_Check(table.ptr()) || PyBytes_AsStringAndSize(table.ptr(), &data, &size) != 0) {
        PyErr_Clear();
        return py::bytes();
    }
    std::vector<Location> locations;
    if (!read_locations(std::string_view(data, static_cast<size_t>(size)), first_line, locations)) {
        return py::bytes();
    }
    auto within = [&](long long line) { return line >= first && line <= last; };
    std::string out;
    long long line = first_line;
    for (Location& location : locations) {
        if (!location.none) {
            if (location.end_line == last && location.end_column == end_column) {
                location.end_line += lines;
                location.end_column = new_end_column;
            } else if (within(location.end_line)) {
                return py::bytes();
            } else if (location.end_line > last) {
                location.end_line += lines;
            }
            if (within(location.line)) return py::bytes();
            if (location.line > last) location.line += lines;
        }
        // Deltas are taken from the moved lines, so an entry may change form: a delta of 2 that
        // grows to 4 no longer fits a one-line form.
        write_location(out, location, line);
    }
    return py::bytes(out);
}

bool dict_next_with_hash(PyObject* dict, Py_ssize_t* pos, PyObject** key, PyObject** value,
                         Py_hash_t* hash) noexcept {
    return _PyDict_Next(dict, pos, key, value, hash) != 0;
}

// The dict takes `hash` as given, so it must be the key's real hash; with another, later lookups
// would miss the entry.
void dict_set_known_hash(PyObject* dict, PyObject* key, PyObject* value, Py_hash_t hash) {
    check(_PyDict_SetItem_KnownHash(dict, key, value, hash));
}

}  // namespace ts::cpython
