/*
 * Loads the queue's current track and starts it on a fresh sink. The worker's shared state is
 * locked only to copy the track out and to publish results, so opening, converting and reading
 * tags run without that lock. A file the built-in decoder refuses is converted to WAV in a private
 * per-user folder and decoded from there, with older conversions pruned after each new one.
 * Failures end as a status text in the shared state, and exceptions derived from std::exception
 * are turned into one as well.
 */
#include "audio/track_loader.h"
#include "audio/audio_worker.h"

#include "audio/ffmpeg_decoder.h"
#include "larkhome/common/log.h"
#include "larkhome/common/utf8.h"
#include "platform/audio_converter.h"
#include "platform/fs.h"
#include "platform/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace larkhome::audio {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static auto l = log::target("larkhome_tovu::audio");
    return l;
}

// A converted file of no more than a bare WAV header is broken.
constexpr std::uintmax_t kMinCachedWav = 45;

std::string converter_label() {
#ifdef __APPLE__
    return "macOS CoreAudio";
#else
    return std::string(platform::audio_converter_name());
#endif
}

using platform::errno_text;

}  // namespace

// Dots and slashes are dropped, so the result is one path component that stays inside the cache
// folder: "../a b" gives "ab".
std::string cache_name_for(std::string_view id) {
    std::string out;
    for (char c : id) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '_' ||
            c == '-')
            out.push_back(c);
    }
    return out.empty() ? "audio_fallback" : out;
}

fs::path default_cache_dir() {
    return platform::temp_dir() / ("larkhome-tovu-audio-cache-" + std::to_string(::geteuid()));
}

Result<void> ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (ec) return Error{platform::error_text(ec)};
    // mkdir is tried first and an existing entry is judged afterwards by lstat, which does not
    // follow links, so a symbolic link to a folder fails with ENOTDIR.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error{errno_text(errno)};
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return Error{errno_text(errno)};
    if (!S_ISDIR(st.st_mode)) return Error{errno_text(ENOTDIR)};
    if (st.st_uid != ::geteuid()) return Error{errno_text(EPERM)};
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Error{errno_text(errno)};
    return {};
}

