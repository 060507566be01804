#pragma once
// Lines of a listing that arrives in chunks; a line may span chunks. A line longer than the limit
// is dropped whole while it arrives, so one endless line costs no memory and no other line.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace ftp::listing {

class line_reader {
public:
    // Longer than any real listing line: a name of 255 bytes, a link target of 4096 and the fields.
    static constexpr std::size_t default_max_line = 8192;

    explicit line_reader(std::size_t max_line = default_max_line) : max_line_(max_line) {}

    void append(std::string chunk);

    // The next line with a CR or LF after it; with final, also the last one without a break.
    // Lines come without leading or trailing blanks and tabs, cut at a NUL; empty lines and
    // lines over the limit are skipped.
    std::optional<std::string> next(bool final);

    // Lines skipped for their length so far.
    std::size_t overlong() const { return overlong_; }

private:
    std::optional<std::string> end_line();

    std::size_t max_line_;
    std::deque<std::string> chunks_;
    std::size_t pos_ = 0;       // read position in the first chunk
    std::string partial_;       // the line read so far
    bool dropping_ = false;     // the line read so far is over the limit
    std::size_t overlong_ = 0;
};

}  // namespace ftp::listing
