#pragma once
// A check box drawn as one icon of a pair, the "in" icon while checked and the "out" icon while
// not, then its text; nothing else is painted, so the dialog's background shows through.

#include <QAbstractButton>

class CButtonST : public QAbstractButton {
    Q_OBJECT
public:
    explicit CButtonST(QWidget* parent = nullptr);

    void SetIcon(int in, int out);
    void SetCheck(int check) { setChecked(check != 0); }
    int GetCheck() const { return isChecked() ? 1 : 0; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int in_ = 0;
    int out_ = 0;
};
