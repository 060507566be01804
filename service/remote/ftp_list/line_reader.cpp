#include "service/remote/ftp_list/line_reader.hpp"

namespace ftp::listing {

void line_reader::append(std::string chunk)
{
    if (chunk.empty())
        return;
    drop_read_chunks();
    chunks_.push_back(std::move(chunk));
}

void line_reader::drop_read_chunks()
{
    while (chunk_ > 0) {
        chunks_.pop_front();
        --chunk_;
    }
}

bool line_reader::at_end()
{
    while (chunk_ < chunks_.size() && pos_ >= chunks_[chunk_].size()) {
        ++chunk_;
        pos_ = 0;
    }
    return chunk_ >= chunks_.size();
}

std::optional<line_reader::line> line_reader::next()
{
    for (;;) {
        if (at_end())
            return std::nullopt;
        char c = chunks_[chunk_][pos_];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            break;
        ++pos_;
    }
    line out{{}, false};
    while (!at_end()) {
        const std::string& chunk = chunks_[chunk_];
        std::size_t end = chunk.find_first_of("\r\n", pos_);
        std::size_t stop = end == std::string::npos ? chunk.size() : end;
        out.text.append(chunk, pos_, stop - pos_);
        pos_ = stop;
        if (end != std::string::npos) {
            out.complete = true;  // the break stays for the next call to skip
            break;
        }
    }
    if (std::size_t nul = out.text.find('\0'); nul != std::string::npos)
        out.text.resize(nul);
    while (!out.text.empty() && (out.text.back() == ' ' || out.text.back() == '\t'))
        out.text.pop_back();
    return out;
}

}  // namespace ftp::listing
