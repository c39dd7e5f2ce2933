// LarkhomeApp's library and system actions: rescan, shared folders, local relay start, reveal
// and open, and the list rebuild.
#include "app/app_jobs.h"
#include "app/text_case.h"

#include "larkhome/common/utf8.h"
#include "scanner.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkhome::app {

namespace {

// Something exists at the path (links followed).
bool exists_at(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string lower_extension(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    return ascii_lower(ext.empty() ? ext : ext.substr(1));
}

// Types a desktop would run (or install) rather than show.
constexpr std::array<std::string_view, 34> kLaunchableExtensions = {
    "desktop", "sh",  "bash", "zsh",      "csh", "ksh",  "fish",       "py",      "pyw",  "pl",  "rb",  "php",
    "js",      "mjs", "jar",  "appimage", "run", "bin",  "exe",        "msi",     "com",  "bat", "cmd", "ps1",
    "vbs",     "wsf", "deb",  "rpm",      "apk", "snap", "flatpakref", "command", "tool", "elf"};

// First bytes of programs and launchers: ELF (AppImages too), scripts, PE, desktop entries.
constexpr std::array<std::string_view, 5> kLaunchableHeads = {
    "\x7f"
    "ELF",
    "#!", "MZ", "[Desktop Entry]", "[KDE Desktop Entry]"};

// The protected location a folder lies in, when the sandbox would refuse every file of it.
std::optional<std::string> refused_share(const std::filesystem::path& folder,
                                         const platform::Folders& folders) {
    const auto root = sandbox::normalize_root(folder.native(), folders);
    if (!root) return std::nullopt;
    if (auto entry = sandbox::blocked_entry(*root, folders)) return utf8::lossy(*entry);
    return std::nullopt;
}

// How often an unreachable root is looked at again.
constexpr std::chrono::seconds kUnreachableRootCheck{2};

// The roots of `roots` that cannot be opened now, marked in `gone`.
void mark_unreachable(const std::vector<std::string>& roots, const platform::Folders& folders,
                      std::vector<bool>& gone) {
    gone.resize(roots.size(), false);
    for (std::size_t i = 0; i < roots.size(); ++i)
        if (!gone[i]) gone[i] = !scanner::root_reachable(roots[i], folders);
}

// A root the scan could not open says nothing of its files: the ones the last catalogue had
// under it are kept, unless the scan found them through another root.
void keep_files_of(const std::vector<std::string>& gone_roots, const ResourceList& previous,
                   std::vector<ResourceItem>& items) {
    if (gone_roots.empty()) return;
    std::vector<std::string> prefixes;
    for (const auto& root : gone_roots) {
        std::string prefix(utf8::trim(root));
        if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
        prefixes.push_back(std::move(prefix));
    }
    items.reserve(items.size() + previous.size());  // the texts below stay where they are
    std::unordered_set<std::string_view> found;
    for (const ResourceItem& item : items) found.insert(item.path);
    for (const ResourceItem& old : previous) {
        const bool under = std::any_of(prefixes.begin(), prefixes.end(),
                                       [&](const std::string& p) { return old.path.starts_with(p); });
        if (under && !found.count(old.path)) items.push_back(old);
    }
}

}  // namespace

// A scan as the UI thread takes it over: the catalogue with its orders and counts, and the
// copies the tunnel's index and its sync message keep, all made on the scan's own thread.
struct LarkhomeApp::ScanResult {
    ResourceList list;
    std::vector<ResourceItem> for_index;
    std::vector<ResourceItem> for_tunnel;
    std::vector<std::string> unreachable_roots;
    std::vector<std::string> unreachable_folders;  // the same roots as the settings name them
    std::optional<std::string> failure;            // the scan threw: nothing above is valid
};

bool would_run_when_opened(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    const std::string ext = lower_extension(path);
    if (std::find(kLaunchableExtensions.begin(), kLaunchableExtensions.end(), ext) !=
        kLaunchableExtensions.end()) {
        return true;
    }
    // A program or launcher without a telling name, whatever it is called: its first bytes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;  // the opener could not read it either
    char buf[32] = {};
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return false;
    const std::string_view head(buf, static_cast<std::size_t>(n));
    return std::any_of(kLaunchableHeads.begin(), kLaunchableHeads.end(),
                       [&](std::string_view magic) { return head.starts_with(magic); });
}

void LarkhomeApp::trigger_rescan() {
    if (is_scanning_) return;
    status_text_ = std::string(i18n().text(Text::StatusScanning));
    is_scanning_ = true;
    redraw();

    const auto roots =
        scanner::collect_scan_roots(deps_.sandbox->root(), app_config_.shared_folders, deps_.folders);
    // Each root with the name the user knows it by: the sandbox root by its path, a shared folder
    // as the settings list it.
    std::vector<std::pair<std::string, std::string>> names = {{roots.front(), roots.front()}};
    for (const auto& folder : app_config_.shared_folders) {
        if (utf8::trim(folder).empty()) continue;
        const auto own = scanner::collect_scan_roots(deps_.sandbox->root(), {folder}, deps_.folders);
        names.emplace_back(own.back(), folder);
    }
    const std::uint64_t user_id = app_config_.user_id;
    const std::string device_id = app_config_.device_id;
    auto scan = deps_.scan;
    const bool with_index = deps_.shared_index != nullptr;
    run_job<ScanResult>(
        [scan, roots, names, user_id, device_id, with_index, folders = deps_.folders,
         previous = all_resources_]() -> ScanResult {
            // A large library costs tens of ms to sort and copy: none of it on the UI thread.
            ScanResult scanned;
            try {
                std::vector<bool> gone;
                mark_unreachable(roots, folders, gone);
                std::vector<ResourceItem> items = scan(roots, user_id, device_id, kScanBudget);
                mark_unreachable(roots, folders, gone);  // also a root that went away meanwhile
                for (std::size_t i = 0; i < roots.size(); ++i)
                    if (gone[i]) scanned.unreachable_roots.push_back(roots[i]);
                for (const auto& [root, name] : names)
                    if (std::find(scanned.unreachable_roots.begin(), scanned.unreachable_roots.end(), root) !=
                        scanned.unreachable_roots.end())
                        scanned.unreachable_folders.push_back(name);
                keep_files_of(scanned.unreachable_roots, previous, items);
                scanned.list = ResourceList(std::move(items));
                if (with_index) scanned.for_index = scanned.list.items();
                scanned.for_tunnel = scanned.list.items();
            } catch (const std::exception& e) {
                scanned = {};
                scanned.failure = utf8::lossy(e.what());
            } catch (...) {
                scanned = {};
                scanned.failure = "unknown error";
            }
            return scanned;
        },
        [](LarkhomeApp& app, ScanResult scanned) { app.apply_scan(std::move(scanned)); });
}

void LarkhomeApp::apply_scan(ScanResult scanned) {
    if (scanned.failure) {
        // An empty catalogue would tell the phones the library is gone: keep the last one
        // everywhere until a scan succeeds.
        is_scanning_ = false;
        status_text_ = indexed_status();
        show_toast(i18n().format(Text::ToastScanFailed, *scanned.failure));
        return;
    }
    if (deps_.shared_index) deps_.shared_index->replace(std::move(scanned.for_index));
    all_resources_ = std::move(scanned.list);
    is_scanning_ = false;
    list_dirty_ = true;
    status_text_ = indexed_status();
    tunnel_handle().sync_resources(std::move(scanned.for_tunnel));
    // Said once when a folder goes away, not at every scan while it stays away.
    std::string newly_gone;
    for (const auto& name : scanned.unreachable_folders) {
        if (std::find(unreachable_folders_.begin(), unreachable_folders_.end(), name) !=
            unreachable_folders_.end())
            continue;
        if (!newly_gone.empty()) newly_gone += ", ";
        newly_gone += name;
    }
    unreachable_roots_ = std::move(scanned.unreachable_roots);
    unreachable_folders_ = std::move(scanned.unreachable_folders);
    if (!newly_gone.empty()) show_toast(i18n().format(Text::ToastFolderUnreachable, newly_gone));
    redraw();
}

void LarkhomeApp::watch_unreachable_roots() {
    if (unreachable_roots_.empty() || roots_check_running_ || is_scanning_) return;
    if (now() - roots_checked_at_ < kUnreachableRootCheck) return;
    roots_checked_at_ = now();
    roots_check_running_ = true;
    run_job<bool>(
        [roots = unreachable_roots_, folders = deps_.folders] {
            return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
                return scanner::root_reachable(root, folders);
            });
        },
        [](LarkhomeApp& app, bool back) {
            app.roots_check_running_ = false;
            if (back) app.trigger_rescan();
        });
}

