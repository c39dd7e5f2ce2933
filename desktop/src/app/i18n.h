#pragma once
// The two interface languages and every fixed text of the controller in both of them. The
// language is decided afresh at each use from the `language` setting: Chinese when, trimmed,
// it is exactly "zh" in any ASCII letter case; English otherwise.
#include "larkhome/common/text_template.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace larkhome::tunnel {
struct TunnelStats;
}

namespace larkhome::app {

enum class Lang : std::uint8_t { Zh, En };

// "zh" or "en".
const char* lang_code(Lang lang);

// The language rule on a raw `language` setting.
bool is_zh_setting(std::string_view language_setting);

// Every fixed text; `I18n::text` picks the language. Texts with "{}" are templates for `fill`.
enum class Text : std::uint16_t {
    // library status line
    StatusPreparing,
    StatusScanning,
    StatusIndexed,  // {} = item count
    // placeholders
    SearchPlaceholder,
    UsernamePlaceholder,
    PasswordPlaceholder,
    NicknamePlaceholder,
    // refresh loop
    ToastUploadSaved,  // {} = file name
    // account actions
    AuthMissingInput,
    AuthUsernameLength,  // {} {} = fewest and most characters
    AuthUsernameControlChar,
    AuthPasswordTooShort,
    AuthPasswordTooLong,
    AuthPasswordTooManyBytes,
    AuthPasswordHasNul,
    AuthAccountGone,
    ToastWelcome,  // {} = nickname or user name
    DeleteMissingPassword,
    ToastAccountDeleted,
    ToastSignedOut,
    // library and system actions
    FolderPickerPrompt,
    ToastFolderAlreadyShared,
    ToastFolderAdded,    // {} = folder
    ToastFolderRefused,  // {} = the protected location inside it
    ToastFolderRemoved,
    ToastScanFailed,         // {} = error text
    ToastFolderUnreachable,  // {} = the folders
    ToastStartingLocalServer,
    ToastLocalServerStarted,
    ToastLocalServerAlreadyRunning,
    ToastRemoteServer,
    ToastLocalServerFailed,  // {} = error text
    ToastPathMissing,
    ToastRevealFailed,  // {} = error text
    ToastFileMissing,
    ToastOpeningVideo,           // {} = item name
    ToastOpeningDefault,         // {} = item name
    ToastOpenRefusedLaunchable,  // {} = item name
    ToastOpenFailed,             // {} = error text
    ToastNoOpener,               // {} = the programs looked for
    // playback
    ToastNoAudio,
    ToastPlayingCollection,
    ToastPlayingNamedCollection,  // {} = collection name
    ToastRepeatOff,
    ToastRepeatOn,
    ToastSequential,
    ToastShuffleOn,
    ToastUnmuted,
    ToastMuted,
    ToastVolume,  // {} = percent
    // relay diagnostics
    TunnelMetricsLine,  // status, last heartbeat, latency, retries
    Count_
};

// The template with each "{}" replaced, in order, by the next argument; extra "{}" stay.
using text::fill;

// The interface language at the moment of use.
struct I18n {
    bool zh = false;

    static I18n from_setting(std::string_view language_setting) {
        return I18n{is_zh_setting(language_setting)};
    }
    [[nodiscard]] Lang lang() const { return zh ? Lang::Zh : Lang::En; }

    // The text in this language (static storage).
    [[nodiscard]] std::string_view text(Text id) const;
    // The template of `id` filled with one argument.
    [[nodiscard]] std::string format(Text id, std::string_view arg) const;

    // A message of the relay, the account client, the tunnel, the playback engine or the local
    // relay launcher in this language when it is one of their known fixed texts (in either
    // language), with the number or detail it carries kept; any other text as it came.
    [[nodiscard]] std::string known_text(std::string_view message) const;

    // "音量: {}%" / "Volume: {}%".
    [[nodiscard]] std::string toast_volume_pct(std::int32_t percent) const;
    // Chinese: the tunnel's message unchanged; English: its translation (unknown lines as is).
    [[nodiscard]] std::string translate_tunnel_status(const tunnel::TunnelStats& stats) const;
    // "Status: … · Last Heartbeat: … · Latency: … ms · Retries: …" in this language.
    [[nodiscard]] std::string tunnel_metrics_line(const tunnel::TunnelStats& stats) const;
};

// English form of a tunnel status line (the table of known lines and the reconnect rule).
std::string translate_tunnel_message_en(std::string_view message);

}  // namespace larkhome::app
