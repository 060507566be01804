/*
 * Parses a path text into a server type, a prefix and a list of folder segments, and writes it
 * back in the syntax named by the type's low byte. When the type is still 0, set_path fixes it
 * once as the FTP family plus the syntax that detect_syntax reads from the text; every later
 * parse, rebuild and comparison goes by that type. get_path and format_filename rebuild the text
 * from segments_ and prefix_ alone, so the input's own separators, quotes and marks are not kept.
 * get_safe_path and set_safe_path write and read a length-prefixed form that carries any segment
 * text unchanged. For the dataset syntaxes, prefix_ "." means file names go in parentheses after
 * the last segment.
 */
#include "service/remote/ftp_server_path.hpp"

#include <algorithm>

namespace {

// Text that both starts and ends with this character is detected as dataset syntax, and the
// dataset parse strips it from both ends.
constexpr char16_t dataset_mark = u'\u00DC';

// Only ASCII spaces are trimmed; tabs and other blanks stay part of the name.
std::u16string trim_blanks(std::u16string_view t) {
    while (!t.empty() && t.front() == u' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == u' ') t.remove_suffix(1);
    return std::u16string(t);
}

// Empty pieces are dropped, so "/a//b/" split on '/' gives {"a", "b"} and a text made only of
// separators gives no segments.
std::vector<std::u16string> split(std::u16string_view t, char16_t sep) {
    std::vector<std::u16string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = t.find(sep, start);
        std::u16string_view piece = t.substr(start, at == std::u16string_view::npos ? std::u16string_view::npos : at - start);
        if (!piece.empty()) parts.emplace_back(piece);
        if (at == std::u16string_view::npos) return parts;
        start = at + 1;
    }
}

std::u16string number(std::size_t n) {
    std::u16string s;
    for (char c : std::to_string(n)) s.push_back(static_cast<char16_t>(c));
    return s;
}

bool is_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Only ASCII letters are folded, so an ignore_case comparison still tells non-ASCII letters of
// different case apart.
char16_t folded(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool same_text(const std::u16string& a, const std::u16string& b, bool ignore_case) {
    if (!ignore_case) return a == b;
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               return folded(x) == folded(y);
           });
}

// Reads "<decimal> " at pos; nullopt when there is none.
std::optional<std::size_t> read_number(std::u16string_view t, std::size_t& pos) {
    std::size_t n = 0;
    const std::size_t start = pos;
    while (pos < t.size() && t[pos] >= u'0' && t[pos] <= u'9') {
        n = n * 10 + static_cast<std::size_t>(t[pos] - u'0');
        // The cap keeps the value within int range, which set_safe_path relies on when it casts
        // the type.
        if (n > 0x7FFFFFFF) return std::nullopt;
        ++pos;
    }
    // A number must have at least one digit and be followed by a space, so "12" at the very end of
    // the text is rejected while "12 " is read as 12.
    if (pos == start || pos >= t.size() || t[pos] != u' ') return std::nullopt;
    ++pos;
    return n;
}

int detect_syntax(std::u16string_view t, bool is_file) {
    const std::size_t colon = t.find(u":[");
    if (colon != std::u16string_view::npos && colon + 2 < t.size()) {
        // A folder must end with ']', as in "DISK:[A.B]"; a file only needs a ']' somewhere after
        // the colon, because its name follows the bracket.
        if (is_file ? t.find(u']', colon) != std::u16string_view::npos : t.back() == u']') return CServerPath::vms;
    }
    // A letter, a colon and a slash of either kind, as in "C:\x" or "c:/x".
    if (t.size() >= 3 && is_letter(t[0]) && t[1] == u':' && (t[2] == u'\\' || t[2] == u'/'))
        return CServerPath::drive_letter;
    if (t.size() >= 2 && t.front() == dataset_mark && t.back() == dataset_mark) return CServerPath::dataset;
    // For example "a.b." is dot_separated, while "/a.b." stays unix_like because of its leading
    // slash.
    if (t.size() >= 2 && t.front() != u'/' && t.back() == u'.') return CServerPath::dot_separated;
    return CServerPath::unix_like;
}

}  // namespace

