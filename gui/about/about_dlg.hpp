#pragma once
// The about box (template 100): the program's version and a button that opens the home page.

#include "gui/skin/dialog_base.hpp"

#include <QUrl>

#include <filesystem>
#include <functional>

class CAboutDlg : public CDialogBase {
    Q_OBJECT
public:
    // Opens an address in the user's browser; false when it could not.
    using url_opener = std::function<bool(const QUrl&)>;

    // `program` is the file whose version is shown (the running program when empty); `open_url`
    // opens the page that posts the home page's form (with xdg-open when empty); the page is
    // written to `page_folder` (GetAppDataFolder() when empty).
    explicit CAboutDlg(std::filesystem::path program = {}, url_opener open_url = {},
                       std::filesystem::path page_folder = {});

    // Language text 233, a blank and the program's "FileVersion" (nothing after the blank when
    // the program has no version record).
    QString VersionLine() const;

protected:
    void OnInitDialog() override;

private:
    void OnHomePage();

    std::filesystem::path program_;
    url_opener open_url_;
    std::filesystem::path page_folder_;
};