void LarkhomeApp::add_shared_folder() {
    std::weak_ptr<LarkhomeApp> weak = weak_from_this();
    host().pick_folder(std::string(i18n().text(Text::FolderPickerPrompt)),
                       [weak](std::optional<std::filesystem::path> picked) {
                           auto self = weak.lock();
                           if (!self || !picked || picked->empty()) return;
                           LarkhomeApp& app = *self;
                           const std::string folder = utf8::lossy(picked->native());
                           // Saving a folder the sandbox refuses would share none of its files
                           // while saying it does.
                           if (auto refused = refused_share(*picked, app.deps_.folders)) {
                               app.show_toast(app.i18n().format(Text::ToastFolderRefused, *refused));
                               return;
                           }
                           auto& shared = app.app_config_.shared_folders;
                           if (std::find(shared.begin(), shared.end(), folder) != shared.end()) {
                               app.show_toast(std::string(app.i18n().text(Text::ToastFolderAlreadyShared)));
                               return;
                           }
                           shared.push_back(folder);
                           app.save_settings();
                           app.deps_.sandbox->update_extra_shared(shared);
                           app.show_toast(app.i18n().format(Text::ToastFolderAdded, folder));
                           app.trigger_rescan();
                       });
}

void LarkhomeApp::remove_shared_folder(const std::string& folder) {
    auto& shared = app_config_.shared_folders;
    shared.erase(std::remove(shared.begin(), shared.end(), folder), shared.end());
    save_settings();
    deps_.sandbox->update_extra_shared(shared);
    show_toast(std::string(i18n().text(Text::ToastFolderRemoved)));
    trigger_rescan();
}

