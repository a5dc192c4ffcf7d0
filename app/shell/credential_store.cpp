/*
 * Keeps secrets per source id and kind, either in a map in memory or in the desktop's Secret
 * Service through libsecret. makeSystemCredentialStore probes the session bus once and picks the
 * store, and callers then work through the common interface. The libsecret calls are synchronous
 * and block the calling thread. Items there are found by their attributes, so read, write and
 * remove must pass the same three.
 */
#include "credential_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

namespace tpshell {

const char* secretKindName(SecretKind k) { return k == SecretKind::password ? "password" : "key"; }

SecretRead MemoryCredentialStore::read(const std::string& sourceID, SecretKind kind) {
  std::lock_guard<std::mutex> l(mu_);
  // Checked before the lookup, so an id set to fail reports failed even when its secret is held.
  if (failing_.count(sourceID)) return {SecretRead::Status::failed, {}};
  auto it = items_.find({sourceID, kind});
  if (it == items_.end()) return {SecretRead::Status::absent, {}};
  return {SecretRead::Status::found, it->second};
}

bool MemoryCredentialStore::write(const std::string& sourceID, SecretKind kind, const std::string& value) {
  std::lock_guard<std::mutex> l(mu_);
  items_[{sourceID, kind}] = value;
  // Counts each call, also one that stores the same value again.
  ++writes_;
  return true;
}

bool MemoryCredentialStore::remove(const std::string& sourceID, SecretKind kind) {
  std::lock_guard<std::mutex> l(mu_);
  // Only a removal that erased something is counted; the answer is true either way.
  if (items_.erase({sourceID, kind})) ++removals_;
  return true;
}

namespace {

const SecretSchema* schema() {
  // Static because libsecret gets a pointer to it on each call. The entry with a null name ends
  // the attribute list. With SECRET_SCHEMA_NONE the schema name takes part in matching, so
  // renaming it would hide items already stored.
  static const SecretSchema s = {
      "org.tarvelplayer.TarvelPlayer2027.Source",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"source", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

}  // namespace

SecretRead SecretServiceStore::read(const std::string& sourceID, SecretKind kind) {
  GError* err = nullptr;
  // The session is needed for secrets to be transferred. The reference returned is ours and is
  // released at the end.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!service) {
    if (err) g_error_free(err);
    return {SecretRead::Status::failed, {}};
  }
  GHashTable* attributes = secret_attributes_build(schema(), "application", kApplicationID, "source", sourceID.c_str(),
                                                   "kind", secretKindName(kind), nullptr);
  // A locked item is asked to be unlocked (the service prompts the user); one that stays
  // locked is a failed read, not a missing secret.
  GList* items = secret_service_search_sync(
      service, schema(), attributes, SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &err);
  // The search is over, so the table can go whether it succeeded or not.
  g_hash_table_unref(attributes);
  SecretRead r{SecretRead::Status::absent, {}};
  // An error means failed, and no error with an empty list means absent. An item without readable
  // text also counts as failed, since something is stored there.
  if (err) {
    g_error_free(err);
    r.status = SecretRead::Status::failed;
  } else if (items) {
    // Without SECRET_SEARCH_ALL the search returns at most one match, so the head of the list is
    // enough.
    SecretItem* item = SECRET_ITEM(items->data);
    SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
    const gchar* text = value ? secret_value_get_text(value) : nullptr;
    if (text) {
      // Copies the text into r; it belongs to value, which is released just below.
      r = {SecretRead::Status::found, text};
    } else {
      r.status = SecretRead::Status::failed;
    }
    if (value) secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return r;
}

bool SecretServiceStore::write(const std::string& sourceID, SecretKind kind, const std::string& value) {
  GError* err = nullptr;
  // The label is what a person sees in a keyring manager; lookups go by the attributes.
  const std::string label = std::string("Tarvel Player 2027 source ") + secretKindName(kind);
  // Storing with attributes that already exist updates that item instead of adding a second one.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                           nullptr, &err, "application", kApplicationID, "source",
                                           sourceID.c_str(), "kind", secretKindName(kind), nullptr);
  if (err) g_error_free(err);
  return ok;
}

bool SecretServiceStore::remove(const std::string& sourceID, SecretKind kind) {
  GError* err = nullptr;
  // The call also returns FALSE when nothing matched, so its result is ignored and only err tells
  // a failure.
  secret_password_clear_sync(schema(), nullptr, &err, "application", kApplicationID, "source", sourceID.c_str(),
                             "kind", secretKindName(kind), nullptr);
  if (err) {
    g_error_free(err);
    return false;
  }
  return true;
}

bool secretServiceAvailable(int timeoutMs) {
  // Never autolaunch a bus of our own: without a session bus there is no keyring.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // With no address set, the usual socket in the runtime directory must exist; otherwise
  // g_bus_get_sync might launch a bus.
  if (!address || !*address) {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (!run || ::stat((std::string(run) + "/bus").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  bool ok = false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "StartServiceByName",
                                            g_variant_new("(su)", "org.freedesktop.secrets", 0u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &err);
  // Any reply will do: the service was either started now or already running. If it cannot be
  // started, the call gives an error and r is null.
  if (r) {
    ok = true;
    g_variant_unref(r);
  }
  if (err) g_error_free(err);
  g_object_unref(bus);
  return ok;
}

std::unique_ptr<CredentialStore> makeSystemCredentialStore(int probeTimeoutMs) {
  if (secretServiceAvailable(probeTimeoutMs)) return std::make_unique<SecretServiceStore>();
  // The false makes persistent() say that these secrets end with the run.
  return std::make_unique<MemoryCredentialStore>(false);
}

}  // namespace tpshell
