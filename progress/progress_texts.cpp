/*
 * Chooses and loads a language pack from the user's saved options, and builds the row-cancel texts
 * from the loaded pack.
 */
#include "progress/progress_texts.hpp"

#include "desktop/lang_pack.hpp"
#include "desktop/option.hpp"

namespace progress_texts {

bool LoadUserLanguage(const std::filesystem::path& options_folder, const std::filesystem::path& pack_folder)
{
    COption options;
    options.Load(options_folder);
    // Only Korean is taken from the options; any other choice uses language 0.
    const int language = options.GetLanguage() == lang::korean ? lang::korean : 0;
    // A Korean pack that fails to load falls back to language 0; false only when neither loads.
    return lang::load_language(language, pack_folder) || (language != 0 && lang::load_language(0, pack_folder));
}

CancelTexts CancelTextsOfPack()
{
    return CancelTexts { lang::text(cancelling).toStdU16String(), lang::text(cannot_stop).toStdU16String(),
                         lang::text(cannot_stop_note).toStdU16String(), lang::text(cancel_hint).toStdU16String() };
}

} // namespace progress_texts