CServerPath::CServerPath(std::u16string_view path, int server_type) : type_(server_type) { set_path(path); }

// add_subdir returns before changing anything when it fails, so a rejected subdir leaves an exact
// copy of the parent.
CServerPath::CServerPath(const CServerPath& parent, std::u16string_view subdir) : CServerPath(parent) {
    add_subdir(subdir);
}

bool CServerPath::set_path(std::u16string_view raw, bool is_file, std::u16string* file_name) {
    std::u16string text = trim_blanks(raw);
    // All state is reset before parsing, so a failed parse leaves an empty path rather than the
    // old one; type_ is kept.
    segments_.clear();
    prefix_.clear();
    empty_ = true;
    if (text.empty()) return false;
    // Detection runs only while type_ is 0, so later calls keep the syntax found the first time
    // even if the new text looks different.
    if (type_ == 0) type_ = ftp | detect_syntax(text, is_file);
    std::u16string file;
    // Local paths keep an "X:" drive as prefix_ and split the rest on backslashes.
    if ((type_ & 0xF000) == local) {
        std::u16string_view rest = text;
        if (rest.size() >= 2 && rest[1] == u':') {
            prefix_ = std::u16string(rest.substr(0, 2));
            rest.remove_prefix(2);
        }
        segments_ = split(rest, u'\\');
    } else {
        switch (syntax_of()) {
        case vms: {
            const std::size_t open = text.find(u'[');
            if (open == std::u16string::npos) return false;
            // Everything before '[' becomes the prefix; for example, the file "DISK:[A.B]F.TXT"
            // gives prefix "DISK:", segments {A, B} and the file name "F.TXT".
            prefix_ = text.substr(0, open);
            const std::size_t close = text.find(u']', open);
            // With no ']' the rest of the text after '[' is taken as the folder list.
            const std::u16string inside = text.substr(open + 1, close == std::u16string::npos ? std::u16string::npos : close - open - 1);
            if (is_file && close != std::u16string::npos) file = text.substr(close + 1);
            segments_ = split(inside, u'.');
            is_file = false;  // the file name is taken already
            break;
        }
        case dataset:
        case dataset_quoted: {
            // Quotes and marks are stripped from both ends, and leading dots from the front,
            // before the levels are split.
            std::u16string_view t = text;
            while (!t.empty() && (t.front() == dataset_mark || t.front() == u'\'')) t.remove_prefix(1);
            while (!t.empty() && (t.back() == dataset_mark || t.back() == u'\'')) t.remove_suffix(1);
            while (!t.empty() && t.front() == u'.') t.remove_prefix(1);
            std::u16string s(t);
            // Each run of dots shrinks one character at a time until only one is left, so "A...B"
            // becomes "A.B".
            for (std::size_t at; (at = s.find(u"..")) != std::u16string::npos;) s.erase(at, 1);
            const std::size_t paren = s.find(u'(');
            if (paren != std::u16string::npos) {
                const std::size_t close = s.find(u')', paren);
                // "'A.B(M)'" gives segments {A, B}, the file "M" and prefix "."; this file name is
                // reported through file_name even when is_file was not set.
                file = s.substr(paren + 1, close == std::u16string::npos ? std::u16string::npos : close - paren - 1);
                s.erase(paren);
                prefix_ = u".";
                is_file = false;
            } else if (!s.empty() && s.back() == u'.') {
                prefix_ = u".";
            }
            segments_ = split(s, u'.');
            break;
        }
        default: {
            // Drive-letter paths also come through here: "C:\x\y" gives segments {"C:", "x", "y"},
            // which get_path writes as "C:/x/y/".
            if (syntax_of() == dot_separated) std::replace(text.begin(), text.end(), u'.', u'/');
            std::replace(text.begin(), text.end(), u'\\', u'/');
            segments_ = split(text, u'/');  // empty pieces: "//" collapses, slashes at both ends go
            break;
        }
        }
    }
    if (is_file) {
        // A file path needs at least one segment to take its name from: "/" alone fails, and the
        // path is left empty.
        if (segments_.empty()) return false;
        file = segments_.back();
        segments_.pop_back();
    }
    // file_name is written only on success.
    if (file_name) *file_name = file;
    empty_ = false;
    return true;
}