void LarkhomeApp::start_local_server_action() {
    const std::string url = app_config_.server_url;
    show_toast(std::string(i18n().text(Text::ToastStartingLocalServer)));
    auto start = deps_.start_local_server;
    run_job<Result<LocalServerState>>(
        [start, url] {
            return guarded<Result<LocalServerState>>([&]() -> Result<LocalServerState> {
                if (!start) return Error{"no local relay launcher"};
                return start(url);
            });
        },
        [](LarkhomeApp& app, Result<LocalServerState> result) {
            const I18n t = app.i18n();
            if (!result.ok()) {
                app.show_toast(t.format(Text::ToastLocalServerFailed, t.known_text(result.error())));
                return;
            }
            switch (*result) {
                case LocalServerState::NotLocal:
                    app.show_toast(std::string(t.text(Text::ToastRemoteServer)));
                    return;
                case LocalServerState::AlreadyRunning:
                    app.local_server_running_ = true;
                    app.tunnel_handle().reconnect_now();
                    app.show_toast(std::string(t.text(Text::ToastLocalServerAlreadyRunning)));
                    return;
                case LocalServerState::Started:
                    app.local_server_running_ = true;
                    app.tunnel_handle().reconnect_now();
                    app.show_toast(std::string(t.text(Text::ToastLocalServerStarted)));
                    return;
            }
        });
}

void LarkhomeApp::probe_local_server() {
    if (probing_local_server_) return;
    const std::string url = app_config_.server_url;
    const auto local = local_server::is_local_server_url(url);
    if (!local) {
        local_server_running_.reset();
        return;
    }
    probing_local_server_ = true;
    local_server_probed_at_ = now();
    auto probe = deps_.local_server_answers;
    if (!probe) {
        probe = [host = local->first, port = local->second](const std::string&) {
            return local_server::is_port_reachable(host, port);
        };
    }
    run_job<bool>(
        [probe, url] {
            try {
                return probe(url);
            } catch (...) {
                return false;
            }
        },
        [](LarkhomeApp& app, bool answers) {
            app.probing_local_server_ = false;
            if (app.local_server_running_ == answers) return;
            app.local_server_running_ = answers;
            app.redraw();
        });
}

void LarkhomeApp::reveal_in_finder(const std::string& path) {
    const std::filesystem::path target(path);
    if (!exists_at(target)) {
        show_toast(std::string(i18n().text(Text::ToastPathMissing)));
        return;
    }
    if (auto shown = host().reveal_in_file_manager(target); !shown.ok()) {
        show_toast(i18n().format(Text::ToastRevealFailed, shown.error()));
    }
}

void LarkhomeApp::open_resource_with_system(const ResourceItem& item) {
    const std::filesystem::path target(item.path);
    const I18n t = i18n();
    if (!exists_at(target)) {
        show_toast(std::string(t.text(Text::ToastFileMissing)));
        return;
    }
    // Phones upload into the shared folders, so a file here may be anyone's: never run one.
    if (would_run_when_opened(target)) {
        if (auto shown = host().reveal_in_file_manager(target); !shown.ok()) {
            show_toast(t.format(Text::ToastRevealFailed, shown.error()));
            return;
        }
        show_toast(t.format(Text::ToastOpenRefusedLaunchable, item.name));
        return;
    }
    // The opener finds the program for the type only after it started: when it finds none (or
    // the program fails) it says so on its way out, after the "opening" toast.
    auto report = [weak = weak_from_this()](const std::string& message) {
        if (auto self = weak.lock()) self->show_toast(self->i18n().format(Text::ToastOpenFailed, message));
    };
    switch (const auto opened = host().open_with_default_app(target, report); opened.status) {
        case platform::OpenOutcome::Status::Started: break;
        case platform::OpenOutcome::Status::NoOpener:
            show_toast(t.format(Text::ToastNoOpener, opened.detail));
            return;
        case platform::OpenOutcome::Status::Failed:
            show_toast(t.format(Text::ToastOpenFailed, opened.detail));
            return;
    }
    show_toast(
        t.format(item.type == "video" ? Text::ToastOpeningVideo : Text::ToastOpeningDefault, item.name));
}

std::vector<ResourceItem> LarkhomeApp::filtered_resources() const {
    return filter_resources(all_resources_,
                            ListQuery{nav_tab_, sort_mode_, selected_collection_, search_query_});
}

void LarkhomeApp::rebuild_lists() {
    ListCaches caches = build_list_caches(
        all_resources_, ListQuery{nav_tab_, sort_mode_, selected_collection_, search_query_});
    filtered_cache_ = std::move(caches.filtered);
    audio_cache_ = std::move(caches.audio);
    image_cache_ = std::move(caches.images);
    nav_counts_ = caches.counts;
    list_dirty_ = false;
}

void LarkhomeApp::rebuild_lists_if_dirty() {
    if (list_dirty_) rebuild_lists();
}

}  // namespace larkhome::app
