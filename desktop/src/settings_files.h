#pragma once
// Where the desktop's settings file (with the login token) may lie, so that the sandbox refuses
// it and the scanner passes it over wherever it is, even inside a shared folder.
#include "platform/system.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome {

class SettingsFiles {
public:
    // Every candidate place of the settings file (see config::config_path_candidates), its
    // folder resolved when it exists, and the file a link at that place points to. Looks at the
    // disk; never fails.
    static SettingsFiles find(const platform::Folders& folders);

    // True when `folder/name` (a resolved folder) is a settings file at one of the places or a
    // copy kept beside it: "<name>.bad", "<name>.bad.<n>" and the writer's ".<name>.<hex>.tmp".
    [[nodiscard]] bool matches(std::string_view folder, std::string_view name) const;
    [[nodiscard]] bool matches(const std::filesystem::path& canonical) const;

private:
    struct Place {
        std::string folder;
        std::string name;
    };
    void add(const std::filesystem::path& file);

    std::vector<Place> places_;
};

}  // namespace larkhome
