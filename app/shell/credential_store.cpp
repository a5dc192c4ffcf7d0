#include "credential_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

namespace tpshell {

const char* secretKindName(SecretKind k) { return k == SecretKind::password ? "password" : "key"; }

SecretRead MemoryCredentialStore::read(const std::string& sourceID, SecretKind kind) {
  std::lock_guard<std::mutex> l(mu_);
  if (failing_.count(sourceID)) return {SecretRead::Status::failed, {}};
  auto it = items_.find({sourceID, kind});
  if (it == items_.end()) return {SecretRead::Status::absent, {}};
  return {SecretRead::Status::found, it->second};
}

bool MemoryCredentialStore::write(const std::string& sourceID, SecretKind kind, const std::string& value) {
  std::lock_guard<std::mutex> l(mu_);
  items_[{sourceID, kind}] = value;
  ++writes_;
  return true;
}

bool MemoryCredentialStore::remove(const std::string& sourceID, SecretKind kind) {
  std::lock_guard<std::mutex> l(mu_);
  if (items_.erase({sourceID, kind})) ++removals_;
  return true;
}

namespace {

const SecretSchema* schema() {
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
  gchar* v = secret_password_lookup_sync(schema(), nullptr, &err, "application", kApplicationID, "source",
                                         sourceID.c_str(), "kind", secretKindName(kind), nullptr);
  if (err) {
    g_error_free(err);
    return {SecretRead::Status::failed, {}};
  }
  if (!v) return {SecretRead::Status::absent, {}};
  SecretRead r{SecretRead::Status::found, v};
  secret_password_free(v);
  return r;
}

bool SecretServiceStore::write(const std::string& sourceID, SecretKind kind, const std::string& value) {
  GError* err = nullptr;
  const std::string label = std::string("Tarvel Player 2027 source ") + secretKindName(kind);
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                           nullptr, &err, "application", kApplicationID, "source",
                                           sourceID.c_str(), "kind", secretKindName(kind), nullptr);
  if (err) g_error_free(err);
  return ok;
}

bool SecretServiceStore::remove(const std::string& sourceID, SecretKind kind) {
  GError* err = nullptr;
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
  return std::make_unique<MemoryCredentialStore>(false);
}

}  // namespace tpshell
