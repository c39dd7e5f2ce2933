/*
 * Gathers the folder and name pairs where the settings file may lie, then answers by plain string
 * comparison whether a given path is one of them. The disk is looked at while the places are
 * gathered; matching afterwards uses the stored texts alone. A link changed later goes unnoticed
 * until a new set is built, and a set without places matches nothing.
 */
#include "settings_files.h"

#include "config.h"
#include "platform/fs.h"

#include <algorithm>

namespace larkhome {

namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test comes first: without it the unsigned subtraction would wrap for a short text
    // and substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The file itself, its ".bad" copies, and the temporary file an atomic write leaves for a moment.
bool is_settings_name(std::string_view name, std::string_view settings) {
    if (name == settings) return true;
    if (starts_with(name, settings) && starts_with(name.substr(settings.size()), ".bad")) return true;
    // For settings "a.json", ".a.json.3f.tmp" passes. The length test keeps the index after the
    // name within bounds.
    return name.size() > settings.size() + 1 && name[0] == '.' && starts_with(name.substr(1), settings) &&
           name[1 + settings.size()] == '.' && ends_with(name, ".tmp");
}

}  // namespace

void SettingsFiles::add(const fs::path& file) {
    if (!file.has_filename()) return;
    Place place{file.parent_path().native(), file.filename().native()};
    const bool known = std::any_of(places_.begin(), places_.end(), [&](const Place& p) {
        return p.folder == place.folder && p.name == place.name;
    });
    if (!known) places_.push_back(std::move(place));
}

SettingsFiles SettingsFiles::find(const platform::Folders& folders) {
    SettingsFiles found;
    for (const fs::path& candidate : config::config_path_candidates(folders)) {
        const fs::path absolute = folders.in_working(candidate);
        found.add(absolute);
        std::error_code ec;
        // The folder is resolved rather than the file, since the file may not exist yet.
        const fs::path folder = fs::canonical(absolute.parent_path(), ec);
        if (!ec) found.add(folder / absolute.filename());
        // A link at the place: the file it names is the one read and written.
        const fs::path target = platform::follow_links(absolute);
        if (target != absolute) {
            const fs::path target_folder = fs::canonical(target.parent_path(), ec);
            // canonical resets ec, so this judges the target's folder alone; an unresolvable one
            // is kept as spelled.
            found.add(ec ? target : target_folder / target.filename());
        }
    }
    return found;
}

bool SettingsFiles::matches(std::string_view folder, std::string_view name) const {
    for (const Place& p : places_)
        if (folder == p.folder && is_settings_name(name, p.name)) return true;
    return false;
}

bool SettingsFiles::matches(const fs::path& canonical) const {
    return matches(canonical.parent_path().native(), canonical.filename().native());
}

}  // namespace larkhome
