# larkhome_desktop_core: the Qt-free share library of the desktop program (platform layer,
# settings, sandbox, scanner, lyrics, local relay launcher). Included from desktop/src.
pkg_check_modules(LARKHOME_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LARKHOME_URIPARSER REQUIRED IMPORTED_TARGET liburiparser)

set(LARKHOME_LEGACY_SERVER_IP "192.0.2.41" CACHE STRING
    "Address of a retired relay server; settings naming it are migrated and signed out")
set(LARKHOME_LEGACY_SERVER_ADDR "198.51.100.7" CACHE STRING
    "IPv4 address of another retired relay server (migrated, account kept)")
set(LARKHOME_LEGACY_SERVER_DOMAIN "relay.legacy.example.com" CACHE STRING
    "Domain of that retired relay server (migrated, account kept)")

add_library(larkhome_desktop_core STATIC
    config.cpp
    local_server.cpp
    media.cpp
    sandbox.cpp
    scanner.cpp
    settings_files.cpp
    platform/audio_converter.cpp
    platform/desktop_open.cpp
    platform/fs.cpp
    platform/net.cpp
    platform/process.cpp
    platform/system.cpp
    platform/tls_trust.cpp)
target_include_directories(larkhome_desktop_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(larkhome_desktop_core
    PUBLIC larkhome_common Threads::Threads
    PRIVATE PkgConfig::LARKHOME_PCRE2 PkgConfig::LARKHOME_URIPARSER OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(larkhome_desktop_core PRIVATE
    LARKHOME_DEFAULT_SERVER_URL="${LARKHOME_DEFAULT_SERVER_URL}"
    LARKHOME_LEGACY_SERVER_IP="${LARKHOME_LEGACY_SERVER_IP}"
    LARKHOME_LEGACY_SERVER_ADDR="${LARKHOME_LEGACY_SERVER_ADDR}"
    LARKHOME_LEGACY_SERVER_DOMAIN="${LARKHOME_LEGACY_SERVER_DOMAIN}")

# The scan-rate driver (run by hand through bench/scan_bench.sh, never by ctest).
if(LARKHOME_BUILD_BENCH)
  add_executable(larkhome_scan_bench ${PROJECT_SOURCE_DIR}/bench/scan_bench.cpp)
  target_link_libraries(larkhome_scan_bench PRIVATE larkhome_desktop_core)
endif()
