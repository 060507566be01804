#pragma once
// The language pack: the user-interface resources of the GUI by number. A pack is a data-only Qt
// resource file beside the program, "lang_kor.rcc" or "lang_eng.rcc", registered under ":/lang":
//   strings/*.txt   string table lines "<id><TAB><text>" (escapes \n \t \\)
//   <id>.ui         dialog templates; a control's object name is "c<id>"
//   bmp/<id>.png    bitmaps;  ico/<id>.png  icons;  menu/<id>.txt  menus
// A missing id gives an empty text, a null bitmap or icon, no menu and no dialog.

#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <memory>

namespace lang {

inline constexpr int korean = 1;

// "lang_kor.rcc" for 1, else "lang_eng.rcc".
const char* pack_file_name(int language);

// Loads the pack of `language` from `folder` (the program's folder when empty) and makes it the
// current pack. The pack loaded before stays current when the new one cannot be loaded, and is
// released once the new one is in place.
bool load_language(int language, const std::filesystem::path& folder = {});
// Releases the current pack (at exit, and in tests).
void unload_language();
// The language of the current pack, or -1 when none is loaded.
int current_language();
// Counts pack changes; what is drawn from the pack caches by it.
unsigned pack_generation();

QString text(int id);
QPixmap bitmap(int id);
QIcon icon(int id);
// Menu `id`: its top level holds the pop-ups; every command's action carries its id as data.
std::unique_ptr<QMenu> menu(int id, QWidget* parent);
// The pack's help page (help/Quillmap.html, UTF-8 HTML); empty when the pack has none.
QByteArray help_page();

// Builds template <id>.ui into `into` (a child widget filling it) and returns that child; nullptr
// when the pack lacks the template. A template without a layout fixes `into`'s size to its own.
QWidget* load_dialog(int id, QWidget* into);

inline QString control_name(int id) { return QStringLiteral("c%1").arg(id); }

// The control `id` of a dialog built from a template, or nullptr when it is missing or of
// another kind.
template <class T>
T* ctl(QWidget* dialog, int id)
{
    return dialog ? dialog->findChild<T*>(control_name(id)) : nullptr;
}

} // namespace lang
