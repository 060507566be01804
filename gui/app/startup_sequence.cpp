/*
 * Runs the start-up steps in a fixed order and reports each through the hooks. A failure shows its
 * message and returns early without the instance lock, so the lock is released as the local
 * optional goes out of scope.
 */
#include "gui/app/startup_sequence.hpp"

#include "api/qmapi.h"
#include "desktop/option.hpp"
#include "platform/codepage.hpp"

std::string LanguagePackFile(int language) { return language == 1 ? "lang_kor.rcc" : "lang_eng.rcc"; }

int ClientLibraryStartup() { return QuillmapStartup(); }

StartupOutcome RunStartup(std::span<const std::string_view> arguments, const StartupHooks& hooks,
                          const std::filesystem::path& lockFolder)
{
    StartupOutcome outcome;
    hooks.debugLine(start_debug_line);
    // The tray switch is read before any check, so it is set even on an outcome that ends the
    // program.
    outcome.showMainWindow = ShowMainWindowAtStart(arguments);

    auto instance = InstanceLock::Acquire(lockFolder);
    if (!instance) {
        hooks.messageBox(platform::utf8_to_utf16(another_instance_text), false);
        return outcome;
    }

    // A freshly made COption, so the language comes from its defaults.
    std::string pack = LanguagePackFile(COption().GetLanguage());
    if (!hooks.loadLanguagePack(pack)) {
        hooks.messageBox(platform::utf8_to_utf16(std::string(error_loading_text) + pack), false);
        hooks.debugLine(resource_fail_debug_line);
        hooks.messageBox(platform::utf8_to_utf16(resource_fail_text), false);
        // Only a failed pack gives the exit code -1; the other failures leave it at 0.
        outcome.exitCode = -1;
        return outcome;
    }

    if (int code = hooks.clientStartup(); code != 0) {
        hooks.messageBox(StartupFailureText(code), true);
        return outcome;
    }
    // The lock moves into the outcome only when every step succeeded.
    outcome.instance = std::move(instance);
    return outcome;
}
