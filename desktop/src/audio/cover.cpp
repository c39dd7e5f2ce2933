/*
 * Gets a track's duration and cover picture. TagLib opens the audio file once: the length is taken
 * from it, then the same open file is searched tag by tag for a picture whose format is declared
 * or recognisable. The picture's bytes are copied into a shared image, so the result outlives the
 * reader. Side files next to the track are tried only when no embedded picture was kept. An
 * unreadable file or picture gives an empty value and the search moves on; no picture is decoded
 * here.
 */
#include "audio/cover.h"

#include "larkhome/common/text.h"

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>

namespace larkhome::audio {

std::optional<CoverFormat> sniff_image_format(std::span<const std::uint8_t> b) {
    auto starts = [&](std::size_t off, std::string_view sig) {
        // The length test comes first, so memcmp never reads past the end of a short or empty
        // span.
        return b.size() >= off + sig.size() && std::memcmp(b.data() + off, sig.data(), sig.size()) == 0;
    };
    if (starts(0, "\xFF\xD8\xFF")) return CoverFormat::Jpeg;
    if (starts(0, "\x89PNG\r\n\x1A\n")) return CoverFormat::Png;
    // Other file types, WAV among them, also begin with RIFF, so bytes 8 to 11 must say WEBP.
    // Bytes 4 to 7 hold a size that varies and are not compared.
    if (b.size() >= 12 && starts(0, "RIFF") && starts(8, "WEBP")) return CoverFormat::Webp;
    if (starts(0, "GIF8")) return CoverFormat::Gif;
    return std::nullopt;
}

namespace {

// One embedded picture as the tag declares it.
struct TagPicture {
    // Empty when the tag names no type we map; pick_embedded then decides from the bytes.
    std::optional<CoverFormat> declared;
    TagLib::ByteVector data;
};

// Bare names such as "png" or "jpg" are accepted beside full mime types.
std::optional<CoverFormat> format_from_mime(const TagLib::String& mime) {
    const std::string m = text::ascii_lower(mime.to8Bit());
    if (m == "image/png" || m == "png") return CoverFormat::Png;
    if (m == "image/jpeg" || m == "image/jpg" || m == "jpg" || m == "jpeg") return CoverFormat::Jpeg;
    if (m == "image/bmp" || m == "image/x-ms-bmp" || m == "bmp") return CoverFormat::Bmp;
    if (m == "image/gif" || m == "gif") return CoverFormat::Gif;
    return std::nullopt;  // TIFF, WEBP declared by mime, or unknown: decided by the bytes
}

std::optional<TagPicture> first_apic(TagLib::ID3v2::Tag* tag) {
    if (!tag) return std::nullopt;
    const auto& frames = tag->frameListMap()["APIC"];
    if (frames.isEmpty()) return std::nullopt;
    // The list holds base-class frame pointers. A frame kept under this id as another class gives
    // null here and counts as no picture.
    auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frames.front());
    if (!pic) return std::nullopt;
    return TagPicture{format_from_mime(pic->mimeType()), pic->picture()};
}

std::optional<TagPicture> first_flac_picture(const TagLib::List<TagLib::FLAC::Picture*>& list) {
    if (list.isEmpty() || !list.front()) return std::nullopt;
    return TagPicture{format_from_mime(list.front()->mimeType()), list.front()->data()};
}

std::optional<TagPicture> first_mp4_cover(TagLib::MP4::Tag* tag) {
    if (!tag || !tag->contains("covr")) return std::nullopt;
    auto covers = tag->item("covr").toCoverArtList();
    if (covers.isEmpty()) return std::nullopt;
    const auto& c = covers.front();
    std::optional<CoverFormat> f;
    switch (c.format()) {
        case TagLib::MP4::CoverArt::JPEG: f = CoverFormat::Jpeg; break;
        case TagLib::MP4::CoverArt::PNG: f = CoverFormat::Png; break;
        case TagLib::MP4::CoverArt::BMP: f = CoverFormat::Bmp; break;
        case TagLib::MP4::CoverArt::GIF: f = CoverFormat::Gif; break;
        // Another declared type leaves f empty, which hands the choice to the signature check.
        default: break;
    }
    return TagPicture{f, c.data()};
}

// The first picture of each tag of the file, in the reader's tag order.
std::vector<std::optional<TagPicture>> tag_pictures(TagLib::File* file) {
    // An empty entry stands for a tag without a usable picture. pick_embedded skips it, so a later
    // tag still gets its turn.
    std::vector<std::optional<TagPicture>> out;
    if (auto* f = dynamic_cast<TagLib::MPEG::File*>(file)) {
        if (f->hasID3v2Tag()) out.push_back(first_apic(f->ID3v2Tag()));
    } else if (auto* f = dynamic_cast<TagLib::FLAC::File*>(file)) {
        // FLAC can carry pictures in three places; the file's own picture blocks win over the Xiph
        // comment, and that over an ID3v2 tag.
        out.push_back(first_flac_picture(f->pictureList()));
        if (f->hasXiphComment()) out.push_back(first_flac_picture(f->xiphComment()->pictureList()));
        if (f->hasID3v2Tag()) out.push_back(first_apic(f->ID3v2Tag()));
    } else if (auto* f = dynamic_cast<TagLib::MP4::File*>(file)) {
        if (f->hasMP4Tag()) out.push_back(first_mp4_cover(f->tag()));
    } else if (auto* f = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
        if (f->hasID3v2Tag()) out.push_back(first_apic(f->ID3v2Tag()));
    } else if (auto* f = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
        if (f->hasID3v2Tag()) out.push_back(first_apic(f->tag()));
    } else if (auto* f = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
        if (f->tag()) out.push_back(first_flac_picture(f->tag()->pictureList()));
    } else if (auto* f = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
        if (f->tag()) out.push_back(first_flac_picture(f->tag()->pictureList()));
    }
    return out;
}

// A declared format is taken as it stands; the bytes are examined only when there is none. A
// picture that stays unidentified does not end the search.
CoverRef pick_embedded(TagLib::File* file) {
    for (auto& pic : tag_pictures(file)) {
        if (!pic) continue;
        std::vector<std::uint8_t> bytes(pic->data.begin(), pic->data.end());
        std::optional<CoverFormat> f = pic->declared;
        if (!f) {
            // The shortest signature, JPEG's, is three bytes long.
            if (bytes.size() < 3) continue;
            f = sniff_image_format(bytes);
            if (!f) continue;
        }
        return std::make_shared<const CoverImage>(CoverImage{std::move(bytes), *f});
    }
    return nullptr;
}

// Both limits are inclusive: 128 bytes is refused and 129 accepted, and 8388607 bytes is the
// largest file taken.
constexpr std::uintmax_t kMinSideCover = 129;
constexpr std::uintmax_t kMaxSideCover = 8 * 1024 * 1024 - 1;

CoverRef try_side_file(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::is_regular_file(st)) return nullptr;
    auto size = std::filesystem::file_size(p, ec);
    if (ec || size < kMinSideCover || size > kMaxSideCover) return nullptr;
    // If a FIFO has taken the file's place since the check, a blocking open would wait for a
    // writer; O_NONBLOCK lets the open return so fstat can refuse it.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat fst {};
    if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {  // replaced since the check above
        ::close(fd);
        return nullptr;
    }
    std::vector<std::uint8_t> bytes;
    // The earlier size only reserves memory. The loop reads to the real end of the file, so a
    // changed size does no harm below the limit.
    bytes.reserve(static_cast<std::size_t>(size));
    std::array<std::uint8_t, 65536> chunk;
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
        if (bytes.size() > kMaxSideCover) {  // grew while we read it
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok) return nullptr;
    auto f = sniff_image_format(bytes);
    // With no known signature the name decides: "cover.png" gives Png, the other candidates Jpeg.
    if (!f) f = p.extension() == ".png" ? CoverFormat::Png : CoverFormat::Jpeg;
    return std::make_shared<const CoverImage>(CoverImage{std::move(bytes), *f});
}

}  // namespace

