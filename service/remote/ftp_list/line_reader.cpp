/*
 * Turns chunked listing text into lines. append queues non-empty chunks, and next scans the front
 * chunk from pos_ for CR or LF, gathering bytes into partial_. end_line then trims the gathered
 * line and resets it. A chunk is popped once it has been read to its end, so pos_ always indexes
 * the front chunk. A line that grows past max_line_ is freed at once, and its later bytes are
 * ignored until its break.
 */
#include "service/remote/ftp_list/line_reader.hpp"

#include <algorithm>
#include <string_view>

namespace ftp::listing {

void line_reader::append(std::string chunk)
{
    if (!chunk.empty())
        chunks_.push_back(std::move(chunk));
}

std::optional<std::string> line_reader::next(bool final)
{
    while (!chunks_.empty()) {
        const std::string& chunk = chunks_.front();
        const std::size_t end = chunk.find_first_of("\r\n", pos_);
        const std::size_t stop = end == std::string::npos ? chunk.size() : end;
        if (!dropping_) {
            if (partial_.size() + (stop - pos_) > max_line_) {
                dropping_ = true;
                partial_.clear();
                partial_.shrink_to_fit();
            } else {
                partial_.append(chunk, pos_, stop - pos_);
            }
        }
        if (end == std::string::npos) {
            chunks_.pop_front();
            pos_ = 0;
            continue;
        }
        // A CR LF pair leaves an empty line after the CR, which end_line turns into nothing, so
        // the loop goes on.
        pos_ = end + 1;
        if (auto line = end_line())
            return line;
    }
    if (final)
        return end_line();
    return std::nullopt;
}

std::optional<std::string> line_reader::end_line()
{
    if (dropping_) {
        dropping_ = false;
        ++overlong_;
        return std::nullopt;
    }
    const std::string_view text(partial_.data(), std::min(partial_.size(), partial_.find('\0')));
    const std::size_t first = text.find_first_not_of(" \t");
    std::optional<std::string> line;
    if (first != std::string_view::npos)
        line.emplace(text.substr(first, text.find_last_not_of(" \t") - first + 1));
    partial_.clear();
    return line;
}

}  // namespace ftp::listing
