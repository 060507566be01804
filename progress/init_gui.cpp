// The plug-in's export: the manager lives from the first InitGUI to the library's unloading, and
// every operation of the table forwards to it.

#include "desktop/lang_pack.hpp"
#include "progress/progress_manager.hpp"
#include "progress/progress_texts.hpp"
#include "progress/qmgui_api.hpp"
#include "progress/qt_progress_view.hpp"

#include <memory>

namespace {

// The manager, and the language pack it reads its texts from, go with the library.
struct plugin_state {
    std::unique_ptr<CProgressManager> manager;
    ~plugin_state()
    {
        // The manager reads its texts from the language pack, so it is destroyed while the pack is
        // still loaded.
        manager.reset();
        lang::unload_language();
    }
};

std::unique_ptr<CProgressManager>& Manager()
{
    // Function-local static: built on the first call and destroyed when the library unloads or the
    // process exits.
    static plugin_state state;
    return state.manager;
}

// Join(5, 1) gives 0x100000005, which is 4294967301.
std::uint64_t Join(std::uint32_t low, std::uint32_t high) { return (std::uint64_t(high) << 32) | low; }

// Each forwarder dereferences the manager directly, so InitGUI must have succeeded before any
// table operation is called.
void* CreateProgressWindow() { return Manager()->CreateWindow(); }
// The window pointer is ignored, because the manager holds its own window.
void DestroyProgressWindow(void*) { Manager()->DestroyWindow(); }
void ShowProgressWindow() { Manager()->ShowWindow(); }
void BeginOperation(void* operation, std::uint32_t kind, const char16_t* name, std::uint32_t total_low,
                    std::uint32_t total_high)
{
    // A null name is passed on as an empty view.
    Manager()->BeginOperation(operation, kind, name ? std::u16string_view(name) : std::u16string_view(),
                              Join(total_low, total_high));
}
void UpdateOperation(void* operation, std::uint32_t done_low, std::uint32_t done_high)
{
    Manager()->UpdateOperation(operation, Join(done_low, done_high));
}
void UpdateOperationState(void* operation, std::uint32_t done_low, std::uint32_t done_high, std::uint32_t total_low,
                          std::uint32_t total_high, std::uint32_t state)
{
    Manager()->UpdateOperation(operation, Join(done_low, done_high), Join(total_low, total_high), state);
}
void EndOperation(void* operation) { Manager()->EndOperation(operation); }
bool OnNetworkFail(void* operation, const char* message) { return Manager()->OnNetworkFail(operation, message); }
bool OnNetworkCancelled(void* operation) { return Manager()->OnNetworkCancelled(operation); }
void OnCancelAnswer(void* operation, std::uint32_t outcome) { Manager()->OnCancelAnswer(operation, outcome); }

} // namespace

extern "C" bool InitGUI(const GuiCallbacks* callbacks, GuiOperations* operations, GuiHotKeys* keys)
{
    // Any null argument fails before anything is loaded or created.
    if (!callbacks || !operations || !keys) return false;
    // Without a pack the window still works, with empty texts.
    progress_texts::LoadUserLanguage();
    // A repeated InitGUI replaces the manager and destroys the previous one. The factory gives
    // each manager a Qt view bound to it.
    Manager() = std::make_unique<CProgressManager>(
        *callbacks, [](CProgressManager& manager) { return std::make_unique<QtProgressView>(manager); });
    // A negative value means no pack is loaded, and then these texts are not passed to the
    // manager.
    if (lang::current_language() >= 0) {
        Manager()->SetStateWords(lang::text(progress_texts::waiting).toStdU16String(),
                                 lang::text(progress_texts::retrying).toStdU16String());
        Manager()->SetCancelTexts(progress_texts::CancelTextsOfPack());
    }
    *operations = GuiOperations { CreateProgressWindow, DestroyProgressWindow, ShowProgressWindow, BeginOperation,
                                  UpdateOperation, EndOperation, OnNetworkFail, OnNetworkCancelled,
                                  UpdateOperationState, OnCancelAnswer };
    *keys = GuiHotKeys { qmgui::default_hot_key, qmgui::default_hot_key_modifiers, qmgui::default_hot_key,
                         qmgui::default_hot_key_modifiers };
    // The host receives the table and one default key for both show and hide, which bindings_of
    // turns into a single toggle key.
    return true;
}
