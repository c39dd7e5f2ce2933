#include "larkhome/common/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace larkhome::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Encoding: the two characters of every 12-bit value (8 KiB), so three bytes cost two lookups.
struct PairTable {
    char pair[4096][2];
};
constexpr PairTable make_pairs() {
    PairTable t{};
    for (int v = 0; v < 4096; ++v) {
        t.pair[v][0] = kAlphabet[v >> 6];
        t.pair[v][1] = kAlphabet[v & 63];
    }
    return t;
}
constexpr PairTable kPairs = make_pairs();

// Decoding: one table per position in a group of four characters. Each entry holds that
// character's bits already in place within the group's three output bytes, laid out in memory
// order, so a group costs four lookups and three ORs and is stored with one 4-byte write. A
// character outside the alphabet sets the fourth byte, which valid characters never touch.
using Word = std::uint32_t;
constexpr Word in_memory_order(unsigned b0, unsigned b1, unsigned b2, unsigned b3) {
    if constexpr (kLittleEndian) return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
    return (b0 << 24) | (b1 << 16) | (b2 << 8) | b3;
}
constexpr Word kBadBits = in_memory_order(0, 0, 0, 0xFF);

struct DecodeTables {
    Word at[4][256];
};
constexpr DecodeTables make_decode_tables() {
    DecodeTables t{};
    for (auto& row : t.at)
        for (auto& w : row) w = in_memory_order(0xFF, 0xFF, 0xFF, 0xFF);
    for (unsigned i = 0; i < 64; ++i) {
        const auto c = static_cast<unsigned char>(kAlphabet[i]);
        t.at[0][c] = in_memory_order(i << 2, 0, 0, 0);
        t.at[1][c] = in_memory_order(i >> 4, (i & 15) << 4, 0, 0);
        t.at[2][c] = in_memory_order(0, i >> 2, (i & 3) << 6, 0);
        t.at[3][c] = in_memory_order(0, 0, i, 0);
    }
    return t;
}
constexpr DecodeTables kDecode = make_decode_tables();

constexpr std::array<std::int8_t, 256> make_reverse() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kReverse = make_reverse();

// Grows `s` to `n` characters and lets `fill(data)` write all of them; without C++23's
// resize_and_overwrite the new room is zeroed first (in place: no temporary string).
template <class Fill>
void grow_and_fill(std::string& s, std::size_t n, Fill fill) {
#if defined(__cpp_lib_string_resize_and_overwrite)
    s.resize_and_overwrite(n, [&](char* data, std::size_t size) {
        fill(data);
        return size;
    });
#else
    s.resize(n);
    fill(s.data());
#endif
}

// Six input bytes, read with one 8-byte load (the caller guarantees 8 readable bytes), as
// eight characters.
inline void encode_six(const unsigned char* in, char* out) {
    std::uint64_t x;
    std::memcpy(&x, in, 8);
    if constexpr (kLittleEndian) x = __builtin_bswap64(x);
    std::memcpy(out, kPairs.pair[(x >> 52) & 0xFFF], 2);
    std::memcpy(out + 2, kPairs.pair[(x >> 40) & 0xFFF], 2);
    std::memcpy(out + 4, kPairs.pair[(x >> 28) & 0xFFF], 2);
    std::memcpy(out + 6, kPairs.pair[(x >> 16) & 0xFFF], 2);
}

inline Word decode_group(const unsigned char* s) {
    return kDecode.at[0][s[0]] | kDecode.at[1][s[1]] | kDecode.at[2][s[2]] | kDecode.at[3][s[3]];
}

#if defined(__x86_64__) && defined(__GNUC__)
#define LARKHOME_BASE64_AVX2 1

