// The composition root: starts settings, sandbox, catalogue, launcher, tunnel and engine in
// order, hands the window object its real dependencies, and stops in reverse.
#include "app/desktop_core.h"
#include "app_fakes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace larkhome::app {
namespace {

TEST(DesktopCore, StartsServesTheWindowAndStops) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
    larkhome::testing::TempDir dir("lh-core-test");
    platform::Folders folders = platform::Folders::system();
    folders.home = dir.path() / "home";
    folders.working = dir.path() / "work";
    folders.executable = dir.path() / "bin" / "larkhome_tovu";
    for (const auto& p : {*folders.home / ".larkhome", *folders.working, dir.path() / "bin"}) {
        std::filesystem::create_directories(p);
    }
    // A remote address and no token: the tunnel waits for sign-in and starts no local relay.
    std::ofstream(*folders.home / ".larkhome" / "desktop_config.json")
        << R"({"server_url":"http://192.0.2.1:9","token":"","language":"zh"})";

    DesktopCore::Options options;
    options.folders = folders;
    auto core = DesktopCore::start(options);
    ASSERT_TRUE(core.ok()) << core.error();
    EXPECT_EQ((*core)->config().server_url, "http://192.0.2.1:9");
    EXPECT_FALSE((*core)->config().device_id.empty());  // made once and kept in the settings
    EXPECT_EQ((*core)->sandbox()->root(), *folders.home / "Larkhome");

    test::FakeHost host;
    auto deps = (*core)->app_deps(host);
    deps.scan = [](const std::vector<std::string>& roots, std::uint64_t, const std::string&,
                   std::chrono::nanoseconds) {
        EXPECT_FALSE(roots.empty());
        return std::vector<ResourceItem>{test::item("a.mp3", "M", "audio")};
    };
    auto app = LarkhomeApp::create((*core)->config(), deps);
    host.run_jobs();
    EXPECT_EQ(app->status_text(), "共 1 个本地资源");
    EXPECT_EQ((*core)->shared_index()->copy().size(), 1u);
    EXPECT_EQ(app->audio_engine().snapshot().queue.size(), 0u);

    // Settings changed by an action reach the settings file.
    app->set_language(false);
    std::ifstream saved(*folders.home / ".larkhome" / "desktop_config.json");
    const std::string text((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_NE(text.find("\"language\": \"en\""), std::string::npos) << text;

    (*core)->stop();
    (*core)->stop();  // idempotent
}

TEST(DesktopCore, SandboxFailureAbortsStart) {
    larkhome::testing::TempDir dir("lh-core-test");
    platform::Folders folders = platform::Folders::system();
    folders.home = dir.path() / "home-is-a-file";
    folders.working = dir.path();
    folders.executable = dir.path() / "larkhome_tovu";
    std::ofstream(*folders.home) << "not a folder";
    DesktopCore::Options options;
    options.folders = folders;
    auto core = DesktopCore::start(options);
    EXPECT_FALSE(core.ok());
    // The program prints this text as it is and stops, so it names the step that failed.
    EXPECT_TRUE(core.error().starts_with("无法初始化 PC 安全隔离沙箱: \"")) << core.error();
    EXPECT_TRUE(core.error().ends_with("\"")) << core.error();
}

}  // namespace
}  // namespace larkhome::app
