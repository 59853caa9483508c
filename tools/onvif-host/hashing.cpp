// SPDX-License-Identifier: MIT
#include "tools/onvif-host/hashing.h"

#include <array>
#include <memory>

#include "common/glib_owners.h"

namespace wsuh::onvif {
namespace {

// A checksum keeps the last block of what it was given, a password among it, and GLib
// frees it as it is. Before it goes, zeros fill that block: taken afresh, 63 bytes of them
// stay in the block whole and one more completes it (a whole block given at once would be
// hashed where it lies, never copied over the old one).
struct WipingChecksumFree {
  void operator()(GChecksum *checksum) const noexcept {
    static constexpr guchar kZeros[63] = {};
    g_checksum_reset(checksum);
    g_checksum_update(checksum, kZeros, sizeof kZeros);
    g_checksum_update(checksum, kZeros, 1);
    g_checksum_free(checksum);
  }
};
using Checksum = std::unique_ptr<GChecksum, WipingChecksumFree>;

// What the password check of a name nobody has compares with.
constexpr char kNobodysPassword[] = "no user has this";

// The proof as the library runs it, noting that it ran.
struct WatchedProof {
  const wssecurity_uh_password_check *proof;
  bool ran = false;
};

gint run_watched(gpointer data, const gchar *stored) {
  auto &watched = *static_cast<WatchedProof *>(data);
  watched.ran = true;
  return watched.proof->check(watched.proof->data, stored);
}

Checksum hash(GChecksumType type, std::initializer_list<std::string_view> parts) {
  Checksum checksum(g_checksum_new(type));
  for (std::string_view part : parts)
    g_checksum_update(checksum.get(), reinterpret_cast<const guchar *>(part.data()),
                      static_cast<gssize>(part.size()));
  return checksum;
}

}  // namespace

std::string hash_bytes(GChecksumType type, std::initializer_list<std::string_view> parts) {
  const Checksum checksum = hash(type, parts);
  std::array<guint8, 64> buffer{};
  gsize length = buffer.size();
  g_checksum_get_digest(checksum.get(), buffer.data(), &length);
  return std::string(reinterpret_cast<const char *>(buffer.data()), length);
}

std::string hash_hex(GChecksumType type, std::initializer_list<std::string_view> parts) {
  return g_checksum_get_string(hash(type, parts).get());
}

bool same_secret(std::string_view a, std::string_view b) {
  // Equal-length digests of both, compared without an early exit.
  const std::string left = hash_bytes(G_CHECKSUM_SHA256, {a});
  const std::string right = hash_bytes(G_CHECKSUM_SHA256, {b});
  unsigned char difference = 0;
  for (std::size_t i = 0; i < left.size(); ++i)
    difference |= static_cast<unsigned char>(left[i] ^ right[i]);
  return difference == 0;
}

gint validate_password_evenly(const wssecurity_uh_password_check &proof, const char *username) {
  WatchedProof watched{&proof};
  wssecurity_uh_password_check check{run_watched, &watched};
  const gint result = wssecurity_uh_validate_password(&check, username);
  if (!watched.ran) proof.check(proof.data, kNobodysPassword);
  return result;
}

}  // namespace wsuh::onvif
