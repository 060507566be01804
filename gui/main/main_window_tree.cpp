// The main window's tree commands: new site and folder, duplicate, rename, delete, advanced
// options, storing the fields into the record, and label edits.

#include "gui/main/main_window.hpp"

#include "desktop/lang_pack.hpp"
#include "gui/app/format_text.hpp"
#include "gui/main/qt_text.hpp"
#include "gui/sites/site_list_file.hpp"

#include <QBitmap>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>

using namespace main_window;

namespace {

// The picture on a white ground one pixel wider all round, so it stands out from the blue of a
// selected row as well as from the white of the others.
QPixmap OnWhiteGround(const QPixmap& picture)
{
    QImage ground(picture.size(), QImage::Format_ARGB32_Premultiplied);
    ground.fill(Qt::transparent);
    const QImage shape = picture.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < shape.height(); ++y)
        for (int x = 0; x < shape.width(); ++x) {
            if (qAlpha(shape.pixel(x, y)) == 0) continue;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (ground.rect().contains(x + dx, y + dy)) ground.setPixel(x + dx, y + dy, 0xFFFFFFFF);
        }
    QPainter painter(&ground);
    painter.drawPixmap(0, 0, picture);
    painter.end();
    return QPixmap::fromImage(ground);
}

// A tree image: white is its transparent colour.
QIcon TreeImage(int bitmap)
{
    QPixmap pixmap = lang::bitmap(bitmap);
    if (pixmap.isNull()) return {};
    pixmap.setMask(pixmap.createMaskFromColor(Qt::white));
    QIcon icon(pixmap);
    icon.addPixmap(OnWhiteGround(pixmap), QIcon::Selected);
    return icon;
}

} // namespace

void COpenQuillmapDlg::LoadSiteTree()
{
    m_tree->SetImages({ TreeImage(189), TreeImage(190), TreeImage(344) });
    std::filesystem::path file = SiteListFile();
    if (!std::filesystem::exists(file)) file = env_.programFolder / site_list_default_file_name;
    ReloadTree(file);
    const std::u16string last = options_.GetLastSite();
    if (!last.empty())
        if (QTreeWidgetItem* item = m_tree->FindItemByName(m_tree->RootItem(), last)) {
            m_tree->setCurrentItem(item);
            ShowSiteFields(m_tree->RecordOf(item));
        }
}

void COpenQuillmapDlg::ReloadTree(const std::filesystem::path& file)
{
    m_mapConnected.clear();
    for (SiteInfo* s : m_tree->LoadSiteList(file, ToU(lang::text(148)), cipher_))
        Post([this, s] { OnAutoConnect(s); });
}

bool COpenQuillmapDlg::SaveSiteList() { return m_tree->SaveSiteList(SiteListFile(), cipher_); }

void COpenQuillmapDlg::OnNewSite()
{
    QTreeWidgetItem* selected = Selected();
    if (!selected) return;
    QTreeWidgetItem* parent = m_tree->RecordOf(selected)->IsFolder ? selected : selected->parent();
    SiteInfo s = InitSiteInfo();
    s.IsFolder = 0;
    s.SetName(m_tree->UniqueName(ToU(lang::text(145))));
    QTreeWidgetItem* item = m_tree->InsertItem(parent, std::move(s), SiteTree::image_site);
    m_tree->setCurrentItem(item);
    m_tree->EditLabel(item);
}

void COpenQuillmapDlg::OnNewFolder()
{
    QTreeWidgetItem* selected = Selected();
    if (!selected) return;
    SiteInfo s = InitSiteInfo();
    s.IsFolder = 1;
    s.SetName(m_tree->UniqueName(ToU(lang::text(146))));
    QTreeWidgetItem* item = m_tree->InsertItem(selected, std::move(s), SiteTree::image_folder);
    ShowSiteFields(m_tree->RecordOf(item));
    m_tree->setCurrentItem(item);
    m_tree->EditLabel(item);
}

void COpenQuillmapDlg::OnDuplicate()
{
    QTreeWidgetItem* selected = Selected();
    SiteInfo* s = m_tree->RecordOf(selected);
    if (!s || s->IsFolder || selected == m_tree->RootItem()) return;
    SiteInfo copy = *s;
    copy.DisconnectCmdId = 0;
    copy.SetName(m_tree->UniqueName(ToU(lang::text(145))));
    QTreeWidgetItem* item = m_tree->InsertItem(selected->parent(), std::move(copy), SiteTree::image_site);
    m_tree->setCurrentItem(item);
    m_tree->EditLabel(item);
}

