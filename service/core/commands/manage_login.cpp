#include "service/core/commands/commands.hpp"

#include "platform/codepage.hpp"

// 'lgin': log in to a site and test it; a login that passes stays pending for a following 'mnt'.
QM_COMMAND(cmd_manage_login)
{
    auto request = read_lgin(message);
    if (!request) return client.send_reply(make_cmd_reply(cmd::lgin, false));
    using platform::utf16_to_utf8;
    const auto caller = client.caller();
    bool ok = context.drives.ManageLogin(caller, utf16_to_utf8(request->url), 1, utf16_to_utf8(request->user),
                                         utf16_to_utf8(request->password), request->site_text, request->hosted)
            == 0
        && context.drives.TestConnection(caller) == 0;
    return client.send_reply(make_cmd_reply(cmd::lgin, ok));
}