void prune_audio_cache(const fs::path& cache_dir, const fs::path& just_written) {
    struct Candidate {
        fs::path path;
        fs::file_time_type mtime;
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    fs::directory_iterator it(cache_dir, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p == just_written || p.extension() != ".wav") continue;
        std::error_code tec;
        auto t = fs::last_write_time(p, tec);
        // A file whose time cannot be read counts as written in 1970, so it sorts behind newer
        // files and is among the first to be deleted.
        if (tec) t = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
        candidates.push_back({p, t});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
    // The list is newest first, so indexes 0 and 1 stay; with four other WAV files, two are
    // removed.
    for (std::size_t i = 2; i < candidates.size(); ++i) {
        std::error_code rec;
        fs::remove(candidates[i].path, rec);
    }
}

Result<std::unique_ptr<Source>> fallback_decode_via_afconvert(const fs::path& path,
                                                              std::string_view resource_id,
                                                              const ConverterSettings& settings) {
    const std::string name(platform::audio_converter_name());
    fs::path dir = settings.cache_dir.empty() ? default_cache_dir() : settings.cache_dir;
    if (auto made = ensure_private_dir(dir); !made) return Error{"创建音频缓存目录失败: " + made.error()};

    const std::string cache_name = cache_name_for(resource_id);
    const fs::path final_path = dir / (cache_name + ".wav");
    // The process id keeps two running instances from writing the same temporary file, and sharing
    // the folder with the final name lets the rename be one atomic step.
    const fs::path tmp_path = dir / (cache_name + "." + std::to_string(::getpid()) + ".tmp.wav");

    struct stat st {};
    bool reuse = ::lstat(final_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                 static_cast<std::uintmax_t>(st.st_size) >= kMinCachedWav;
    if (!reuse) {
        std::error_code ec;
        fs::remove(tmp_path, ec);
        fs::path program = settings.program.empty() ? platform::find_audio_converter() : settings.program;
        auto run = platform::run_audio_converter(program, path, tmp_path, settings.timeout);
        if (run.outcome == platform::ConverterRun::Outcome::NotStarted)
            return Error{"无法执行 " + name + ": " + run.start_error};
        // Failure is settled before the rename, so only a finished conversion reaches the final
        // name, where later loads would reuse it.
        if (run.outcome == platform::ConverterRun::Outcome::TimedOut || run.exit_status != 0) {
            fs::remove(tmp_path, ec);
            std::string detail = run.outcome == platform::ConverterRun::Outcome::TimedOut
                                     ? "转换超时"
                                     : std::string(utf8::trim(utf8::lossy(run.stderr_text)));
            return Error{name + " 返回失败: " + detail};
        }
        // A symbolic link left at the final name is replaced, never followed.
        fs::rename(tmp_path, final_path, ec);
        if (ec) {
            std::error_code rec;
            fs::remove(tmp_path, rec);
            return Error{"写入音频缓存失败: " + platform::error_text(ec)};
        }
        prune_audio_cache(dir, final_path);
    }

    // no_follow repeats the check for links at the moment of opening, since the entry may have
    // changed after lstat.
    auto file = open_for_reading(final_path, /*no_follow=*/true);
    if (!file) return Error{"打开兼容音频缓存失败: " + file.error()};
    auto decoder = make_ffmpeg_decoder(std::move(*file));
    if (!decoder) return Error{"兼容 WAV 解码失败: " + decoder.error()};
    return decoder;
}

namespace {

// Ends a load that could not start the track.
void report_failure(AudioWorker& w, std::string text) {
    // Takes the state lock itself, so load_track calls it only after leaving its own locked
    // blocks.
    std::lock_guard lock(w.state->mu);
    auto& s = w.state->value;
    s.is_playing = false;
    s.is_loading = false;
    s.status_message = std::move(text);
    ++s.revision;
    w.track_active = false;
}

void load_track(AudioWorker& w) {
    ResourceItem item;
    float volume;
    bool muted;
    {
        // Copies are taken so the queue may change while the slow work runs; without a valid index
        // nothing is touched, not even the old sink.
        std::lock_guard lock(w.state->mu);
        const auto& s = w.state->value;
        if (!s.current_index || *s.current_index >= s.queue.size()) return;
        item = s.queue[*s.current_index];
        volume = s.volume;
        muted = s.muted;
    }

    // The device stays open across loads; one that failed to open is tried again at the next load.
    if (!w.output_stream) {
        if (auto stream = w.options.output->open_default()) w.output_stream = std::move(*stream);
    }
    // Moving the sink out empties w.sink, and stopping it ahead of the error returns below means a
    // failed load leaves silence, not the previous track.
    if (auto old = std::move(w.sink)) old->stop();
    if (!w.output_stream) {
        report_failure(w, "系统音频输出设备不可用");
        return;
    }
    auto made_sink = w.output_stream->create_sink();
    if (!made_sink) {
        report_failure(w, "创建音频流失败: " + made_sink.error());
        return;
    }
    std::unique_ptr<Sink> sink = std::move(*made_sink);
    {
        std::lock_guard lock(w.state->mu);
        w.state->value.is_loading = true;
        w.state->value.status_message.reset();
        ++w.state->value.revision;
    }

    const fs::path path(item.path);
    auto file = open_for_reading(path);
    if (!file) {
        report_failure(w, "无法打开音频文件: " + file.error());
        return;
    }
    auto decoded = make_ffmpeg_decoder(std::move(*file));
    if (!decoded) {
        logger()->warn("⚠️ 主解码器打开失败 ({}): {}，尝试调用 {} 兼容转换...", item.name, decoded.error(),
                       converter_label());
        auto fallback = fallback_decode_via_afconvert(path, item.id, w.options.converter);
        if (!fallback) {
            report_failure(w, "音频解码失败 (" + decoded.error() + "; 兼容转换: " + fallback.error() + ")");
            return;
        }
        decoded = std::move(fallback);
    }
    std::unique_ptr<Source> decoder = std::move(*decoded);

    TrackMetadata meta = read_track_metadata(path);
    double duration = meta.duration_secs.value_or(0);
    // A positive duration from the tags wins; otherwise the container's length is used, and 0
    // stands for unknown.
    if (duration <= 0) duration = decoder->total_duration().value_or(0);
    std::vector<LyricLine> lyrics = media::parse_lrc(media::find_and_convert_lyric(path));
    CoverRef cover = find_cover(path, meta);

    // An SDL sink starts unpaused at volume 1, so the volume must be set before append hands the
    // callback something to play; otherwise a muted track could be heard briefly.
    sink->set_volume(muted ? 0.0f : volume);
    sink->append(std::move(decoder));
    sink->play();
    w.sink = std::move(sink);
    w.track_active = true;

    std::lock_guard lock(w.state->mu);
    auto& s = w.state->value;
    s.is_playing = true;
    s.is_loading = false;
    s.position_secs = 0;
    s.duration_secs = duration;
    s.lyrics = std::move(lyrics);
    s.cover = std::move(cover);
    s.status_message.reset();
    ++s.revision;
}

}  // namespace

void load_and_play_current(AudioWorker& w) {
    try {
        load_track(w);
    } catch (const std::exception& e) {
        // The exception may come after the sink was stored, so dropping it keeps sound from
        // playing on under a state that says stopped.
        w.sink.reset();
        logger()->warn("⚠️ 加载音频时出错: {}", e.what());
        report_failure(w, std::string("音频加载失败: ") + e.what());
    }
}

}  // namespace larkhome::audio