TrackMetadata read_track_metadata(const std::filesystem::path& path) {
    TrackMetadata meta;
    try {
        TagLib::FileRef ref(path.c_str(), true, TagLib::AudioProperties::Average);
        if (ref.isNull()) return meta;
        if (auto* props = ref.audioProperties()) {
            // Whole milliseconds, so 215500 becomes 215.5. Zero or less leaves the duration empty
            // rather than 0.
            int ms = props->lengthInMilliseconds();
            if (ms > 0) meta.duration_secs = ms / 1000.0;
        }
        // The duration is already stored, so an exception while reading pictures still returns it.
        meta.embedded_cover = pick_embedded(ref.file());
    } catch (...) {
        // A metadata reader failure only means no duration and no picture.
    }
    return meta;
}

CoverRef find_side_cover(const std::filesystem::path& audio_path) {
    auto parent = audio_path.parent_path();
    auto stem = audio_path.stem();
    // A bare file name has an empty parent path and gets no side cover.
    if (parent.empty() || stem.empty()) return nullptr;
    // The order is the priority. The suffix is appended to the stem, not swapped in, because a
    // stem may contain dots: "a.b.mp3" looks for "a.b.jpg", not "a.jpg".
    const std::filesystem::path names[] = {std::filesystem::path(stem.native() + ".jpg"),
                                           std::filesystem::path(stem.native() + ".png"),
                                           "cover.jpg",
                                           "cover.png",
                                           "folder.jpg",
                                           "album.jpg"};
    for (const auto& n : names)
        if (auto c = try_side_file(parent / n)) return c;
    return nullptr;
}

CoverRef find_cover(const std::filesystem::path& audio_path, const TrackMetadata& meta) {
    if (meta.embedded_cover) return meta.embedded_cover;
    return find_side_cover(audio_path);
}

}  // namespace larkhome::audio
