#include "service/core/commands/commands.hpp"

#include "service/core/automount_store.hpp"

// 'gdpr': the site text of a letter's drive and whether an AutoMount record exists for the letter.
QM_COMMAND(cmd_get_drive_property)
{
    auto letter = read_gdpr(message);
    if (!letter) return client.send_reply(make_gdpr_reply(false, false, u""));
    auto site_text = context.drives.site_text_of(*letter);
    bool automount = context.automount && context.automount->exists(*letter);
    return client.send_reply(make_gdpr_reply(site_text.has_value(), automount, site_text.value_or(u"")));
}
