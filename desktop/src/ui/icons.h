#pragma once
// The embedded icon set seen from Qt: the asset path of an IconName and the kit's icon source
// over LhAssets (exact paths only).
#include "app/icons.h"

#include <QString>

namespace larkhome::ui {

QString icon_asset(app::IconName icon);

// Points the kit's tinted icons at the embedded set; call once at start-up.
void install_icon_source();

}  // namespace larkhome::ui