// 24 input bytes per step as 32 characters, with AVX2 (chosen at run time). Each step loads 32
// bytes starting 4 before its input, so that each 128-bit lane holds its own 12 bytes at the
// same place: the caller starts at `i` >= 4 and the step needs i + 28 <= n. Returns the first
// byte not encoded; `*out` is advanced past the characters written.
__attribute__((target("avx2"))) std::size_t encode_avx2(const unsigned char* in, std::size_t n, std::size_t i,
                                                        char** out) {
    // Spreads each group of three bytes over four 32-bit words' worth of 6-bit fields.
    const __m256i shuffle = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14, 15, 13, 14,
                                            11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5);
    const __m256i mask_ac = _mm256_set1_epi32(0x0FC0FC00);
    const __m256i shift_ac = _mm256_set1_epi32(0x04000040);
    const __m256i mask_bd = _mm256_set1_epi32(0x003F03F0);
    const __m256i shift_bd = _mm256_set1_epi32(0x01000010);
    // Offsets from a 6-bit value to its character, by range: A-Z, a-z, 0-9, "+", "/".
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,
                                             65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    const __m256i c51 = _mm256_set1_epi8(51);
    const __m256i c25 = _mm256_set1_epi8(25);
    char* o = *out;
    for (; i + 28 <= n; i += 24, o += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 4));
        v = _mm256_shuffle_epi8(v, shuffle);
        const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, mask_ac), shift_ac);
        const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, mask_bd), shift_bd);
        v = _mm256_or_si256(ac, bd);  // one 6-bit value per byte
        // Range index: the value less 51 (at least 0), plus one for values above 25.
        __m256i index = _mm256_subs_epu8(v, c51);
        index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(v, c25));
        v = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, index));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
    }
    *out = o;
    return i;
}

// Eight groups (32 characters, 24 bytes) per step, with AVX2: each character is sorted by its
// nibbles into the alphabet's ranges (a character outside every range marks the text bad),
// moved to its 6-bit value, and the values packed to bytes. Decodes groups [g, whole) while
// at least ten remain, so the 32-byte store stays inside `dst`'s room; returns the first group
// not decoded and sets `*bad` when any character was outside the alphabet.
__attribute__((target("avx2"))) std::size_t decode_avx2(const unsigned char* in, std::size_t whole,
                                                        unsigned char* dst, bool* bad) {
    const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                            0x1A, 0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11,
                                            0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08,
                                            0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16,
                                              19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask_2f = _mm256_set1_epi8(0x2f);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                          5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
    __m256i outside = _mm256_setzero_si256();
    std::size_t g = 0;
    for (; g + 10 <= whole; g += 8) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * g));
        const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), mask_2f);
        const __m256i lo_nibbles = _mm256_and_si256(v, mask_2f);
        outside = _mm256_or_si256(outside, _mm256_and_si256(_mm256_shuffle_epi8(lut_lo, lo_nibbles),
                                                            _mm256_shuffle_epi8(lut_hi, hi_nibbles)));
        const __m256i is_slash = _mm256_cmpeq_epi8(v, mask_2f);
        v = _mm256_add_epi8(v, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles)));
        v = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));  // two values to 12 bits
        v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00011000));     // four values to 24 bits
        v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack), lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 3 * g), v);
    }
    *bad = !_mm256_testz_si256(outside, outside);
    return g;
}