std::u16string CServerPath::get_path() const {
    if (empty_) return {};
    std::u16string out;
    if ((type_ & 0xF000) == local) {
        out = prefix_;
        for (const auto& s : segments_) out += u"\\" + s;
        return out;
    }
    // Unix-like {a, b} gives "/a/b/", VMS gives "DISK:[A.B]", and dot-separated gives "a.b.".
    switch (syntax_of()) {
    case vms:
        out = prefix_ + u"[";
        for (std::size_t i = 0; i < segments_.size(); ++i) out += (i ? u"." : u"") + segments_[i];
        return out + u"]";
    case dot_separated:
        for (const auto& s : segments_) out += s + u".";
        return out;
    case dataset:
    case dataset_quoted:
        out = u"'";
        for (std::size_t i = 0; i < segments_.size(); ++i) out += (i ? u"." : u"") + segments_[i];
        // The prefix goes just before the closing quote, so prefix "." writes "'A.B.'", which
        // set_path reads back with the same prefix.
        return out + prefix_ + u"'";
    default:
        if (syntax_of() != drive_letter) out = u"/";
        for (const auto& s : segments_) out += s + u"/";
        return out;
    }
}

std::u16string CServerPath::format_filename(std::u16string_view file_view, bool omit_path) const {
    const std::u16string file(file_view);
    if (empty_) return file;
    // A dataset path without prefix "." is a qualifier under which the file is one more level, so
    // its name keeps the full path even when omit_path is set.
    if (omit_path && (!is_dataset() || prefix_ == u".")) return file;
    std::u16string out;
    if ((type_ & 0xF000) == local) {
        out = prefix_;
        for (const auto& s : segments_) out += u"\\" + s;
        return out + u"\\" + file;
    }
    switch (syntax_of()) {
    case vms:
        out = prefix_ + u"[";
        for (std::size_t i = 0; i < segments_.size(); ++i) out += (i ? u"." : u"") + segments_[i];
        return out + u"]" + file;
    case dot_separated:
        for (const auto& s : segments_) out += s + u".";
        return out + file;
    case dataset:
    case dataset_quoted:
        out = u"'";
        if (prefix_ == u".") {
            for (std::size_t i = 0; i < segments_.size(); ++i) out += (i ? u"." : u"") + segments_[i];
            // Segments {A, B} with the file M give "'A.B(M)'".
            return out + u"(" + file + u")'";
        }
        for (const auto& s : segments_) out += s + u".";
        // Segments {A, B} with the file F give "'A.B.F'".
        return out + file + u"'";
    default:
        // Drive-letter paths get no leading '/', so the segments "C:" and "x" with the file "f"
        // give "C:/x/f".
        if (syntax_of() != drive_letter) out = u"/";
        for (const auto& s : segments_) out += s + u"/";
        return out + file;
    }
}

std::u16string CServerPath::get_safe_path() const {
    if (empty_) return {};
    // Type 4096, an empty prefix and segments {"ab", "c"} give "4096 0 2 ab 1 c"; an empty path
    // gives an empty text.
    std::u16string out = number(static_cast<std::size_t>(type_)) + u" " + number(prefix_.size()) + u" ";
    if (!prefix_.empty()) out += prefix_ + u" ";
    for (std::size_t i = 0; i < segments_.size(); ++i)
        out += (i ? u" " : u"") + number(segments_[i].size()) + u" " + segments_[i];
    return out;
}

