// The desktop's own proxy settings, read through GIO: the settings GNOME
// and the desktops built on its settings keep (org.gnome.system.proxy), and
// GIO's proxy resolver, which follows them and runs their PAC file.
#pragma once

#include <optional>
#include <string>

#include "vault/proxy_choice.h"

namespace gatehop {

// What the desktop's settings say for `url`; nullopt when GIO or the
// settings are missing or say "none". GIO is opened with dlopen on the first
// call, and its resolver (which loads the PAC runner) only when the mode is
// "manual" or "auto". A "none" is kept in $XDG_RUNTIME_DIR/vexo with the
// stamp of the files it was read from: while they stay as they were, later
// runs take it from there without loading GIO.
std::optional<DesktopProxy> desktop_proxy(const std::string& url);

// The identity (inode, size, modification time) of every file GSettings
// takes the proxy mode from, and the variables that choose them: the
// user's dconf database, the system's databases and profiles, the compiled
// schemas whose defaults apply, a key-file backend's file. A change of the
// desktop's proxy settings changes one of them.
std::string desktop_settings_stamp(const EnvironmentLookup& env);

// The first entry of a GIO resolver's answer as libcurl takes a proxy:
// "direct://" is "", GIO's "socks://" (version not said) is SOCKS 5 with
// the name resolved by the proxy; nullopt for a scheme libcurl cannot use.
std::optional<std::string> curl_proxy_of_gio(const std::string& gio_proxy);

}  // namespace gatehop
