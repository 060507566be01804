#pragma once
// CAdvanceDlg (template 103) edits a site's advanced options: passive mode, keeping connections
// with their time, the number of connections and the transfer type. OK writes them into the
// record only when both numbers lie in their ranges; Cancel writes nothing.

#include "gui/skin/dialog_base.hpp"

struct SiteInfo;

class CAdvanceDlg : public CDialogBase {
public:
    static constexpr int template_id = 103;

    explicit CAdvanceDlg(QWidget* parent = nullptr);

    // The record edited in place on OK.
    int SetSite(SiteInfo* site);

protected:
    void OnInitDialog() override;

private:
    void OnRemainCon();
    void OnOK();

    SiteInfo* m_pSite = nullptr;
    int m_nConnTime = 0;
    int m_nConnNum = 0;
};
