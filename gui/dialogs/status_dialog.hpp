#pragma once
// CStatusDlg (template 105): the modeless window listing the connected sites by drive letter and
// the log lines of the selected one. The main window creates it once, gives it its map of
// connected sites and its log manager, tells it of connects and disconnects, and acts on its
// requests to open a drive or disconnect a site. Entries are found by the site's drive letter.

#include "gui/skin/dialog_base.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>

struct SiteInfo;
class CLogManager;

// The main window's connected sites: Name -> record. The map and records belong to the window.
using ConnectedSiteMap = std::map<std::u16string, SiteInfo*, std::less<>>;

class CStatusDlg : public CDialogBase {
public:
    static constexpr int template_id = 105;

    explicit CStatusDlg(QWidget* parent = nullptr);

    int SetSiteMap(const ConnectedSiteMap* map);
    void SetLogManager(CLogManager* logs) { m_pLogs = logs; }
    // What the window asks of its owner: run a site's disconnect command (its DisconnectCmdId),
    // and open a site's drive in the file manager.
    void SetDisconnectHandler(std::function<void(int commandId)> handler) { m_disconnect = std::move(handler); }
    void SetExploreHandler(std::function<void(const SiteInfo&)> handler) { m_explore = std::move(handler); }

    void AddSite(std::u16string_view name);
    void RemoveSite(std::u16string_view name);
    void SelectSite(std::u16string_view name);
    // The texts of the current language pack (again after a switch).
    void SetTexts();
    void ShowSite(int index);
    void ShowSiteName(int index);
    // The record of the entry, or null when there is no such entry or its site is gone.
    SiteInfo* GetSiteAt(int index) const;

protected:
    void OnInitDialog() override;
    void reject() override; // Escape and 1112 hide the window

private:
    const SiteInfo* Find(std::u16string_view name) const;
    int FindEntry(const SiteInfo& site) const;
    void ClearList();
    void OnExplore();
    void OnDisconnect();
    void OnClearLog();

    const ConnectedSiteMap* m_pMap = nullptr;
    CLogManager* m_pLogs = nullptr;
    std::function<void(int)> m_disconnect;
    std::function<void(const SiteInfo&)> m_explore;
};