bool CServerPath::set_safe_path(std::u16string_view text) {
    *this = CServerPath();
    // An empty text is a valid form of the empty path, which is why it returns true.
    if (text.empty()) return true;
    std::size_t pos = 0;
    const auto type = read_number(text, pos);
    const auto prefix_length = type ? read_number(text, pos) : std::nullopt;
    if (!prefix_length) return false;
    // The fields are parsed into a separate object, so *this changes only when the whole text has
    // been read.
    CServerPath parsed(static_cast<int>(*type));
    if (*prefix_length > 0) {
        // The prefix must be followed by a space, so the prefix is read from its length alone and
        // may hold spaces itself.
        if (pos + *prefix_length >= text.size() || text[pos + *prefix_length] != u' ') return false;
        parsed.prefix_ = std::u16string(text.substr(pos, *prefix_length));
        pos += *prefix_length + 1;
    }
    while (pos < text.size()) {
        const auto length = read_number(text, pos);
        // A length running past the end of the text fails the whole parse; a single space may
        // separate segments and may trail the last one.
        if (!length || pos + *length > text.size()) return false;
        parsed.segments_.emplace_back(text.substr(pos, *length));
        pos += *length;
        if (pos < text.size()) {
            if (text[pos] != u' ') return false;
            ++pos;
        }
    }
    parsed.empty_ = false;
    *this = std::move(parsed);
    return true;
}

bool CServerPath::add_subdir(std::u16string_view raw) {
    std::u16string name = trim_blanks(raw);
    if (name.empty()) return false;
    // In a dataset path, a name ending in '.' becomes the member-holding last level with prefix
    // "."; after that no level can be added, and any other name clears the prefix.
    if (is_dataset()) {
        if (prefix_ == u".") return false;
        if (name.back() == u'.') {
            name.pop_back();
            prefix_ = u".";
        } else {
            prefix_.clear();
        }
    }
    segments_.push_back(std::move(name));
    empty_ = false;
    return true;
}

bool CServerPath::add_subdirs(std::u16string_view items) {
    std::size_t pos = 0;
    // Each item is "<length> <name>" and spaces between items are skipped, so " 1 a 2 bc" adds "a"
    // then "bc". The first bad item stops the loop, and the items before it stay added.
    while (pos < items.size()) {
        while (pos < items.size() && items[pos] == u' ') ++pos;
        if (pos == items.size()) break;
        const auto length = read_number(items, pos);
        if (!length || pos + *length > items.size()) return false;
        if (!add_subdir(items.substr(pos, *length))) return false;
        pos += *length;
    }
    return true;
}

// The parent of a path with no segments is an unchanged copy, except that a dataset's prefix is
// always cleared because the parent is not member-holding.
CServerPath CServerPath::get_parent() const {
    CServerPath p(*this);
    if (!p.segments_.empty()) p.segments_.pop_back();
    if (is_dataset()) p.prefix_.clear();
    return p;
}

bool CServerPath::is_subdir_of(const CServerPath& other, bool ignore_case) const {
    // The type and prefix must match and the path must have strictly more segments, so /a/b/ is a
    // subdir of /a/ but no path is a subdir of itself.
    if (empty_ || other.empty_ || type_ != other.type_ || !same_text(prefix_, other.prefix_, ignore_case)) return false;
    if (segments_.size() <= other.segments_.size()) return false;
    for (std::size_t i = 0; i < other.segments_.size(); ++i)
        if (!same_text(segments_[i], other.segments_[i], ignore_case)) return false;
    return true;
}

std::u16string CServerPath::parent_walk_text() const {
    std::u16string out;
    // Walks from the last segment up: segments {a, bc} give " 2 bc 1 a".
    for (CServerPath p = *this; p.has_parent(); p = p.get_parent()) {
        const std::u16string last = p.get_last_segment();
        out += u" " + number(last.size()) + u" " + last;
    }
    return out;
}
