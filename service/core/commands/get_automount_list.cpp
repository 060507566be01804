#include "service/core/commands/commands.hpp"

#include "service/core/automount_store.hpp"

// 'gadl': the letters of the caller's AutoMount records (every record for root) and the site text
// of each.
QM_COMMAND(cmd_get_automount_list)
{
    (void)message;
    std::u16string letters;
    std::vector<std::u16string> texts;
    const uid_t caller = client.caller().uid;
    if (context.automount) {
        for (auto& e : context.automount->list()) {
            if (caller != 0 && e.owner != caller) continue;
            // The letters field holds 255 letters; a text without its letter would be misread.
            if (letters.size() + 1 >= drives_text_units) break;
            letters += e.letter;
            texts.push_back(std::move(e.site_text));
        }
    }
    return client.send_reply(make_gadl_reply(letters, texts));
}
