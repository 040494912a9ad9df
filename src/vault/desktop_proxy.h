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
// "manual" or "auto".
std::optional<DesktopProxy> desktop_proxy(const std::string& url);

// The first entry of a GIO resolver's answer as libcurl takes a proxy:
// "direct://" is "", GIO's "socks://" (version not said) is SOCKS 5 with
// the name resolved by the proxy; nullopt for a scheme libcurl cannot use.
std::optional<std::string> curl_proxy_of_gio(const std::string& gio_proxy);

}  // namespace gatehop
