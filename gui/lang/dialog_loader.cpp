#include "desktop/lang_pack.hpp"

#include "gui/skin/skin_widgets.hpp"

#include <QFile>
#include <QUiLoader>
#include <QVBoxLayout>

namespace lang {
namespace {

// Builds a template's controls; its top level becomes a plain container (never a window of its
// own) and the skinned classes a template names are ours.
class template_loader : public QUiLoader {
public:
    explicit template_loader(QWidget* into) : into_(into) {}

    QWidget* createWidget(const QString& class_name, QWidget* parent, const QString& name) override
    {
        QWidget* widget = nullptr;
        if (parent == into_)
            widget = new QWidget(parent);
        else if (!(widget = create_skin_widget(class_name, parent)))
            return QUiLoader::createWidget(class_name, parent, name);
        widget->setObjectName(name);
        return widget;
    }

private:
    QWidget* into_;
};

} // namespace

QWidget* load_dialog(int id, QWidget* into)
{
    if (!into || current_language() < 0) return nullptr;
    QFile file(QStringLiteral(":/lang/%1.ui").arg(id));
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    template_loader loader(into);
    QWidget* form = loader.load(&file, into);
    if (!form) return nullptr;

    if (into->windowTitle().isEmpty()) into->setWindowTitle(form->windowTitle());
    if (form->layout()) {
        auto* holder = new QVBoxLayout(into);
        holder->setContentsMargins(0, 0, 0, 0);
        holder->addWidget(form);
    } else {
        // Controls placed at fixed points, as in a dialog template: the dialog takes its size.
        form->move(0, 0);
        into->setFixedSize(form->size());
    }
    return form;
}

} // namespace lang
