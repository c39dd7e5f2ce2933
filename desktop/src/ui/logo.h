#pragma once
// The program's logo (our own 1024x1024 PNG, embedded as ":/logo.png") and a widget showing it
// at a small size with rounded corners.
#include <QPixmap>
#include <QWidget>

namespace larkhome::ui {

// The decoded logo, loaded once. Null only if the resource is missing from the build.
const QPixmap& logo_pixmap();

class LogoView : public QWidget {
    Q_OBJECT
public:
    LogoView(int size, int radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int radius_;
    QPixmap scaled_;  // for the current size and pixel ratio
};

}  // namespace larkhome::ui
