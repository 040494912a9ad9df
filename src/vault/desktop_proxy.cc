#include "vault/desktop_proxy.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/state_folder.h"


namespace gatehop {
namespace {

// GLib's types, named without GLib's headers: only pointers pass through.
using GSettingsSchemaSource = void;
using GSettingsSchema = void;
using GSettings = void;
using GProxyResolver = void;
struct GError {
  unsigned domain;
  int code;
  char* message;
};

struct Gio {
  GSettingsSchemaSource* (*schema_source_get_default)();
  GSettingsSchema* (*schema_source_lookup)(GSettingsSchemaSource*, const char*, int);
  void (*schema_unref)(GSettingsSchema*);
  GSettings* (*settings_new_full)(GSettingsSchema*, void*, const char*);
  char* (*settings_get_string)(GSettings*, const char*);
  void (*object_unref)(void*);
  void (*free)(void*);
  void (*strfreev)(char**);
  GProxyResolver* (*resolver_get_default)();
  char** (*resolver_lookup)(GProxyResolver*, const char*, void*, GError**);
  void (*error_free)(GError*);
};

template <typename Function>
bool bind(void* handle, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(handle, name));
  return out != nullptr;
}

const Gio* open_gio() {
  static const std::unique_ptr<Gio> gio = []() -> std::unique_ptr<Gio> {
    // Never closed: GIO starts threads of its own that outlive the call.
    void* handle = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    auto g = std::make_unique<Gio>();
    bool all = bind(handle, "g_settings_schema_source_get_default", g->schema_source_get_default) &&
               bind(handle, "g_settings_schema_source_lookup", g->schema_source_lookup) &&
               bind(handle, "g_settings_schema_unref", g->schema_unref) &&
               bind(handle, "g_settings_new_full", g->settings_new_full) &&
               bind(handle, "g_settings_get_string", g->settings_get_string) &&
               bind(handle, "g_object_unref", g->object_unref) &&
               bind(handle, "g_free", g->free) && bind(handle, "g_strfreev", g->strfreev) &&
               bind(handle, "g_proxy_resolver_get_default", g->resolver_get_default) &&
               bind(handle, "g_proxy_resolver_lookup", g->resolver_lookup) &&
               bind(handle, "g_error_free", g->error_free);
    return all ? std::move(g) : nullptr;
  }();
  return gio.get();
}

// A string setting of org.gnome.system.proxy; nullopt without the schema.
struct ProxySettings {
  std::string mode;
  std::string autoconfig_url;
};

std::optional<ProxySettings> read_proxy_settings(const Gio& gio) {
  GSettingsSchemaSource* source = gio.schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = gio.schema_source_lookup(source, "org.gnome.system.proxy", 1);
  if (!schema) return std::nullopt;
  GSettings* settings = gio.settings_new_full(schema, nullptr, nullptr);
  gio.schema_unref(schema);
  if (!settings) return std::nullopt;
  auto text = [&](const char* key) {
    char* value = gio.settings_get_string(settings, key);
    std::string out = value ? value : "";
    gio.free(value);
    return out;
  };
  ProxySettings found{text("mode"), text("autoconfig-url")};
  gio.object_unref(settings);
  return found;
}

constexpr const char* kNoneFile = "desktop-proxy-none";

std::optional<std::string> launcher_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string desktop_settings_stamp(const EnvironmentLookup& env) {
  auto value = [&](const char* name) { return env(name).value_or(""); };
  std::string stamp;
  for (const char* name : {"XDG_CURRENT_DESKTOP", "GSETTINGS_BACKEND", "DCONF_PROFILE",
                           "GSETTINGS_SCHEMA_DIR", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "HOME"}) {
    stamp += std::string(name) + "=" + value(name) + "\n";
  }
  std::string config = value("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/') config = value("HOME") + "/.config";
  std::vector<std::string> files{config + "/dconf/user", config + "/glib-2.0/settings/keyfile",
                                 "/etc/dconf/db", "/etc/dconf/profile"};
  std::string data_dirs = value("XDG_DATA_DIRS");
  if (data_dirs.empty()) data_dirs = "/usr/local/share:/usr/share";
  for (std::size_t start = 0; start <= data_dirs.size();) {
    auto end = data_dirs.find(':', start);
    if (end == std::string::npos) end = data_dirs.size();
    if (end > start) {
      files.push_back(data_dirs.substr(start, end - start) + "/glib-2.0/schemas/gschemas.compiled");
    }
    start = end + 1;
  }
  if (!value("GSETTINGS_SCHEMA_DIR").empty()) {
    files.push_back(value("GSETTINGS_SCHEMA_DIR") + "/gschemas.compiled");
  }
  for (const auto& path : files) {
    struct stat info;
    stamp += path;
    if (stat(path.c_str(), &info) == 0) {
      stamp += " " + std::to_string(info.st_ino) + " " + std::to_string(info.st_size) + " " +
               std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) +
               " " + std::to_string(info.st_ctim.tv_sec) + "." +
               std::to_string(info.st_ctim.tv_nsec);
    } else {
      stamp += " -";
    }
    stamp += "\n";
  }
  return stamp;
}

std::optional<std::string> curl_proxy_of_gio(const std::string& gio_proxy) {
  auto scheme_end = gio_proxy.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  std::string scheme = gio_proxy.substr(0, scheme_end);
  std::string rest = gio_proxy.substr(scheme_end + 3);
  if (scheme == "direct") return std::string();
  if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
      scheme == "socks5h") {
    return gio_proxy;
  }
  if (scheme == "socks" || scheme == "socks5") return "socks5h://" + rest;
  return std::nullopt;
}

std::optional<DesktopProxy> desktop_proxy(const std::string& url) {
  // Most desktops have no proxy: that answer, once read, costs a stat of a
  // few files instead of loading GIO and its settings backend (some 9 ms of
  // processor time on every click).
  auto folder = open_runtime_folder();
  const std::string stamp = desktop_settings_stamp(launcher_environment);
  if (folder && read_kept_file(folder->get(), kNoneFile, 64 * 1024) == stamp) return std::nullopt;
  const Gio* gio = open_gio();
  if (!gio) return std::nullopt;
  auto settings = read_proxy_settings(*gio);
  if (!settings || (settings->mode != "manual" && settings->mode != "auto")) {
    if (folder) replace_kept_file(folder->get(), kNoneFile, stamp);
    return std::nullopt;
  }
  DesktopProxy found;
  if (settings->mode == "auto") {
    found.source = ProxySource::pac;
    found.detail = settings->autoconfig_url.empty()
                       ? "PAC file found on the network (WPAD)"
                       : "PAC file " + settings->autoconfig_url;
  } else {
    found.detail = "the desktop's proxy settings";
  }
  GProxyResolver* resolver = gio->resolver_get_default();
  GError* error = nullptr;
  char** proxies = resolver ? gio->resolver_lookup(resolver, url.c_str(), nullptr, &error) : nullptr;
  if (!proxies) {
    // A PAC file that cannot be fetched or run: the connection goes direct,
    // as the desktop's other programs go.
    found.detail += std::string(", which gave no answer (") +
                    (error && error->message ? error->message : "no resolver") +
                    "), so the connection is direct";
    if (error) gio->error_free(error);
    return found;
  }
  std::string first = proxies[0] ? proxies[0] : "direct://";
  gio->strfreev(proxies);
  if (auto proxy = curl_proxy_of_gio(first)) {
    found.proxy = *proxy;
  } else {
    found.detail += ", whose proxy " + first + " is of a kind the launcher cannot use, so the "
                    "connection is direct";
  }
  return found;
}

}  // namespace gatehop
