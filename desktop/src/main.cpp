// larkhome_tovu: start-up and shutdown of the desktop program.
#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    return 0;
}
