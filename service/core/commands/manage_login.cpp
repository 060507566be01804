#include "service/core/commands/commands.hpp"

#include "platform/codepage.hpp"

// 'lgin': log in to a site and test it; a login that passes stays pending for a following 'mnt'.
QM_COMMAND(cmd_manage_login)
{
    auto request = read_lgin(message);
    if (!request) return client.send_reply(make_cmd_reply(cmd::lgin, false));
    using platform::utf16_to_utf8;
    drv_mgr& drives = context.drives;
    auto log_in = [&drives, url = utf16_to_utf8(request->url), user = utf16_to_utf8(request->user),
                   password = utf16_to_utf8(request->password), site_text = request->site_text,
                   hosted = request->hosted](const command_caller& slot) {
        return drives.ManageLogin(slot, url, 1, user, password, site_text, hosted);
    };
    bool ok = drives.login_within(client.caller(), true, log_in) == 0;
    return client.send_reply(make_cmd_reply(cmd::lgin, ok));
}
