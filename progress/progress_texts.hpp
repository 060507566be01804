#pragma once
// The progress window's texts come from the GUI's language packs, in the language the user chose
// in the GUI's options.

#include "progress/progress_manager.hpp"

#include <filesystem>

namespace progress_texts {

inline constexpr int title = 700;
inline constexpr int close = 701;
inline constexpr int show_automatically = 702;
inline constexpr int close_when_finished = 703;
inline constexpr int file_column = 704;
inline constexpr int progress_column = 705;
inline constexpr int empty_list = 706;
inline constexpr int waiting = 709;
inline constexpr int retrying = 710;
// A row's cancel: the row's word while its transfer stops, the word and tooltip when it cannot be
// stopped, the Cancel button, the row menu's item and the row's tooltip telling how to cancel.
inline constexpr int cancelling = 730;
inline constexpr int cannot_stop = 731;
inline constexpr int cannot_stop_note = 732;
inline constexpr int cancel_button = 733;
inline constexpr int cancel_menu = 734;
inline constexpr int cancel_hint = 735;

// The cancel texts of the loaded pack.
CancelTexts CancelTextsOfPack();

// Loads the pack of the language in the user's options ("Option.cfg" in `options_folder`, the
// user's application folder when empty) from `pack_folder` (the program's folder when empty);
// English when the options name none or that pack cannot be loaded. False when no pack loads.
bool LoadUserLanguage(const std::filesystem::path& options_folder = {}, const std::filesystem::path& pack_folder = {});

} // namespace progress_texts
