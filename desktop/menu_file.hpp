#pragma once
// Menus of a language pack, one file each, one entry a line (fields split by tabs):
//   popup <label>          opens a pop-up; the entries up to its "end" belong to it
//   item <command> <label> a command; its action carries the command number as data
//   separator
//   end
// A label "#<n>" is text <n> of the pack; any other label is used as it stands. Blank lines and
// lines starting with "//" are skipped.

#include <QByteArray>
#include <QMenu>
#include <QStringList>

#include <memory>

namespace lang {

// The menu, or nullptr when a line is malformed or a pop-up is left open (each problem is added
// to `problems` when given).
std::unique_ptr<QMenu> build_menu(const QByteArray& content, QWidget* parent, QStringList* problems = nullptr);

} // namespace lang
