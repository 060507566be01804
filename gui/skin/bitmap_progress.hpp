#pragma once
// A progress bar whose filled part shows one bitmap and whose empty part shows another, both
// stretched over the whole bar and cut at the position.

#include <QPixmap>
#include <QProgressBar>

class CProgressCtrlST : public QProgressBar {
    Q_OBJECT
public:
    explicit CProgressCtrlST(QWidget* parent = nullptr);

    void SetBitmap(const QPixmap& filled);
    void SetEmptyBitmap(const QPixmap& empty);

    // The width of the filled part at the current position.
    int filled_width() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QPixmap filled_;
    QPixmap empty_;
};
