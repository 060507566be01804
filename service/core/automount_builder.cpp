#include "service/core/automount_builder.hpp"

#include "platform/codepage.hpp"
#include "service/remote/ftp_connection.hpp"
#include "service/remote/webdav_connection.hpp"

using platform::utf8_to_utf16;

std::vector<std::u16string> build_automount_record(iconnection& connection)
{
    if (auto* dav = dynamic_cast<webdav_connection*>(&connection)) {
        const webdav_params& p = dav->params();
        // A hosted drive keeps only the password's digest in `password`: the record needs the one
        // that logs in again.
        return { utf8_to_utf16(p.url), utf8_to_utf16(p.user), utf8_to_utf16(p.plain_password), p.site_text,
                 p.hosted ? u"sh" : u"not_sh" };
    }
    if (auto* ftp = dynamic_cast<ftp_connection*>(&connection)) {
        const ftp_params& p = ftp->params();
        return { utf8_to_utf16(p.url), utf8_to_utf16(p.user), utf8_to_utf16(p.password), p.site_text, u"non_sh" };
    }
    return {};
}
