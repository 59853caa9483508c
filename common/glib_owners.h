/* SPDX-License-Identifier: MIT */
// Owners for GLib objects, so that nothing in the library frees them by hand.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <memory>

namespace wsuh {

template <typename T>
struct GDeleter;

// Type is a type name, which cannot take parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define WSUH_DEFINE_GDELETER(Type, free_function)        \
  template <>                                            \
  struct GDeleter<Type> {                                \
    void operator()(Type *object) const noexcept {       \
      if (object != nullptr) free_function(object);      \
    }                                                    \
  }
// NOLINTEND(bugprone-macro-parentheses)

WSUH_DEFINE_GDELETER(gchar, g_free);
WSUH_DEFINE_GDELETER(GError, g_error_free);
WSUH_DEFINE_GDELETER(GKeyFile, g_key_file_unref);
WSUH_DEFINE_GDELETER(GMarkupParseContext, g_markup_parse_context_free);
WSUH_DEFINE_GDELETER(GHashTable, g_hash_table_unref);
WSUH_DEFINE_GDELETER(GPtrArray, g_ptr_array_unref);
WSUH_DEFINE_GDELETER(GVariant, g_variant_unref);
WSUH_DEFINE_GDELETER(GVariantBuilder, g_variant_builder_unref);
WSUH_DEFINE_GDELETER(GDBusProxy, g_object_unref);
WSUH_DEFINE_GDELETER(GDBusConnection, g_object_unref);
WSUH_DEFINE_GDELETER(GBytes, g_bytes_unref);
WSUH_DEFINE_GDELETER(GChecksum, g_checksum_free);
WSUH_DEFINE_GDELETER(GHmac, g_hmac_unref);
WSUH_DEFINE_GDELETER(GDateTime, g_date_time_unref);
WSUH_DEFINE_GDELETER(GMainLoop, g_main_loop_unref);
WSUH_DEFINE_GDELETER(GOptionContext, g_option_context_free);
WSUH_DEFINE_GDELETER(GUri, g_uri_unref);
WSUH_DEFINE_GDELETER(GAsyncResult, g_object_unref);
WSUH_DEFINE_GDELETER(GCancellable, g_object_unref);
WSUH_DEFINE_GDELETER(GMainContext, g_main_context_unref);
WSUH_DEFINE_GDELETER(GSource, g_source_unref);

#undef WSUH_DEFINE_GDELETER

template <>
struct GDeleter<GString> {
  void operator()(GString *string) const noexcept {
    if (string != nullptr) g_string_free(string, TRUE);
  }
};

template <typename T>
using GUniquePtr = std::unique_ptr<T, GDeleter<T>>;

// Any GObject (g_object_unref): GUniqueObject<GSocketAddress>, GUniqueObject<SoupServer>.
struct GObjectDeleter {
  void operator()(gpointer object) const noexcept {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GUniqueObject = std::unique_ptr<T, GObjectDeleter>;

// A NULL-terminated string vector (g_strfreev).
struct GStrvDeleter {
  void operator()(gchar **strv) const noexcept { g_strfreev(strv); }
};
using GUniqueStrv = std::unique_ptr<gchar *, GStrvDeleter>;

// Hands an owner's slot to a C out-parameter: f(out(error)) stores what f returned in
// `error` when the full expression ends.
template <typename Owner>
class OutPtr {
 public:
  using pointer = typename Owner::pointer;
  explicit OutPtr(Owner &owner) noexcept : owner_(owner) {}
  OutPtr(const OutPtr &) = delete;
  OutPtr &operator=(const OutPtr &) = delete;
  ~OutPtr() { owner_.reset(raw_); }
  operator pointer *() noexcept { return &raw_; }

 private:
  Owner &owner_;
  pointer raw_ = nullptr;
};

template <typename Owner>
OutPtr<Owner> out(Owner &owner) noexcept {
  return OutPtr<Owner>(owner);
}

// Frees a text that may hold a secret, wiping its whole allocation first.
void free_secret(gchar *text) noexcept;

struct SecretDeleter {
  void operator()(gchar *text) const noexcept { free_secret(text); }
};
using GUniqueSecret = std::unique_ptr<gchar, SecretDeleter>;

// Frees a string vector whose texts may hold secrets, wiping each first.
void free_secret_strv(gchar **texts) noexcept;

struct SecretStrvDeleter {
  void operator()(gchar **texts) const noexcept { free_secret_strv(texts); }
};
using GUniqueSecretStrv = std::unique_ptr<gchar *, SecretStrvDeleter>;

// Frees a string buffer that may hold secrets, wiping all of it first.
void free_secret_string(GString *text) noexcept;

struct SecretStringDeleter {
  void operator()(GString *text) const noexcept { free_secret_string(text); }
};
using GUniqueSecretString = std::unique_ptr<GString, SecretStringDeleter>;

// Makes room in `text` for `extra` more bytes, so that appending them does not regrow it:
// GLib's regrowth (g_realloc) leaves the old buffer in the heap unwiped. The old buffer
// is wiped here. Texts holding secrets are built by sizing them first, then appending
// (g_string_append_printf also formats into a temporary copy of its own).
void reserve_secret(GString *text, gsize extra) noexcept;

}  // namespace wsuh
