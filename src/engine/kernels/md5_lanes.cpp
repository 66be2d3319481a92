// MD5 of several messages of one length at once, one message per vector
// lane. Building the index digests every source block, and a single MD5 is a
// serial chain of 64 dependent steps per 64 bytes; lanes run those chains
// side by side. Eight lanes with AVX2, four with SSE2 (which every x86-64
// has) or on other processors through the compiler's generic vectors. The
// digest is RFC 1321's, checked against OpenSSL's in the tests; the plain
// reference is block_digest, one message at a time.
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "block_digest.hpp"
#include "kernels/kernels.hpp"

namespace varnick {

namespace {

constexpr std::uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr unsigned kShifts[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21,
    6, 10, 15, 21, 6, 10, 15, 21,
};

std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Word w of every lane's chunk into words[w]: element by element.
template <typename Vector, int Lanes>
inline void load_words(Vector words[16], const std::uint8_t* const chunks[Lanes]) noexcept {
  for (int w = 0; w < 16; ++w) {
    for (int lane = 0; lane < Lanes; ++lane) words[w][lane] = load_le32(chunks[lane] + 4 * w);
  }
}

// One MD5 compression over a 64-byte chunk of each lane's message.
template <typename Vector, int Lanes, typename LoadWords>
inline void compress(Vector state[4], const std::uint8_t* const chunks[Lanes], LoadWords load) noexcept {
  Vector words[16] = {};
  load(words, chunks);
  Vector a = state[0], b = state[1], c = state[2], d = state[3];
  // Unrolled whole, so that each step's function, word and shift are fixed.
#pragma GCC unroll 64
  for (int step = 0; step < 64; ++step) {
    Vector f;
    int g;
    if (step < 16) {
      f = d ^ (b & (c ^ d));
      g = step;
    } else if (step < 32) {
      f = c ^ (d & (b ^ c));
      g = (5 * step + 1) & 15;
    } else if (step < 48) {
      f = b ^ c ^ d;
      g = (3 * step + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * step) & 15;
    }
    const Vector sum = a + f + kSines[step] + words[g];
    a = d;
    d = c;
    c = b;
    b = b + ((sum << kShifts[step]) | (sum >> (32 - kShifts[step])));
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// Digests `Lanes` messages of `length` bytes each.
template <typename Vector, int Lanes, typename LoadWords>
inline void digest_lanes(const std::uint8_t* const messages[Lanes], std::uint32_t length, std::uint8_t (*out)[16],
                         LoadWords load) noexcept {
  Vector state[4];
  for (int lane = 0; lane < Lanes; ++lane) {
    state[0][lane] = 0x67452301;
    state[1][lane] = 0xefcdab89;
    state[2][lane] = 0x98badcfe;
    state[3][lane] = 0x10325476;
  }
  const std::uint8_t* chunks[Lanes];
  const std::uint32_t whole = length / 64;
  for (std::uint32_t chunk = 0; chunk < whole; ++chunk) {
    for (int lane = 0; lane < Lanes; ++lane) chunks[lane] = messages[lane] + 64 * std::size_t{chunk};
    compress<Vector, Lanes>(state, chunks, load);
  }
  // The tail, the 0x80 marker and the length in bits: one or two chunks.
  const std::uint32_t rest = length % 64;
  const std::uint32_t tail_chunks = rest < 56 ? 1 : 2;
  alignas(64) std::uint8_t tails[Lanes][128];
  const std::uint64_t bits = std::uint64_t{length} * 8;
  for (int lane = 0; lane < Lanes; ++lane) {
    std::memset(tails[lane], 0, sizeof tails[lane]);
    std::memcpy(tails[lane], messages[lane] + 64 * std::size_t{whole}, rest);
    tails[lane][rest] = 0x80;
    for (int i = 0; i < 8; ++i) tails[lane][64 * tail_chunks - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  for (std::uint32_t chunk = 0; chunk < tail_chunks; ++chunk) {
    for (int lane = 0; lane < Lanes; ++lane) chunks[lane] = tails[lane] + 64 * chunk;
    compress<Vector, Lanes>(state, chunks, load);
  }
  for (int lane = 0; lane < Lanes; ++lane) {
    for (int word = 0; word < 4; ++word) {
      const std::uint32_t value = state[word][lane];
      for (int i = 0; i < 4; ++i) out[lane][4 * word + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }
}

typedef std::uint32_t Vector4 __attribute__((vector_size(16)));
typedef std::uint32_t Vector8 __attribute__((vector_size(32)));

}  // namespace

void digest_blocks_in_fours(const std::uint8_t* const* messages, std::uint32_t length, std::uint32_t count,
                            std::uint8_t (*out)[16]) noexcept {
  std::uint32_t done = 0;
  for (; done + 4 <= count; done += 4) {
    digest_lanes<Vector4, 4>(messages + done, length, out + done, load_words<Vector4, 4>);
  }
  for (; done < count; ++done) block_digest(messages[done], length, out[done]);
}

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

// Eight lanes' chunks as an 8x8 transpose of 32-bit words, twice: element
// inserts took as long as the compression itself.
__attribute__((target("avx2"))) inline void load_words_avx2(Vector8 words[16], const std::uint8_t* const chunks[8]) noexcept {
  for (int half = 0; half < 2; ++half) {
    __m256i row[8];
    for (int lane = 0; lane < 8; ++lane) {
      row[lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunks[lane] + 32 * half));
    }
    const __m256i t0 = _mm256_unpacklo_epi32(row[0], row[1]), t1 = _mm256_unpackhi_epi32(row[0], row[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(row[2], row[3]), t3 = _mm256_unpackhi_epi32(row[2], row[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(row[4], row[5]), t5 = _mm256_unpackhi_epi32(row[4], row[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(row[6], row[7]), t7 = _mm256_unpackhi_epi32(row[6], row[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    const __m256i columns[8] = {
        _mm256_permute2x128_si256(u0, u4, 0x20), _mm256_permute2x128_si256(u1, u5, 0x20),
        _mm256_permute2x128_si256(u2, u6, 0x20), _mm256_permute2x128_si256(u3, u7, 0x20),
        _mm256_permute2x128_si256(u0, u4, 0x31), _mm256_permute2x128_si256(u1, u5, 0x31),
        _mm256_permute2x128_si256(u2, u6, 0x31), _mm256_permute2x128_si256(u3, u7, 0x31),
    };
    for (int w = 0; w < 8; ++w) words[8 * half + w] = (Vector8)columns[w];
  }
}

}  // namespace

__attribute__((target("avx2"))) void digest_blocks_in_eights_avx2(const std::uint8_t* const* messages,
                                                                  std::uint32_t length, std::uint32_t count,
                                                                  std::uint8_t (*out)[16]) noexcept {
  std::uint32_t done = 0;
  for (; done + 8 <= count; done += 8) digest_lanes<Vector8, 8>(messages + done, length, out + done, load_words_avx2);
  for (; done + 4 <= count; done += 4) {
    digest_lanes<Vector4, 4>(messages + done, length, out + done, load_words<Vector4, 4>);
  }
  for (; done < count; ++done) block_digest(messages[done], length, out[done]);
}
#endif

}  // namespace varnick
