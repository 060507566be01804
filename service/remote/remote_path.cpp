#include "service/remote/remote_path.hpp"

namespace {

template <class Char>
std::basic_string<Char> remove_trailing(std::basic_string_view<Char> p) {
    if (!p.empty() && p.back() == Char('/')) p.remove_suffix(1);
    return std::basic_string<Char>(p);
}

template <class Char>
std::basic_string<Char> add_trailing(std::basic_string_view<Char> p) {
    std::basic_string<Char> r(p);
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

}  // namespace

std::u16string remove_trailing_slash(std::u16string_view path) { return remove_trailing(path); }
std::string remove_trailing_slash(std::string_view path) { return remove_trailing(path); }
std::u16string add_trailing_slash(std::u16string_view path) { return add_trailing(path); }
std::string add_trailing_slash(std::string_view path) { return add_trailing(path); }
std::u16string add_leading_slash(std::u16string_view path) { return add_leading(path); }
std::string add_leading_slash(std::string_view path) { return add_leading(path); }

void split_remote_path(std::u16string_view path, std::u16string& parent, std::u16string& name) {
    const auto at = path.rfind(u'/');
    if (at == std::u16string_view::npos) {
        parent = std::u16string(path);
        name.clear();
        return;
    }
    parent = std::u16string(path.substr(0, at));
    name = std::u16string(path.substr(at + 1));
}

std::u16string relative_remote_name(std::u16string_view path, std::u16string_view folder) {
    const std::u16string f = add_trailing_slash(folder);
    const auto at = path.find(f);
    if (at == std::u16string_view::npos) return {};
    return std::u16string(path.substr(at + f.size()));
}
