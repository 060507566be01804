#pragma once
// The GUI program's start, up to the main window: the command line, the single-instance check,
// the language pack and the client library's start-up. The window side (message boxes, the
// pack's loading, the debug output) comes in as hooks, so the order and the texts live here.

#include "gui/app/startup.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct StartupHooks {
    std::function<void(std::string_view line)> debugLine;
    // A message box with the caption "Quillmap"; error is its icon.
    std::function<void(std::u16string_view text, bool error)> messageBox;
    // Makes the pack file (beside the program) the source of texts and templates.
    std::function<bool(std::string_view packFile)> loadLanguagePack;
    // The client library's QuillmapStartup.
    std::function<int()> clientStartup;
};

struct StartupOutcome {
    // Set when the main window is to be made: the instance lock is then held in it.
    std::optional<InstanceLock> instance;
    bool showMainWindow = true;
    int exitCode = 0; // when the program ends here
};

// "lang_kor.rcc" for 1, else "lang_eng.rcc".
std::string LanguagePackFile(int language);

// The start-up steps in order. The options hold their defaults here, so the English pack is
// loaded; the main window loads the chosen one after it has read "Option.cfg".
StartupOutcome RunStartup(std::span<const std::string_view> arguments, const StartupHooks& hooks,
                          const std::filesystem::path& lockFolder = {});

// The hooks' client-library part: QuillmapStartup of libqmapi.
int ClientLibraryStartup();
