// SPDX-License-Identifier: MIT
#include "tools/onvif-host/siphash.h"

#include <bit>
#include <cstddef>

namespace wsuh::onvif {
namespace {

// Computes a keyed 64-bit hash of a byte string. siphash24 reads the key as two little-endian
// words, mixes them into the four words of a State, absorbs the data eight bytes at a time, then
// runs four closing rounds and folds the state into one word. Reading bytes by shifts gives the
// same result whatever the machine's byte order.
guint64 little_endian(const guint8 *bytes, std::size_t count) {
  guint64 value = 0;
  for (std::size_t i = 0; i < count; ++i) value |= guint64{bytes[i]} << (8 * i);
  return value;
}

struct State {
  guint64 v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(guint64 word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
};

}  // namespace

guint64 siphash24(const SipKey &key, std::string_view data) {
  const guint64 k0 = little_endian(key.data(), 8), k1 = little_endian(key.data() + 8, 8);
  State state{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
              k1 ^ 0x7465646279746573ULL};
  const auto *bytes = reinterpret_cast<const guint8 *>(data.data());
  // Rounds down to a multiple of 8: 13 bytes give 8, leaving 5 for the last word; 16 give 16, and
  // the last word then carries the length alone.
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) state.absorb(little_endian(bytes + at, 8));
  // The last word: the bytes left over, and the length's low byte on top.
  state.absorb(little_endian(bytes + whole, data.size() - whole) |
               guint64{static_cast<guint8>(data.size())} << 56);
  state.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace wsuh::onvif