// g++ 12 reads the undefined first operand its own AVX-512 intrinsics pass to the masked
// builtins as "may be used uninitialized"; every lane of that operand is overwritten (the mask is
// all ones), so the warning says nothing about this code.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// 64 characters (16 groups, 48 bytes) per step with AVX-512 VBMI: one two-table byte permute
// turns every character into its 6-bit value (0x80 for a character outside the alphabet, and
// any byte above 127 keeps its own top bit), and one byte permute packs the values. The store is
// masked to the 48 bytes decoded, so no step writes past its groups. Decodes groups [0, whole)
// while at least 16 remain; returns the first group not decoded and sets `*bad` when any
// character was outside the alphabet.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t decode_vbmi(const unsigned char* in,
                                                                               std::size_t whole,
                                                                               unsigned char* dst,
                                                                               bool* bad) {
    static constexpr auto kValues = [] {
        std::array<std::int8_t, 128> t{};
        for (auto& v : t) v = static_cast<std::int8_t>(0x80);
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
        return t;
    }();
    static constexpr auto kPack = [] {
        std::array<std::uint8_t, 64> t{};
        for (int k = 0; k < 48; ++k) t[k] = static_cast<std::uint8_t>(4 * (k / 3) + 2 - k % 3);
        return t;
    }();
    const __m512i values_lo = _mm512_loadu_si512(kValues.data());
    const __m512i values_hi = _mm512_loadu_si512(kValues.data() + 64);
    const __m512i pack = _mm512_loadu_si512(kPack.data());
    const __m512i pairs = _mm512_set1_epi32(0x01400140);
    const __m512i quads = _mm512_set1_epi32(0x00011000);
    __m512i outside = _mm512_setzero_si512();
    std::size_t g = 0;
    for (; g + 16 <= whole; g += 16) {
        const __m512i chars = _mm512_loadu_si512(in + 4 * g);
        const __m512i v = _mm512_permutex2var_epi8(values_lo, chars, values_hi);
        outside = _mm512_or_si512(outside, _mm512_or_si512(v, chars));
        const __m512i packed = _mm512_madd_epi16(_mm512_maddubs_epi16(v, pairs), quads);  // 24 bits a group
        _mm512_mask_storeu_epi8(dst + 3 * g, 0x0000FFFFFFFFFFFFull, _mm512_permutexvar_epi8(pack, packed));
    }
    *bad = _mm512_movepi8_mask(outside) != 0;
    return g;
}

