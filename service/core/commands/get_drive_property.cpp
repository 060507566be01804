#include "service/core/commands/commands.hpp"

#include "service/core/automount_store.hpp"

namespace {

// Whether the caller has an AutoMount record for the letter (root: anyone's).
bool has_automount(command_context& context, uid_t caller, char16_t letter)
{
    if (!context.automount) return false;
    if (caller == 0) return context.automount->exists(letter);
    for (const auto& e : context.automount->list())
        if (e.letter == letter && e.owner == caller) return true;
    return false;
}

} // namespace

// 'gdpr': the site text of a letter's drive and whether an AutoMount record exists for the letter,
// as far as they are the caller's.
QM_COMMAND(cmd_get_drive_property)
{
    auto letter = read_gdpr(message);
    if (!letter) return client.send_reply(make_gdpr_reply(false, false, u""));
    auto site_text = context.drives.site_text_of(client.caller(), *letter);
    bool automount = has_automount(context, client.caller().uid, *letter);
    return client.send_reply(make_gdpr_reply(site_text.has_value(), automount, site_text.value_or(u"")));
}
