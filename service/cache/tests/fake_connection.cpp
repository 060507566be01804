/*
 * Converts names between the local UTF-16 form and UTF-8 remote paths. It also records which entry
 * handles are reported as changed, keeping that list behind a mutex so other threads can read it.
 */
#include "service/cache/tests/fake_connection.hpp"

namespace filesys::testing {

// A high surrogate is joined with the unit after it, e.g. D83D DE00 gives 0x1F600 and four bytes,
// while a high surrogate in the last position is encoded alone. Backslashes become slashes. U+FFFF
// stops the conversion with false, leaving out holding what was converted before it.
bool utf8_resolver::to_remote_into(std::u16string_view local, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < local.size(); ++i) {
        char32_t c = local[i];
        if (c == 0xFFFF)
            return false;
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < local.size())
            c = 0x10000 + ((c - 0xD800) << 10) + (local[++i] - 0xDC00);
        if (c == u'\\')
            c = u'/';
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

// Ignores the result, so a refused name yields only the part before U+FFFF.
std::string utf8_resolver::to_remote(std::u16string_view local)
{
    std::string out;
    to_remote_into(local, out);
    return out;
}

// Widens each byte to one unit, which is correct only for ASCII.
bool utf8_resolver::to_local_into(std::string_view remote, std::u16string& out)
{
    // Tests use ASCII remote paths only.
    out.assign(remote.begin(), remote.end());
    return true;
}

std::u16string utf8_resolver::to_local(std::string_view remote)
{
    std::u16string out;
    to_local_into(remote, out);
    return out;
}

bool fake_connection::on_file_changed(entry* e)
{
    std::lock_guard guard(lock_);
    changed_.push_back(e->handle);
    return true;
}

// Returns a copy taken under the lock.
std::vector<uint32_t> fake_connection::changed_handles() const
{
    std::lock_guard guard(lock_);
    return changed_;
}

} // namespace filesys::testing
