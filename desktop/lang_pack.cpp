#include "desktop/lang_pack.hpp"

#include "desktop/menu_file.hpp"
#include "desktop/string_table.hpp"
#include "platform/paths.hpp"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QResource>

namespace lang {
namespace {

const QString root = QStringLiteral("/lang");
const QString trial_root = QStringLiteral("/lang-trial");

// The pack in use. Its bytes are kept here rather than mapped from the file, so replacing the
// file on disk (an update) never changes a pack while it is registered.
struct pack_state {
    QByteArray data;
    int language = -1;
    unsigned generation = 0;
    string_table strings;
    QHash<int, QPixmap> bitmaps;
};

pack_state& current()
{
    static pack_state state;
    return state;
}

const uchar* bytes(const QByteArray& data) { return reinterpret_cast<const uchar*>(data.constData()); }

// Every strings/*.txt under `at`, in name order.
string_table read_strings(const QString& at)
{
    string_table table;
    const QDir dir(at + QStringLiteral("/strings"));
    for (const QString& name : dir.entryList({ QStringLiteral("*.txt") }, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly)) table.add(file.readAll(), name);
    }
    return table;
}

QByteArray read_pack(const std::filesystem::path& file)
{
    QFile in(QString::fromStdString(file.string()));
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

QString pack_path(const QString& relative) { return QStringLiteral(":") + root + u'/' + relative; }

// A picture of the current pack, decoded from its bytes. Not QPixmap(path): Qt's pixmap cache keys
// by path, time and size, which the same picture of the other pack may share.
QPixmap read_picture(const QString& relative)
{
    QFile file(pack_path(relative));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QPixmap::fromImage(QImage::fromData(file.readAll()));
}

} // namespace

const char* pack_file_name(int language)
{
    return language == korean ? "lang_kor.rcc" : "lang_eng.rcc";
}

bool load_language(int language, const std::filesystem::path& folder)
{
    const std::filesystem::path dir = folder.empty() ? platform::paths::program_dir() : folder;
    QByteArray data = read_pack(dir / pack_file_name(language));
    if (data.isEmpty()) return false;

    // A file that is no pack, or a pack without a string table, leaves the current pack alone.
    if (!QResource::registerResource(bytes(data), trial_root)) return false;
    string_table strings = read_strings(QStringLiteral(":") + trial_root);
    QResource::unregisterResource(bytes(data), trial_root);
    if (strings.texts.isEmpty()) return false;

    pack_state& state = current();
    if (!state.data.isEmpty()) QResource::unregisterResource(bytes(state.data), root);
    if (!QResource::registerResource(bytes(data), root)) {
        state = pack_state { {}, -1, state.generation + 1, {}, {} };
        return false;
    }
    state = pack_state { std::move(data), language, state.generation + 1, std::move(strings), {} };
    return true;
}

void unload_language()
{
    pack_state& state = current();
    if (!state.data.isEmpty()) QResource::unregisterResource(bytes(state.data), root);
    state = pack_state { {}, -1, state.generation + 1, {}, {} };
}

int current_language() { return current().language; }

unsigned pack_generation() { return current().generation; }

QString text(int id) { return current().strings.texts.value(id); }

QPixmap bitmap(int id)
{
    pack_state& state = current();
    if (state.language < 0) return {};
    const auto found = state.bitmaps.constFind(id);
    if (found != state.bitmaps.constEnd()) return *found;
    QPixmap pixmap = read_picture(QStringLiteral("bmp/%1.png").arg(id));
    state.bitmaps.insert(id, pixmap);
    return pixmap;
}

QIcon icon(int id)
{
    if (current().language < 0) return {};
    // Loaded now: an icon that reads its file later would read a pack that may be gone.
    const QPixmap pixmap = read_picture(QStringLiteral("ico/%1.png").arg(id));
    return pixmap.isNull() ? QIcon() : QIcon(pixmap);
}

std::unique_ptr<QMenu> menu(int id, QWidget* parent)
{
    if (current().language < 0) return nullptr;
    QFile file(pack_path(QStringLiteral("menu/%1.txt").arg(id)));
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    return build_menu(file.readAll(), parent);
}

QByteArray help_page()
{
    if (current().language < 0) return {};
    QFile file(pack_path(QStringLiteral("help/Quillmap.html")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace lang
