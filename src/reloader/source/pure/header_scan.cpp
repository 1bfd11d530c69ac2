// The scan follows the tokenizer module's rules line by line, down to the
// cases no parsable definition shows (a quote that opens no string is
// skipped, a header line without line end runs on into the next line), so
// that the two cannot drift apart on some rare text. Only the characters that
// decide something are looked at: quotes, "#", backslashes, brackets, colons
// and line ends; names, numbers and operators pass by one byte at a time, as
// none of them contains one of those.
#include "source/pure/header_scan.hpp"

namespace ts::header_scan {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// A line end of the tokenizer: "\n" or "\r\n" at `pos` (a lone "\r" is none).
std::size_t newline_at(std::string_view line, std::size_t pos) {
    if (pos < line.size() && line[pos] == '\n') return 1;
    if (pos + 1 < line.size() && line[pos] == '\r' && line[pos + 1] == '\n') return 2;
    return 0;
}

bool ends_with_continuation(std::string_view line) {
    return line.ends_with("\\\n") || line.ends_with("\\\r\n");
}

// A backslash escapes the next character, but not a line end: the tokenizer
// matches string tails line by line, with "." that does not take "\n".
bool escapes_next(std::string_view line, std::size_t pos) {
    return pos + 1 < line.size() && line[pos + 1] != '\n';
}

// The end (one past the closing quotes) of a triple-quoted string whose text
// goes on at `pos`, when it closes on this line.
std::optional<std::size_t> triple_end(std::string_view line, std::size_t pos, char quote) {
    while (pos < line.size()) {
        const char c = line[pos];
        if (c == '\\') {
            if (!escapes_next(line, pos)) return std::nullopt;
            pos += 2;
        } else if (c == quote && pos + 2 < line.size() && line[pos + 1] == quote &&
                   line[pos + 2] == quote) {
            return pos + 3;
        } else {
            ++pos;
        }
    }
    return std::nullopt;
}

// The end of a one-quote string continued from an earlier line, when it
// closes on this one (its text starts at the beginning of the line).
std::optional<std::size_t> continued_single_end(std::string_view line, char quote) {
    std::size_t pos = 0;
    while (pos < line.size()) {
        const char c = line[pos];
        if (c == '\\') {
            if (!escapes_next(line, pos)) return std::nullopt;
            pos += 2;
        } else if (c == quote) {
            return pos + 1;
        } else {
            ++pos;
        }
    }
    return std::nullopt;
}

// How a one-quote string opened on this line goes on.
enum class Opened { closed, continues, none };

// `pos` is just after the opening quote; `end` receives the closed string's end.
Opened open_single(std::string_view line, std::size_t pos, char quote, std::size_t& end) {
    while (pos < line.size()) {
        const char c = line[pos];
        if (c == '\n') return Opened::none;
        if (c == quote) {
            end = pos + 1;
            return Opened::closed;
        }
        if (c == '\\') {
            if (newline_at(line, pos + 1) != 0) return Opened::continues;
            if (pos + 1 >= line.size()) return Opened::none;
            pos += 2;
        } else {
            ++pos;
        }
    }
    return Opened::none;
}

// Characters the tokenizer makes an error token of, and passes over.
bool is_error_character(std::string_view line, std::size_t pos) {
    const unsigned char c = static_cast<unsigned char>(line[pos]);
    if (c == '$' || c == '?' || c == '`' || c == '\r' || c == 0x7f) return true;
    if (c == '!') return pos + 1 >= line.size() || line[pos + 1] != '=';
    if (c == '\\') return newline_at(line, pos + 1) == 0;
    return c < 0x20 && c != '\n' && c != '\t' && c != '\f';
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the string prefix (r, u, f, b, br, rb, fr, rf in any case)
// that starts a string literal at `pos`, or 0.
std::size_t prefix_length(std::string_view line, std::size_t pos) {
    if (pos + 2 < line.size() && is_quote(line[pos + 2])) {
        const char a = lower(line[pos]);
        const char b = lower(line[pos + 1]);
        if ((a == 'b' && b == 'r') || (a == 'r' && b == 'b') || (a == 'f' && b == 'r') ||
            (a == 'r' && b == 'f')) {
            return 2;
        }
    }
    if (pos + 1 < line.size() && is_quote(line[pos + 1])) {
        const char a = lower(line[pos]);
        if (a == 'r' || a == 'u' || a == 'f' || a == 'b') return 1;
    }
    return 0;
}

bool is_comment_line(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size() &&
           (is_blank(line[pos]) || line[pos] == '\v' || line[pos] == '\r' || line[pos] == '\n' ||
            (line[pos] >= '\x1c' && line[pos] <= '\x1f'))) {
        ++pos;
    }
    return pos < line.size() && line[pos] == '#';
}

class Scanner {
public:
    explicit Scanner(const LineAt& line_at) : line_at_(line_at) {}

