/*
 * Turns icon names into asset paths and serves the kit's icon loader from the embedded assets; a
 * path that is not found gives an empty byte array.
 */
#include "ui/icons.h"

#include "ui/kit/icon.h"

namespace larkhome::ui {

QString icon_asset(app::IconName icon) {
    const std::string_view path = app::icon_path(icon);
    // The length is passed along because a string_view need not end in a zero byte.
    return QString::fromLatin1(path.data(), static_cast<qsizetype>(path.size()));
}

void install_icon_source() {
    kit::set_icon_source([](const QString& path) {
        const auto bytes = app::LhAssets::load(path.toStdString());
        if (!bytes) return QByteArray();
        // The bytes are static data of the program: no copy.
        return QByteArray::fromRawData(reinterpret_cast<const char*>(bytes->data()),
                                       static_cast<qsizetype>(bytes->size()));
    });
}

}  // namespace larkhome::ui