// 48 bytes per step as 64 characters with AVX-512 VBMI: each group of three bytes is spread over
// a 32-bit word, the four 6-bit fields picked out by one multishift and turned into characters
// by one permute over the alphabet. Loads are masked to the 48 bytes, so nothing past the input
// is read. Encodes from byte 0 while 48 bytes remain; returns the first byte not encoded and
// advances `*out` past the characters written.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t encode_vbmi(const unsigned char* in,
                                                                               std::size_t n, char** out) {
    static constexpr auto kSpread = [] {
        std::array<std::uint8_t, 64> t{};
        for (int j = 0; j < 16; ++j) {
            t[4 * j] = static_cast<std::uint8_t>(3 * j + 1);
            t[4 * j + 1] = static_cast<std::uint8_t>(3 * j);
            t[4 * j + 2] = static_cast<std::uint8_t>(3 * j + 2);
            t[4 * j + 3] = static_cast<std::uint8_t>(3 * j + 1);
        }
        return t;
    }();
    const __m512i spread = _mm512_loadu_si512(kSpread.data());
    const __m512i alphabet = _mm512_loadu_si512(kAlphabet);
    // Bit offsets of the four fields in each word, first character first: 10, 4, 22, 16.
    const __m512i fields = _mm512_set1_epi64(0x3036242a1016040aLL);
    char* o = *out;
    std::size_t i = 0;
    for (; i + 48 <= n; i += 48, o += 64) {
        const __m512i bytes = _mm512_maskz_loadu_epi8(0x0000FFFFFFFFFFFFull, in + i);
        const __m512i words = _mm512_permutexvar_epi8(spread, bytes);
        const __m512i indices = _mm512_multishift_epi64_epi8(fields, words);
        _mm512_storeu_si512(o, _mm512_permutexvar_epi8(indices, alphabet));
    }
    *out = o;
    return i;
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool has_vbmi() {
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi");
    return yes;
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

// Decodes `n` characters (a non-zero multiple of four) to `dst`, which has room for n / 4 * 3
// bytes; returns the bytes written, or -1 for text that is not canonical.
std::ptrdiff_t decode_raw(const unsigned char* in, std::size_t n, unsigned char* dst) {
    const std::size_t whole = n / 4 - 1;  // groups before the last one: no padding allowed
    Word bad = 0;
    std::size_t g = 0;
#ifdef LARKHOME_BASE64_AVX2
    if (whole >= 16 && has_vbmi()) {
        bool outside = false;
        g = decode_vbmi(in, whole, dst, &outside);
        if (outside) return -1;
    }
    if (whole - g >= 10 && has_avx2()) {
        bool outside = false;
        g += decode_avx2(in + 4 * g, whole - g, dst + 3 * g, &outside);
        if (outside) return -1;
    }
#endif
    // Each 4-byte store writes one byte past its group; the next group (at worst the last,
    // which always yields a byte) overwrites it.
    for (; g + 2 <= whole; g += 2) {
        const Word a = decode_group(in + 4 * g), b = decode_group(in + 4 * g + 4);
        bad |= a | b;
        std::memcpy(dst + 3 * g, &a, 4);
        std::memcpy(dst + 3 * g + 3, &b, 4);
    }
    for (; g < whole; ++g) {
        const Word a = decode_group(in + 4 * g);
        bad |= a;
        std::memcpy(dst + 3 * g, &a, 4);
    }
    if (bad & kBadBits) return -1;
    std::size_t o = 3 * whole;
    // The last group: "xxxx", "xxx=" or "xx==" with no bits left over.
    const unsigned char* last = in + n - 4;
    const std::int8_t a = kReverse[last[0]], b = kReverse[last[1]];
    if ((a | b) < 0) return -1;
    if (last[2] == '=') {
        if (last[3] != '=' || (b & 0x0F) != 0) return -1;
        dst[o++] = static_cast<unsigned char>((a << 2) | (b >> 4));
        return static_cast<std::ptrdiff_t>(o);
    }
    const std::int8_t c = kReverse[last[2]];
    if (c < 0) return -1;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
    if (last[3] == '=') {
        if ((c & 0x03) != 0) return -1;
        dst[o++] = static_cast<unsigned char>(v >> 16);
        dst[o++] = static_cast<unsigned char>(v >> 8);
        return static_cast<std::ptrdiff_t>(o);
    }
    const std::int8_t d = kReverse[last[3]];
    if (d < 0) return -1;
    const std::uint32_t full = v | std::uint32_t(d);
    dst[o++] = static_cast<unsigned char>(full >> 16);
    dst[o++] = static_cast<unsigned char>(full >> 8);
    dst[o++] = static_cast<unsigned char>(full);
    return static_cast<std::ptrdiff_t>(o);
}

}  // namespace

char* encode_to(std::string_view bytes, char* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
#ifdef LARKHOME_BASE64_AVX2
    if (n >= 48 && has_vbmi()) {
        i = encode_vbmi(in, n, &out);
    } else if (n >= 6 + 28 && has_avx2()) {
        // The AVX2 steps load 4 bytes before their input: the first 6 bytes go the plain way.
        encode_six(in, out);  // reads 8 bytes: n is larger
        out += 8;
        i = encode_avx2(in, n, 6, &out);
    }
#endif
    for (; i + 14 <= n; i += 12, out += 16) {
        encode_six(in + i, out);
        encode_six(in + i + 6, out + 8);
    }
    for (; i + 3 <= n; i += 3, out += 4) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        std::memcpy(out, kPairs.pair[v >> 12], 2);
        std::memcpy(out + 2, kPairs.pair[v & 0xFFF], 2);
    }
    if (n - i == 1) {
        const std::uint32_t v = std::uint32_t{in[i]} << 16;
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (n - i == 2) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = '=';
    }
    return out;
}

void encode_append(std::string_view bytes, std::string& out) {
    const std::size_t old = out.size();
    grow_and_fill(out, old + encoded_size(bytes.size()), [&](char* data) { encode_to(bytes, data + old); });
}

std::string encode(std::string_view bytes) {
    std::string out;
    encode_append(bytes, out);
    return out;
}

bool decode_to(std::string_view text, std::string& out) {
    // `out` keeps its length until the new one is known: a buffer that held a chunk of the
    // same size before is written over as it is, with no zero-filling first.
    if (text.size() % 4 != 0 || text.empty()) {
        out.clear();
        return text.empty();
    }
    std::ptrdiff_t written = -1;
    grow_and_fill(out, text.size() / 4 * 3, [&](char* data) {
        written = decode_raw(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                             reinterpret_cast<unsigned char*>(data));
    });
    if (written < 0) {
        out.clear();
        return false;
    }
    out.resize(static_cast<std::size_t>(written));
    return true;
}

std::optional<std::string> decode(std::string_view text) {
    std::string out;
    if (!decode_to(text, out)) return std::nullopt;
    return out;
}

}  // namespace larkhome::base64
