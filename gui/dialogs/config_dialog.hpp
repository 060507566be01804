#pragma once
// CConfigDlg (template 107) edits the program options: opening the file manager after a connect,
// selecting the site in the status window, starting at login, the tray icon and the per-site logs
// (check box 1061, folder edit 1062 with browse button 1063, size edit 1068 in KB). OK checks
// the logging group, stores everything into the record and saves it; Cancel changes nothing.

#include "gui/skin/dialog_base.hpp"

#include <filesystem>
#include <string>

class COption;

class CConfigDlg : public CDialogBase {
public:
    static constexpr int template_id = 107;
    static constexpr int size_edit_id = 1068;
    // "Not yet available": what View logs and More... show.
    static constexpr int not_yet_available_text = 708;

    // The record of the application; `folder` is where OK saves it (the user's folder when empty).
    explicit CConfigDlg(COption& options, QWidget* parent = nullptr, std::filesystem::path folder = {});

protected:
    void OnInitDialog() override;

private:
    void OnWriteLog();
    void OnBrowse();
    void OnNotImplemented();
    void OnOK();
    void ToControls();
    bool FromControls();

    COption& m_option;
    std::filesystem::path m_folder;
    std::u16string m_strLogFolder;
    int m_nMaxLogSizeKB = 1;
};
