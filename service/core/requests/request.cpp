/*
 * Resolves a request's drive index to its connection, tree and handle table, and checks the names
 * and volume paths handlers pass to the tree.
 */
#include "service/core/requests/request.hpp"

#include "service/remote/connection.hpp"

namespace requests {

drive_ref find_drive(drive_lookup& drives, std::uint32_t index)
{
    drive_ref d;
    d.connection = drives.drive(index);
    if (!d.connection)
        return d;
    d.geo = d.connection->get_geometry();
    if (d.geo != nullptr)
        d.handles = handles_of(d.connection);
    return d;
}

bool is_entry_name(std::u16string_view name)
{
    if (name.empty() || name == u"." || name == u"..")
        return false;
    // The explicit length 3 keeps NUL in the set; the bare literal would end before it.
    return name.find_first_of(std::u16string_view(u"\\/\0", 3)) == std::u16string_view::npos;
}

bool is_volume_path(std::u16string_view path)
{
    if (!path.empty() && path.front() == u'\\')
        path.remove_prefix(1);
    if (path.empty())
        return true;
    while (true) {
        const std::size_t sep = path.find(u'\\');
        // An empty component fails here, so "a\b\" and "a\\b" are refused, while "\a\b" checks "a"
        // then "b".
        if (!is_entry_name(path.substr(0, sep)))
            return false;
        if (sep == std::u16string_view::npos)
            return true;
        path.remove_prefix(sep + 1);
    }
}

} // namespace requests
