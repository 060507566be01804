/*
 * Slash and path helpers, each written once as a template and offered for narrow and UTF-16 paths.
 * It converts local backslash paths to and from remote code-page bytes. block_runs turns a sorted
 * list of block indexes into byte ranges for range reads.
 */
#include "service/remote/remote_path.hpp"

#include <algorithm>

#include "platform/codepage.hpp"

namespace {

template <class Char>
std::basic_string<Char> remove_trailing(std::basic_string_view<Char> p) {
    // Only one slash is dropped, so "a//" becomes "a/".
    if (!p.empty() && p.back() == Char('/')) p.remove_suffix(1);
    return std::basic_string<Char>(p);
}

template <class Char>
std::basic_string<Char> add_trailing(std::basic_string_view<Char> p) {
    std::basic_string<Char> r(p);
    // An empty path becomes "/".
    if (r.empty() || r.back() != Char('/')) r += Char('/');
    return r;
}

template <class Char>
std::basic_string<Char> add_leading(std::basic_string_view<Char> p) {
    if (!p.empty() && p.front() == Char('/')) return std::basic_string<Char>(p);
    std::basic_string<Char> r(1, Char('/'));
    r += p;
    return r;
}

template <class Char>
std::basic_string<Char> remove_leading(std::basic_string_view<Char> p) {
    if (!p.empty() && p.front() == Char('/')) p.remove_prefix(1);
    return std::basic_string<Char>(p);
}

template <class Char>
std::basic_string<Char> join(std::basic_string_view<Char> first, std::basic_string_view<Char> second) {
    // join("/a", "/b") gives "/a/" + "b" = "/a/b", and join("", "b") gives "/b".
    return add_trailing(first) + remove_leading(second);
}

template <class Char>
std::basic_string<Char> relative(std::basic_string_view<Char> path, std::basic_string_view<Char> folder) {
    const std::basic_string<Char> f = add_trailing(folder);
    // The folder plus slash is matched anywhere in path, not only at its start. The text after the
    // first match is returned, and the result is empty when there is no match.
    const auto at = path.find(f);
    if (at == std::basic_string_view<Char>::npos) return {};
    return std::basic_string<Char>(path.substr(at + f.size()));
}

}  // namespace

std::u16string remove_leading_slash(std::u16string_view path) { return remove_leading(path); }
std::string remove_leading_slash(std::string_view path) { return remove_leading(path); }
std::u16string join_remote_path(std::u16string_view first, std::u16string_view second) { return join(first, second); }
std::string join_remote_path(std::string_view first, std::string_view second) { return join(first, second); }

std::u16string first_12_units(std::u16string_view text) {
    if (text.size() <= 12) return std::u16string(text);
    std::size_t n = 12;
    // A lead surrogate at the cut would stand without its trail unit.
    if (text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    return std::u16string(text.substr(0, n));
}

std::u16string remove_trailing_slash(std::u16string_view path) { return remove_trailing(path); }
std::string remove_trailing_slash(std::string_view path) { return remove_trailing(path); }
std::u16string add_trailing_slash(std::u16string_view path) { return add_trailing(path); }
std::string add_trailing_slash(std::string_view path) { return add_trailing(path); }
std::u16string add_leading_slash(std::u16string_view path) { return add_leading(path); }
std::string add_leading_slash(std::string_view path) { return add_leading(path); }

void split_remote_path(std::u16string_view path, std::u16string& parent, std::u16string& name) {
    const auto at = path.rfind(u'/');
    // Without a slash, the whole path becomes the parent and the name is empty.
    if (at == std::u16string_view::npos) {
        parent = std::u16string(path);
        name.clear();
        return;
    }
    // "/a/b" splits into "/a" and "b"; "/a" splits into "" and "a".
    parent = std::u16string(path.substr(0, at));
    name = std::u16string(path.substr(at + 1));
}

std::u16string relative_remote_name(std::u16string_view path, std::u16string_view folder) {
    return relative(path, folder);
}
std::string relative_remote_name(std::string_view path, std::string_view folder) { return relative(path, folder); }

bool local_to_remote_bytes(std::u16string_view local, unsigned code_page, std::string& out) {
    std::u16string slashed(local);
    std::replace(slashed.begin(), slashed.end(), u'\\', u'/');
    auto bytes = platform::encode(slashed, code_page);
    // An encoding failure or an embedded NUL byte returns false and leaves out unchanged.
    if (!bytes || bytes->find('\0') != std::string::npos) return false;
    out = std::move(*bytes);
    return true;
}

bool remote_bytes_to_local(std::string_view bytes, unsigned code_page, std::u16string& out) {
    auto text = platform::decode(bytes, code_page);
    if (!text) return false;
    // Slashes in the decoded text become backslashes; a failed decode leaves out unchanged.
    std::replace(text->begin(), text->end(), u'/', u'\\');
    out = std::move(*text);
    return true;
}

std::vector<block_run> block_runs(std::uint32_t base_block, const std::uint16_t* blocks, std::uint32_t count,
                                  std::uint64_t file_size) {
    std::vector<block_run> runs;
    // For an empty file this is 0, and no run is trimmed.
    const std::uint64_t last_file_block = file_size == 0 ? 0 : (file_size - 1) / block_size;
    for (std::uint32_t i = 0; i < count;) {
        std::uint32_t j = i;
        while (j + 1 < count && blocks[j + 1] == blocks[j] + 1) ++j;
        const std::uint64_t s = blocks[i], e = blocks[j];
        std::uint64_t length = (e - s + 1) * block_size;
        // Only the final run is trimmed, and only when it reaches the file's last block. For base
        // 10, blocks {0,1,3} and file_size 13*block_size+100, this gives runs at 10*block_size of
        // length 2*block_size, and at 13*block_size of length 100.
        if (j + 1 == count && file_size > 0 && base_block + e == last_file_block)
            length = (e - s) * block_size + ((file_size - 1) % block_size) + 1;
        runs.push_back({(base_block + s) * block_size, length});
        i = j + 1;
    }
    return runs;
}
