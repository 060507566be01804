/*
 * Builds the about box: the version line, read from the program file's version record, becomes
 * both the window title and the text of label 1039, and the home-page button writes a local page
 * that posts a form to the home page and hands that page's URL to the opener. The opener and the
 * page folder are fixed in the constructor, but the version is read from the file again on each
 * click. Buttons and labels the skin lacks are skipped, not connected.
 */
#include "gui/about/about_dlg.hpp"

#include "desktop/app_folders.hpp"
#include "desktop/lang_pack.hpp"
#include "gui/about/home_page.hpp"
#include "gui/about/program_version.hpp"

#include <QProcess>

namespace {

// True only means the process started; a browser that then fails still counts as opened. A local
// file goes as its plain path, any other URL as its full text.
bool OpenWithDesktop(const QUrl& url)
{
    // The page's path goes to the program as it is; no shell reads it.
    return QProcess::startDetached(QStringLiteral("xdg-open"), { url.isLocalFile() ? url.toLocalFile() : url.toString() });
}

} // namespace

CAboutDlg::CAboutDlg(std::filesystem::path program, url_opener open_url, std::filesystem::path page_folder)
    : CDialogBase(100)
    , program_(std::move(program))
    , open_url_(open_url ? std::move(open_url) : url_opener(OpenWithDesktop))
    , page_folder_(std::move(page_folder))
{
}

QString CAboutDlg::VersionLine() const
{
    // With no version record the line ends in the blank after text 233.
    const auto version = ProgramFileVersion(program_);
    return lang::text(233) + u' ' + QString::fromStdString(version.value_or(std::string()));
}

void CAboutDlg::OnInitDialog()
{
    SetTitleText(232);
    const QString version = VersionLine();
    setWindowTitle(version);
    if (auto* label = control<CLabel>(1039)) label->setText(version);
    if (auto* label = control<CLabel>(1005)) label->setText(lang::text(234));

    SkinLabel(1131, true);
    SkinLabel(1039);
    SkinLabel(1005);
    if (auto* ok = SkinOkCancel(1006)) {
        ok->setText(lang::text(235));
        connect(ok, &QAbstractButton::clicked, this, &QDialog::accept);
    }
    if (auto* home = SkinOkCancel(1078)) {
        home->setText(lang::text(174));
        connect(home, &QAbstractButton::clicked, this, &CAboutDlg::OnHomePage);
    }
    SkinTitleButtons();
    if (auto* minimise = control<CxSkinButton>(1102))
        connect(minimise, &QAbstractButton::clicked, this, &QWidget::showMinimized);
    SetBackground(283);
}

// A page that cannot be written, or a browser that cannot be started, shows nothing.
void CAboutDlg::OnHomePage()
{
    const std::filesystem::path folder = page_folder_.empty() ? GetAppDataFolder() : page_folder_;
    const auto form = HomePageForm(ProgramFileVersion(program_).value_or(std::string()), lang::current_language());
    if (const auto page = WriteHomePagePost(folder, home_page_address, form))
        open_url_(QUrl::fromLocalFile(QString::fromStdString(page->string())));
}
