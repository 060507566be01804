#pragma once
// Every window of the GUI as a user meets it, built from the current language pack with its texts
// and skins set and shown offscreen: the main window with a site selected, options, status with a
// connected site, mounting at its first phrase, login, advanced site options, about, the update
// progress, and the progress window with one upload.

#include "desktop/option.hpp"
#include "desktop/tests/temp_root.hpp"
#include "gui/main/tests/fake_drive_api.hpp"
#include "gui/sites/site_info.hpp"
#include "gui/updater/update_user.hpp"
#include "platform/event.hpp"

#include <QWidget>

#include "desktop/lang_pack.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

class CProgressManager;
class COpenQuillmapDlg;

class EveryWindow {
public:
    EveryWindow();
    ~EveryWindow();

    struct Shown {
        std::string name;
        QWidget* window;
    };
    const std::vector<Shown>& Windows() const { return windows_; }

private:
    template <class T>
    T* Keep(std::string name, std::unique_ptr<T> window);

    TempRoot root_;
    COption options_;
    main_window::FakeApi api_;
    SiteInfo site_;
    std::map<std::u16string, SiteInfo*, std::less<>> connected_;
    std::unique_ptr<CProgressManager> progress_;
    // The update dialog's record outlives the dialog.
    platform::event updateCancel_ { true, false };
    updater::update_user updateUser_ { updateCancel_ };
    std::vector<std::unique_ptr<QWidget>> owned_;
    std::unique_ptr<COpenQuillmapDlg> main_;
    std::vector<Shown> windows_;
};
