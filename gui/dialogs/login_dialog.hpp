#pragma once
// CLoginDlg (template 102) asks for the address, user name and password of a site whose record
// lacks them. The caller sets the site, runs the dialog and on Accepted reads the four results.

#include "gui/skin/dialog_base.hpp"

#include <string>

struct SiteInfo;

class CLoginDlg : public CDialogBase {
public:
    static constexpr int template_id = 102;
    // What the anonymous check box puts in.
    static constexpr std::u16string_view anonymous_user = u"anonymous";
    static constexpr std::u16string_view anonymous_password = u"guest@example.com";

    explicit CLoginDlg(QWidget* parent = nullptr);

    // The record to prefill from; it is only read.
    int SetSite(const SiteInfo* site);

    const std::u16string& GetAddress() const { return m_strAddr; }
    const std::u16string& GetUserName() const { return m_strUser; }
    const std::u16string& GetPassword() const { return m_strPwd; }
    int GetAnonymous() const { return m_bAnonymous; }

protected:
    void OnInitDialog() override;

private:
    void OnAnonymous();
    void OnOK();
    void ToEdits();

    std::u16string m_strUser;
    std::u16string m_strPwd;
    std::u16string m_strAddr;
    const SiteInfo* m_pSite = nullptr;
    int m_bAnonymous = 0;
};