    std::optional<std::int64_t> run() {
        std::string_view last_line;
        std::size_t row = 0;
        for (;; ++row) {
            last_line = line_;
            // An empty line is the end of the text, as for the tokenizer's
            // readline.
            const bool have = line_at_(row, line_) && !line_.empty();
            if (!have) line_ = std::string_view();
            std::size_t pos = 0;
            if (string_ != String::none) {
                // Inside a string that an earlier line opened.
                if (!have) return std::nullopt;
                std::optional<std::size_t> end = string_ == String::triple
                                                     ? triple_end(line_, 0, quote_)
                                                     : continued_single_end(line_, quote_);
                if (!end) {
                    // A one-quote string ends, unclosed, at a line without
                    // continuation; that line is passed over.
                    if (string_ == String::single && !ends_with_continuation(line_))
                        string_ = String::none;
                    continue;
                }
                string_ = String::none;
                if (colon_seen_) return 0;
                pos = *end;
            } else if (depth() == 0 && !continued_) {
                // A new logical line: blank and comment lines are passed over,
                // a line of nothing but blanks without line end ends the text.
                if (!have) break;
                while (pos < line_.size() && is_blank(line_[pos])) ++pos;
                if (pos == line_.size()) break;
                const char c = line_[pos];
                if (c == '#' || c == '\r' || c == '\n') continue;
            } else {
                if (!have) return std::nullopt;
                continued_ = false;
            }
            if (std::optional<std::int64_t> found = scan_line(row, pos)) return found;
        }
        // The tokenizer closes a last line without line end with a line end of
        // its own, on that line (the row before the one that ended the text).
        if (colon_seen_ && !last_line.empty() && last_line.back() != '\n' &&
            last_line.back() != '\r' && !is_comment_line(last_line)) {
            return static_cast<std::int64_t>(row);
        }
        return std::nullopt;
    }

private:
    enum class String { none, single, triple };

    int depth() const { return round_ + square_ + curly_; }
    bool balanced() const { return round_ == 0 && square_ == 0 && curly_ == 0; }

    // The rest of the current line from `pos`: a result once the header's
    // end is known, else nullopt (the scan goes on with the next line).
    std::optional<std::int64_t> scan_line(std::size_t row, std::size_t pos) {
        const std::string_view line = line_;
        while (pos < line.size()) {
            const char c = line[pos];
            if (is_blank(c)) {
                ++pos;
                continue;
            }
            if (c == '#') {
                while (pos < line.size() && line[pos] != '\r' && line[pos] != '\n') ++pos;
                continue;
            }
            if (std::size_t size = newline_at(line, pos)) {
                if (colon_seen_ && depth() == 0) return static_cast<std::int64_t>(row) + 1;
                pos += size;
                continue;
            }
            if (c == '\\' && newline_at(line, pos + 1) != 0) {
                continued_ = true;
                return std::nullopt;
            }
            if (is_error_character(line, pos)) {
                ++pos;
                continue;
            }
            // After the colon a string's prefix belongs to it: a string
            // continued past its line and left open there is one error token,
            // prefix included, and no token of the body.
            const std::size_t prefix = colon_seen_ ? prefix_length(line, pos) : 0;
            const char quote = line[pos + prefix];
            if (is_quote(quote)) {
                pos += prefix;
                if (pos + 2 < line.size() && line[pos + 1] == quote && line[pos + 2] == quote) {
                    std::optional<std::size_t> end = triple_end(line, pos + 3, quote);
                    if (!end) {
                        string_ = String::triple;
                        quote_ = quote;
                        return std::nullopt;
                    }
                    if (colon_seen_) return 0;
                    pos = *end;
                    continue;
                }
                std::size_t end = 0;
                switch (open_single(line, pos + 1, quote, end)) {
                    case Opened::closed:
                        if (colon_seen_) return 0;
                        pos = end;
                        break;
                    case Opened::continues:
                        string_ = String::single;
                        quote_ = quote;
                        return std::nullopt;
                    case Opened::none:
                        // A quote that opens no string is an error token; a
                        // prefix before it is a name.
                        if (prefix != 0) return 0;
                        ++pos;
                        break;
                }
                continue;
            }
            // Any other token after the colon: the body is on this line.
            if (colon_seen_) return 0;
            switch (c) {
                case '(':
                    ++round_;
                    break;
                case ')':
                    --round_;
                    break;
                case '[':
                    ++square_;
                    break;
                case ']':
                    --square_;
                    break;
                case '{':
                    ++curly_;
                    break;
                case '}':
                    --curly_;
                    break;
                case ':':
                    if (pos + 1 < line.size() && line[pos + 1] == '=') {
                        ++pos;  // the walrus operator is no colon
                    } else if (balanced()) {
                        colon_seen_ = true;
                    }
                    break;
                default:
                    break;
            }
            ++pos;
        }
        return std::nullopt;
    }

    const LineAt& line_at_;
    std::string_view line_;
    int round_ = 0;
    int square_ = 0;
    int curly_ = 0;
    bool colon_seen_ = false;
    bool continued_ = false;
    String string_ = String::none;
    char quote_ = '"';
};

}  // namespace

std::optional<std::int64_t> body_row(const LineAt& line_at) { return Scanner(line_at).run(); }

}  // namespace ts::header_scan