void COpenQuillmapDlg::OnRename()
{
    QTreeWidgetItem* selected = Selected();
    if (selected && selected != m_tree->RootItem()) m_tree->EditLabel(selected);
}

void COpenQuillmapDlg::OnDeleteItem()
{
    QTreeWidgetItem* selected = Selected();
    if (!selected || selected == m_tree->RootItem()) return;
    // A folder goes with everything below it, so none of that may be connected (or connecting).
    const auto records = m_tree->RecordsBelow(selected);
    for (SiteInfo* s : records)
        if (IsSiteConnected(s->Name) || std::find(autoConnect_.begin(), autoConnect_.end(), s) != autoConnect_.end())
            return;
    for (SiteInfo* s : records)
        if (!s->IsFolder) trayModel_.RemoveSiteItem(s->Name);
    DrawTrayMenu();
    m_tree->DeleteItem(selected);
}

void COpenQuillmapDlg::OnSaveSite()
{
    QTreeWidgetItem* selected = Selected();
    SiteInfo* s = m_tree->RecordOf(selected);
    if (!s || IsSiteConnected(s->Name)) return;
    SiteInfo edited = *s;
    if (!ReadSiteFields(&edited)) return;
    // A site without an address could never connect: refused here as at connect.
    if (!edited.IsFolder && edited.Addr.empty()) {
        Message(lang::text(155), lang::text(141), QMessageBox::NoIcon);
        if (addr_) addr_->setFocus();
        return;
    }
    if (!NameCanBeStored(s, edited.Name)) {
        // A name that cannot head its own section of the site list (empty, or another item's
        // but for letter case) would make every later save fail: nothing is stored, and the
        // label, tray item and field the name edit changed show the stored name again.
        Message(lang::text(144), lang::text(143), QMessageBox::NoIcon);
        selected->setText(0, ToQ(s->Name));
        if (trayModel_.RenameSiteItemOf(s, s->Name)) DrawTrayMenu();
        if (name_) name_->setText(ToQ(s->Name));
        m_strNameBeforeEdit = s->Name;
        return;
    }
    *s = edited;
    selected->setText(0, ToQ(s->Name));
    SaveSiteList();
    if (s->IsFolder) return;
    // The site's tray item follows its name; a new site gets one.
    if (trayModel_.RenameSiteItemOf(s, s->Name))
        DrawTrayMenu();
    else
        AddTraySiteItem(s->Name);
}

bool COpenQuillmapDlg::OnTreeBeginLabelEdit(QTreeWidgetItem* item)
{
    m_strNameBeforeEdit = ToU(item->text(0));
    if (IsSiteConnected(m_strNameBeforeEdit)) {
        Message(lang::text(157), lang::text(141), QMessageBox::NoIcon);
        return false;
    }
    return true;
}

bool COpenQuillmapDlg::NameCanBeStored(SiteInfo* s, const std::u16string& name)
{
    // The site list's own rules decide, by writing the tree with the new name.
    const std::u16string old = s->Name;
    s->Name = name;
    bool ok = true;
    try {
        SerializeSiteList(m_tree->Model(), cipher_);
    } catch (const SiteListFileError&) {
        ok = false;
    }
    s->Name = old;
    return ok;
}

bool COpenQuillmapDlg::OnTreeEndLabelEdit(QTreeWidgetItem* item, const QString& text)
{
    SiteInfo* s = m_tree->RecordOf(item);
    if (!s) return false;
    if (!NameCanBeStored(s, SiteInfo::CutText(ToU(text), SiteInfo::name_limit))) {
        Message(lang::text(144), lang::text(143), QMessageBox::NoIcon);
        return false;
    }
    s->SetName(ToU(text));
    ShowSiteFields(s);
    if (!s->IsFolder) {
        trayModel_.RenameSiteItem(m_strNameBeforeEdit, s->Name);
        DrawTrayMenu();
    }
    return true;
}

void COpenQuillmapDlg::OnAdvanced()
{
    SiteInfo* s = SelectedSite();
    if (!s || s->IsFolder) return;
    RunAdvancedDialog(*s);
}
