#pragma once
// Lines of a listing that arrives in chunks; a line may span chunks.

#include <deque>
#include <optional>
#include <string>

namespace ftp::listing {

class line_reader {
public:
    void append(std::string chunk);

    struct line {
        std::string text;     // without leading or trailing blanks and tabs, cut at a NUL
        bool complete;        // a CR or LF follows it
    };
    // Skips blanks, tabs and line breaks; no line when the input ends first.
    std::optional<line> next();

    struct mark {
        std::size_t chunk, pos;
    };
    mark position() const { return {chunk_, pos_}; }
    void rewind(mark m) { chunk_ = m.chunk; pos_ = m.pos; }

private:
    bool at_end();
    void drop_read_chunks();

    std::deque<std::string> chunks_;
    std::size_t chunk_ = 0;  // chunk being read
    std::size_t pos_ = 0;    // read position in it
};

}  // namespace ftp::listing
