/*
 * Decodes an opened audio file with FFmpeg into interleaved float samples at the output's rate and
 * channel count. FFmpeg reaches the file only through two callbacks on a descriptor the decoder
 * owns. Reading drains a sample buffer; when it is empty, packets go to the codec, its frames to
 * the resampler, and the result back into the buffer. A seek moves the demuxer to or before the
 * target, empties all these stages and notes how much sound to drop, which the conversion step
 * then removes. Opening must succeed before anything else is called.
 */
#include "audio/ffmpeg_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

namespace larkhome::audio {

Result<FileHandle> open_for_reading(const std::filesystem::path& path, bool no_follow) {
    // Non-blocking open: a FIFO or device in the queue must not hang the audio thread.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0);
    // The checks below run on the open descriptor, not the path, so they concern the very file
    // that will be read.
    FileHandle fd(::open(path.c_str(), flags));
    if (!fd) return Error{platform::errno_text(errno)};
    struct stat st {};
    int refused = 0;
    if (::fstat(fd.get(), &st) != 0)
        refused = errno;  // NOLINT(bugprone-branch-clone): as fcntl's below, with the type checks between
    else if (S_ISDIR(st.st_mode))
        refused = EISDIR;
    else if (!S_ISREG(st.st_mode))
        refused = EINVAL;  // only regular files are played
    else if (int fl = ::fcntl(fd.get(), F_GETFL); fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
        refused = errno;
    // Past this line the descriptor is a regular file with O_NONBLOCK cleared; the flag was wanted
    // only for the open.
    if (refused != 0) return Error{platform::errno_text(refused)};
    return fd;
}

namespace {

// Demuxers the built-in decoder accepts. Anything else (including demuxers
// that open further files or URLs, such as playlists) goes to the converter.
constexpr const char* kFormatWhitelist = "mp3,flac,mov,wav,ogg,aac";
// Seek targets beyond this (about 31 years) cannot be real positions.
constexpr double kMaxSeekSecs = 1e9;

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// FFmpeg's read callback. A short read is fine, but the end of the file has to be reported as
// AVERROR_EOF, not as 0.
int read_packet(void* opaque, uint8_t* buf, int size) {
    int fd = *static_cast<int*>(opaque);
    for (;;) {
        ssize_t n = ::read(fd, buf, static_cast<size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return AVERROR_EOF;
        if (errno == EINTR) continue;
        return AVERROR(errno);
    }
}

int64_t seek_file(void* opaque, int64_t offset, int whence) {
    int fd = *static_cast<int*>(opaque);
    // AVSEEK_SIZE asks for the file size and must not move the position. AVSEEK_FORCE, masked off
    // below, is FFmpeg's own flag and means nothing to lseek.
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return AVERROR(errno);
        return st.st_size;
    }
    off_t r = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : r;
}

// Nested opens (playlists, references) are never allowed.
int refuse_io_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// One file's decoding state. avio_ keeps the address of fd_, so the object has to stay where it
// was created. The other methods use stream_, fmt_ and codec_ unchecked and rely on a successful
// open().
class FfmpegDecoder final : public Source {
public:
    // Also cleans up after an open() that stopped halfway, since the FFmpeg free functions used
    // here accept null. With custom I/O, avformat_close_input leaves avio_ alone, so it is freed
    // afterwards by hand.
    ~FfmpegDecoder() override {
        swr_free(&swr_);
        av_channel_layout_uninit(&in_layout_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&codec_);
        avformat_close_input(&fmt_);
        // FFmpeg may have replaced the buffer given to it in open(), so the current one is freed
        // through avio_.
        if (avio_) {
            av_freep(&avio_->buffer);
            avio_context_free(&avio_);
        }
    }

    // Nothing on success, else the reason the file cannot be decoded here.
    Result<void> open(FileHandle file) {
        // Failures are reported through our own texts; FFmpeg's console
        // messages would only repeat them.
        static std::once_flag quiet;
        // The log level is global to the process, so setting it once serves all decoders.
        std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
        file_ = std::move(file);
        fd_ = file_.get();
        auto* buffer = static_cast<uint8_t*>(av_malloc(kDecoderReadBuffer));
        if (!buffer) return Error{av_error_text(AVERROR(ENOMEM))};
        avio_ = avio_alloc_context(buffer, kDecoderReadBuffer, 0, &fd_, read_packet, nullptr, seek_file);
        if (!avio_) {
            // avio_ does not own the buffer yet, so the destructor would not free it.
            av_free(buffer);
            return Error{av_error_text(AVERROR(ENOMEM))};
        }
        fmt_ = avformat_alloc_context();
        if (!fmt_) return Error{av_error_text(AVERROR(ENOMEM))};
        fmt_->pb = avio_;
        fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
        fmt_->io_open = refuse_io_open;
        fmt_->format_whitelist = av_strdup(kFormatWhitelist);
        const AVInputFormat* probed = nullptr;
        // Probing hands the bytes it consumed back to avio_, so avformat_open_input below still
        // starts at the beginning.
        int ret = av_probe_input_buffer2(avio_, &probed, "", nullptr, 0, 0);
        if (ret < 0) return Error{av_error_text(ret)};
        // A demuxer's name can itself be a list: "mov,mp4,m4a,3gp,3g2,mj2" passes because one
        // entry, "mov", is in the whitelist. Checking here gives an error that names the format.
        if (av_match_list(probed->name, kFormatWhitelist, ',') <= 0)
            return Error{std::string("unsupported container format (") + probed->name + ")"};
        ret = avformat_open_input(&fmt_, nullptr, probed, nullptr);
        if (ret < 0) return Error{av_error_text(ret)};  // fmt_ is freed on failure
        ret = avformat_find_stream_info(fmt_, nullptr);
        if (ret < 0) return Error{av_error_text(ret)};
        const AVCodec* decoder = nullptr;
        ret = av_find_best_stream(fmt_, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
        if (ret < 0)
            return Error{ret == AVERROR_DECODER_NOT_FOUND ? "no decoder for the audio stream"
                                                          : "no audio stream"};
        // On success ret is the index of the chosen stream.
        stream_ = fmt_->streams[ret];
        // Tells the demuxer to drop other streams, such as an attached picture; decode_more()
        // still checks the index of the packets it gets.
        for (unsigned i = 0; i < fmt_->nb_streams; ++i)
            if (fmt_->streams[i] != stream_) fmt_->streams[i]->discard = AVDISCARD_ALL;
        codec_ = avcodec_alloc_context3(decoder);
        if (!codec_) return Error{av_error_text(AVERROR(ENOMEM))};
        ret = avcodec_parameters_to_context(codec_, stream_->codecpar);
        if (ret < 0) return Error{av_error_text(ret)};
        // Gives the codec the unit of the packet timestamps; convert_frame() reads the frame times
        // in the same unit.
        codec_->pkt_timebase = stream_->time_base;
        ret = avcodec_open2(codec_, decoder, nullptr);
        if (ret < 0) return Error{av_error_text(ret)};
        // The WAV demuxer places a seek by byte rate, which misses the mark for
        // block-coded sound such as ADPCM; those seek by decoding from the start.
        seek_by_decoding_ = std::strcmp(fmt_->iformat->name, "wav") == 0 &&
                            !(stream_->codecpar->codec_id >= AV_CODEC_ID_FIRST_AUDIO &&
                              stream_->codecpar->codec_id < AV_CODEC_ID_ADPCM_IMA_QT);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_) return Error{av_error_text(AVERROR(ENOMEM))};
        return {};
    }

    // Freeing the resampler makes the next frame build one for the new format. Samples already in
    // buf_ keep the old rate and channel count, so call this before reading.
    void set_output_format(OutputFormat format) override {
        out_ = format;
        swr_free(&swr_);
    }

    // Counts in frames, one sample per channel, and returns fewer than asked only when the stream
    // has ended.
    std::size_t read(float* out, std::size_t frames) override {
        const std::size_t ch = static_cast<std::size_t>(out_.channels);
        std::size_t done = 0;
        while (done < frames) {
            // buf_ counts single floats: with 2 channels, 2048 floats and buf_pos_ at 48, 1000
            // frames are left.
            std::size_t avail = (buf_.size() - buf_pos_) / ch;
            if (avail == 0) {
                buf_.clear();
                buf_pos_ = 0;
                // ended_ keeps later calls from going back to the codec; only seek() clears it.
                if (ended_ || !decode_more()) {
                    ended_ = true;
                    break;
                }
                continue;
            }
            std::size_t n = std::min(avail, frames - done);
            std::memcpy(out + done * ch, buf_.data() + buf_pos_, n * ch * sizeof(float));
            buf_pos_ += n * ch;
            done += n;
        }
        return done;
    }

    Result<void> seek(double secs) override {
        if (!std::isfinite(secs) || secs < 0) secs = 0;
        if (auto d = total_duration(); d && secs > *d) secs = *d;
        // Bounds the tick count below: 1e9 seconds at a time base of 1/44100 is about 4.4e13, well
        // within int64_t.
        secs = std::min(secs, kMaxSeekSecs);
        // Seconds become stream ticks: 2.5 s at a time base of 1/1000 is 2500. When seeking by
        // decoding, the target is the start of the stream.
        int64_t ts = seek_by_decoding_ ? 0 : static_cast<int64_t>(secs / av_q2d(stream_->time_base));
        // A stream's first timestamp need not be 0. It is added here and subtracted again in
        // convert_frame(), so callers count from the start of the sound.
        if (stream_->start_time != AV_NOPTS_VALUE) ts += stream_->start_time;
        // BACKWARD lands at or before the target; the discard values set below remove the surplus.
        // On failure the buffered sound and the flags stay unchanged.
        int ret = av_seek_frame(fmt_, stream_->index, ts, AVSEEK_FLAG_BACKWARD);
        if (ret < 0) return Error{av_error_text(ret)};
        // Codec, resampler and buffer may all hold sound from the old position. Flushing also lets
        // a codec that was drained at the end accept packets again.
        avcodec_flush_buffers(codec_);
        swr_free(&swr_);
        buf_.clear();
        buf_pos_ = 0;
        ended_ = false;
        draining_ = false;
        if (seek_by_decoding_) {
            discard_until_ = 0;
            // Counted at the output rate because the dropping happens after resampling: 2.5 s at
            // 48000 Hz is 120000 frames.
            discard_frames_ = static_cast<std::size_t>(std::llround(secs * out_.sample_rate));
        } else {
            discard_until_ = secs;
            discard_frames_ = 0;
        }
        return {};
    }

    [[nodiscard]] std::optional<double> total_duration() const override {
        // The chosen stream's own length is preferred; the container's, in units of AV_TIME_BASE,
        // is the fallback.
        if (stream_->duration != AV_NOPTS_VALUE && stream_->duration > 0)
            return static_cast<double>(stream_->duration) * av_q2d(stream_->time_base);
        if (fmt_->duration != AV_NOPTS_VALUE && fmt_->duration > 0)
            return static_cast<double>(fmt_->duration) / AV_TIME_BASE;
        return std::nullopt;
    }

private:
    // Decodes until some samples are buffered; false at the end of the stream.
    bool decode_more() {
        // Counted per call: the 65th refused packet gives up, and read() then marks the stream as
        // ended.
        int bad_packets = 0;
        for (;;) {
            // Frames are taken out before another packet goes in, because one packet may yield
            // several and the codec may refuse input while output is waiting.
            int ret = avcodec_receive_frame(codec_, frame_);
            if (ret == 0) {
                bool got = convert_frame();
                av_frame_unref(frame_);
                if (got) return true;
                // Nothing was kept, for example because the whole frame lies before a seek target,
                // so go on to the next one.
                continue;
            }
            if (ret == AVERROR_EOF) return flush_resampler();
            if (ret != AVERROR(EAGAIN)) return false;
            if (draining_) return flush_resampler();
            ret = av_read_frame(fmt_, packet_);
            // A read error is handled like the end of the file: the null packet makes the codec
            // release the frames it still holds, and the last of them are played.
            if (ret < 0) {
                draining_ = true;
                avcodec_send_packet(codec_, nullptr);
                continue;
            }
            if (packet_->stream_index != stream_->index) {
                av_packet_unref(packet_);
                continue;
            }
            ret = avcodec_send_packet(codec_, packet_);
            av_packet_unref(packet_);
            // A damaged packet is skipped; a stream of nothing but damage ends.
            if (ret < 0 && ret != AVERROR(EAGAIN) && ++bad_packets > 64) return false;
        }
    }

    // The input side is taken from each frame rather than from the file header, so a change of
    // rate, sample format or layout in mid-stream builds a new resampler.
    bool ensure_resampler() {
        if (swr_ && in_rate_ == frame_->sample_rate && in_fmt_ == frame_->format &&
            av_channel_layout_compare(&in_layout_, &frame_->ch_layout) == 0)
            return true;
        swr_free(&swr_);
        av_channel_layout_uninit(&in_layout_);
        if (av_channel_layout_copy(&in_layout_, &frame_->ch_layout) < 0) return false;
        // Some frames give only a channel count. The default layout for that count, stereo for 2,
        // supplies the speaker positions.
        if (in_layout_.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&in_layout_, in_layout_.nb_channels);
        in_rate_ = frame_->sample_rate;
        in_fmt_ = frame_->format;
        AVChannelLayout out_layout;
        av_channel_layout_default(&out_layout, out_.channels);
        int ret = swr_alloc_set_opts2(&swr_, &out_layout, AV_SAMPLE_FMT_FLT, out_.sample_rate, &in_layout_,
                                      static_cast<AVSampleFormat>(in_fmt_), in_rate_, 0, nullptr);
        av_channel_layout_uninit(&out_layout);
        if (ret < 0 || swr_init(swr_) < 0) {
            // Freed on failure so that a non-null swr_ is always an initialised one.
            swr_free(&swr_);
            return false;
        }
        return true;
    }

    bool convert_frame() {
        if (frame_->nb_samples <= 0 || frame_->sample_rate <= 0 || !ensure_resampler()) return false;
        // A negative start means the frame's time is unknown.
        double start = -1;
        int64_t pts = frame_->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE) {
            if (stream_->start_time != AV_NOPTS_VALUE) pts -= stream_->start_time;
            start = static_cast<double>(pts) * av_q2d(stream_->time_base);
        }
        // An upper bound that includes samples the resampler held back earlier. buf_ grows by this
        // much and is cut to the real count after the conversion.
        int max_out = swr_get_out_samples(swr_, frame_->nb_samples);
        if (max_out <= 0) return false;
        const std::size_t ch = static_cast<std::size_t>(out_.channels);
        std::size_t old = buf_.size();
        buf_.resize(old + static_cast<std::size_t>(max_out) * ch);
        uint8_t* dst = reinterpret_cast<uint8_t*>(buf_.data() + old);
        int n = swr_convert(swr_, &dst, max_out, const_cast<const uint8_t**>(frame_->extended_data),
                            frame_->nb_samples);
        if (n < 0) n = 0;
        buf_.resize(old + static_cast<std::size_t>(n) * ch);
        // The count carries over between frames: with 3000 to drop and 1024 per frame, two frames
        // vanish whole and the third loses 952.
        if (discard_frames_ > 0) {
            std::size_t drop = std::min<std::size_t>(discard_frames_, static_cast<std::size_t>(n));
            buf_.erase(buf_.begin() + static_cast<std::ptrdiff_t>(old),
                       buf_.begin() + static_cast<std::ptrdiff_t>(old + drop * ch));
            discard_frames_ -= drop;
        } else if (discard_until_ > 0 && start >= 0) {
            // After a seek, drop the samples before the requested position.
            double skip = (discard_until_ - start) * out_.sample_rate;
            // For a target of 10 s, a frame starting at 9.984375 s and 48000 Hz, skip is 750, so
            // 274 of 1024 frames remain. A frame starting after the target loses nothing.
            std::size_t drop = skip <= 0 ? 0
                                         : std::min<std::size_t>(static_cast<std::size_t>(skip),
                                                                 static_cast<std::size_t>(n));
            buf_.erase(buf_.begin() + static_cast<std::ptrdiff_t>(old),
                       buf_.begin() + static_cast<std::ptrdiff_t>(old + drop * ch));
            // A frame dropped whole leaves the target set for the next one; the first sample kept
            // ends the dropping.
            if (drop < static_cast<std::size_t>(n)) discard_until_ = 0;
        } else {
            // Without a frame time the target cannot be measured, so sound starts where the
            // demuxer landed.
            discard_until_ = 0;
        }
        return buf_.size() > buf_pos_;
    }

    bool flush_resampler() {
        // The resampler is freed after its tail is taken, so a second flush stops here and the
        // stream ends.
        if (!swr_) return false;
        const std::size_t ch = static_cast<std::size_t>(out_.channels);
        int max_out = swr_get_out_samples(swr_, 0);
        if (max_out <= 0) return false;
        std::size_t old = buf_.size();
        buf_.resize(old + static_cast<std::size_t>(max_out) * ch);
        uint8_t* dst = reinterpret_cast<uint8_t*>(buf_.data() + old);
        // Null input makes the resampler give out the samples it was holding back.
        int n = swr_convert(swr_, &dst, max_out, nullptr, 0);
        swr_free(&swr_);
        buf_.resize(old + static_cast<std::size_t>(std::max(n, 0)) * ch);
        return buf_.size() > buf_pos_;
    }

    FileHandle file_;
    // The number held by file_, kept as a plain int because the I/O callbacks receive its address.
    int fd_ = -1;
    AVIOContext* avio_ = nullptr;
    AVFormatContext* fmt_ = nullptr;
    AVStream* stream_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwrContext* swr_ = nullptr;
    // This layout, in_rate_ and in_fmt_ record the input swr_ was built for.
    AVChannelLayout in_layout_{};
    int in_rate_ = 0;
    int in_fmt_ = -1;
    OutputFormat out_;
    // Interleaved output samples; those before buf_pos_ have already been handed out.
    std::vector<float> buf_;
    std::size_t buf_pos_ = 0;
    // Set once the codec has been sent the null packet, after which no more packets are read until
    // a seek.
    bool draining_ = false;
    bool ended_ = false;
    double discard_until_ = 0;        // after a seek: drop sound before this time
    std::size_t discard_frames_ = 0;  // after a seek by decoding: drop this many frames
    // True for WAV files whose codec id is outside the PCM range, which ends just before the first
    // ADPCM id.
    bool seek_by_decoding_ = false;
};

}  // namespace

Result<std::unique_ptr<Source>> make_ffmpeg_decoder(FileHandle file) {
    auto dec = std::make_unique<FfmpegDecoder>();
    // On failure dec is destroyed here, which frees whatever open() had created so far.
    if (auto opened = dec->open(std::move(file)); !opened) return Error{opened.error()};
    return std::unique_ptr<Source>(std::move(dec));
}

}  // namespace larkhome::audio
