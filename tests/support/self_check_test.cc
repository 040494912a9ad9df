#include "support/self_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "fakes/fake_http.h"
#include "fakes/fake_process_runner.h"
#include "fakes/temp_dir.h"
#include "fakes/test_keys.h"
#include "support/browser_policy.h"

namespace gatehop {
namespace {

namespace fs = std::filesystem;

const std::string kPolicy =
    "VAULT_ORIGINS=https://vault.example.com\nREQUIRE_CERT_VERIFICATION=yes\n";
const std::string kHandler =
    "[Desktop Entry]\nType=Application\nName=Vexo\nExec=gatehop_linux %u\n"
    "MimeType=x-scheme-handler/vexo;\nDBusActivatable=true\n";
// Also for the vault that some cases' settings name.
const std::string kFirefoxPolicy =
    R"({"policies": {"Handlers": {"schemes": {"vexo": {"action": "useSystemDefault", "ask": false}}},)"
    R"( "AutoLaunchProtocolsFromOrigins": [{"protocol": "vexo", "allowed_origins": )"
    R"(["https://vault.example.com", "https://v.example"]}]}})";
const std::string kChromiumPolicy =
    R"({"AutoLaunchProtocolsFromOrigins": [{"protocol": "vexo", "allowed_origins": ["https://vault.example.com"]}]})";
const std::string kProcMounts =
    "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
    "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n";
const std::string kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "alice:x:1000:1000:Alice,,,:/home/alice:/bin/bash\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
    "sshd:x:1001:65534::/run/sshd:/usr/sbin/nologin\n"
    "backup:x:1002:1002::/home/backup:/bin/false\n";

// A machine set up as the README says, in a folder of its own, with fakes for
// what runs and what answers over HTTP.
struct Machine {
  fakes::TempDir root;
  fakes::FakeProcessRunner processes;
  fakes::FakeHttp http{"https://vault.example.com:443"};
  CheckInputs in;
  std::string module_problem;

  Machine() {
    fs::create_directories(root.path() / "home");
    write_settings(fakes::test_settings_text() + kPolicy);
    write_handler(kHandler);
    root.write("etc/passwd", kPasswd);
    root.write("proc/mounts", kProcMounts);
    root.write("usr/lib/firefox-esr/firefox-esr", "");
    root.write("etc/firefox/policies/policies.json", kFirefoxPolicy);
    for (const char* program : {"gatehop_linux", "ssh", "ssh-add"}) add_program(program);
    in.env = {{"HOME", home()},
              {"PATH", bin()},
              {"GATEHOP_SETTINGS", settings()},
              {"XDG_DATA_HOME", (root.path() / "data").string()},
              {"XDG_DATA_DIRS", (root.path() / "system").string()},
              {"DISPLAY", ":5"},
              {"XDG_CURRENT_DESKTOP", "GNOME"},
              {"SSH_AUTH_SOCK", "/run/user/1000/agent.sock"}};
    in.home = home();
    in.user = geteuid();
    in.version = "9.9.9";
    in.dialog_module_problem = [this] { return module_problem; };
    in.root = root.str();
    processes.missing_programs = {"/usr/libexec/xdg-desktop-portal", "/usr/lib/xdg-desktop-portal"};
    answer({"xdg-mime", "query", "default", "x-scheme-handler/vexo"}, "org.gatehop.Launcher.desktop\n");
    answer({"xdg-settings", "get", "default-web-browser"}, "firefox-esr.desktop\n");
    answer({bin() + "/ssh", "-V"}, "OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.15 3 Sep 2024\n");
    answer({"/usr/bin/sshpass", "-V"}, "sshpass 1.09\n(C) 2006-2011 Lingnu Open Source Consulting Ltd.\n");
    answer({bin() + "/ssh-add", "-l"}, "256 SHA256:AbCd alice@desk (ED25519)\n");
    answer({"/usr/bin/xfreerdp", "--version"}, "This is FreeRDP version 2.11.2 (2.11.2)\n");
  }

  std::string home() const { return (root.path() / "home").string(); }
  std::string bin() const { return (root.path() / "bin").string(); }
  std::string settings() const { return (root.path() / "gatehop.conf").string(); }

  void write_settings(const std::string& text) {
    root.write("gatehop.conf", text);
    chmod(settings().c_str(), 0640);
  }
  void write_handler(const std::string& text) {
    root.write("data/applications/org.gatehop.Launcher.desktop", text);
  }
  void add_program(const std::string& name) {
    auto path = root.write("bin/" + name, "#!/bin/sh\n");
    chmod(path.c_str(), 0755);
  }
  void answer(const std::vector<std::string>& argv, const std::string& output) {
    processes.outputs[argv] = output;
  }
  void write_config(const std::string& name, const std::string& text) {
    root.write("home/.config/vexo/" + name, text);
  }

  CheckResults run() { return run_self_check(in, processes, http); }
};

std::vector<std::string> items(const CheckResults& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.item);
  return out;
}

std::vector<CheckResult> problems(const CheckResults& results) {
  std::vector<CheckResult> out;
  for (const auto& r : results)
    if (!r.ok) out.push_back(r);
  return out;
}

std::string lines(const CheckResults& results) {
  std::string out;
  for (const auto& r : results) out += check_line(r) + "\n";
  return out;
}

TEST(SelfCheckTest, AMachineSetUpAsTheReadmeSaysPasses) {
  Machine machine;
  CheckResults results = machine.run();
  EXPECT_EQ(problems(results), std::vector<CheckResult>{}) << lines(results);
  EXPECT_EQ(items(results),
            (std::vector<std::string>{"version", "settings file", "VEXO_SECRET", "AGENT_SECRET",
                                      "AGENT_IDENTIFIER", "AGENT_NONCE", "VAULT_ORIGINS",
                                      "REQUIRE_CERT_VERIFICATION", "CA store", "vexo:// handler",
                                      "handler's Exec line", "default browser",
                                      "link as an argument", "Firefox policy",
                                      "vexo:// claimants", "ssh", "ssh configuration", "sshpass",
                                      "ssh-add", "ssh agent", "per-user configuration",
                                      "RDP client", "display", "dialog module"}));
  std::string text = lines(results);
  for (const char* expected :
       {"ok      version: gatehop_linux 9.9.9\n",
        "mode 0640\n",
        "ok      vexo:// handler: org.gatehop.Launcher.desktop (" ,
        "ok      handler's Exec line: Exec=gatehop_linux %u\n",
        "ok      ssh: ", "(OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.15 3 Sep 2024)\n",
        "ok      sshpass: /usr/bin/sshpass (sshpass 1.09)\n",
        "ok      ssh agent: /run/user/1000/agent.sock, 1 key\n",
        "ok      per-user configuration: none (defaults apply)\n",
        "ok      RDP client: /usr/bin/xfreerdp (the default), FreeRDP 2.11.2\n",
        "ok      display: DISPLAY=:5\n",
        "ok      link as an argument: no: on GNOME xdg-open runs gio open",
        "ok      Firefox policy: lets https://vault.example.com open vexo:// links without a dialog\n",
        "ok      vexo:// claimants: only org.gatehop.Launcher.desktop ("}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // Without a vault URL nothing goes over the network.
  EXPECT_TRUE(machine.http.requests.empty());
}

TEST(SelfCheckTest, NamesTheOneThingThatIsBroken) {
  struct Case {
    std::string what;
    std::function<void(Machine&)> break_it;
    std::string item;  // "" when all stays well
    std::string says;
  } cases[] = {
      {"settings writable by others", [](Machine& m) { chmod(m.settings().c_str(), 0666); },
       "settings file", "can be written by other users, so the launcher refuses it; fix: make root "
                        "its owner and let nobody else write it (chown root "},
      {"no settings file", [](Machine& m) { fs::remove(m.settings()); },
       "settings file", "does not exist, so links cannot be decoded; fix: cp "},
      {"a line that is no setting",
       [](Machine& m) { m.write_settings(fakes::test_settings_text() + kPolicy + "oops\n"); },
       "settings file", "line 8 is not NAME=value"},
      {"a key of the wrong length",
       [](Machine& m) {
         m.write_settings("VEXO_SECRET=short-secret\nAGENT_SECRET=agent-key-abcdef\n"
                          "AGENT_NONCE=a1b2c3d4e5f60718293a4b5c\nAGENT_IDENTIFIER=GATEHOP-TEST-ID1\n" +
                          kPolicy);
       },
       "VEXO_SECRET", "must be 16 ASCII characters"},
      {"no nonce",
       [](Machine& m) {
         m.write_settings("VEXO_SECRET=link-key-0123456\nAGENT_SECRET=agent-key-abcdef\n"
                          "AGENT_IDENTIFIER=GATEHOP-TEST-ID1\n" + kPolicy);
       },
       "AGENT_NONCE", "missing"},
      {"no vault origins",
       [](Machine& m) { m.write_settings(fakes::test_settings_text() + "REQUIRE_CERT_VERIFICATION=yes\n"); },
       "VAULT_ORIGINS", "not set: a link may name any server as the vault"},
      {"the example's placeholder for the origins",
       [](Machine& m) {
         m.write_settings(fakes::test_settings_text() + "VAULT_ORIGINS=<scheme://host[:port], ...>\n"
                          "REQUIRE_CERT_VERIFICATION=yes\n");
       },
       "VAULT_ORIGINS", "must be a comma-separated list"},
      {"verification left to the link",
       [](Machine& m) { m.write_settings(fakes::test_settings_text() + "VAULT_ORIGINS=https://v.example\n"); },
       "REQUIRE_CERT_VERIFICATION", "not set: a link with verify_cert=0 turns certificate"},
      {"handler not registered",
       [](Machine& m) { m.answer({"xdg-mime", "query", "default", "x-scheme-handler/vexo"}, ""); },
       "vexo:// handler", "none is registered, so the desktop opens vexo:// links with nothing; "
                          "fix: xdg-mime default org.gatehop.Launcher.desktop x-scheme-handler/vexo"},
      {"no xdg-mime", [](Machine& m) { m.processes.unstartable.insert("xdg-mime"); },
       "vexo:// handler", "xdg-mime cannot be run; fix: apt-get install xdg-utils"},
      {"handler file where no desktop looks",
       [](Machine& m) { fs::remove(m.root.path() / "data/applications/org.gatehop.Launcher.desktop"); },
       "vexo:// handler", "org.gatehop.Launcher.desktop is chosen but is in none of the folders"},
      {"%u missing",
       [](Machine& m) { m.write_handler("[Desktop Entry]\nExec=gatehop_linux\n"); },
       "handler's Exec line", "has no %u: the desktop starts the launcher without the link"},
      {"%u in another group only",
       [](Machine& m) {
         m.write_handler("[Desktop Entry]\nExec=gatehop_linux\n[Desktop Action x]\nExec=gatehop_linux %u\n");
       },
       "handler's Exec line", "has no %u"},
      {"another program chosen",
       [](Machine& m) { m.write_handler("[Desktop Entry]\nExec=/usr/bin/firefox %u\n"); },
       "handler's Exec line", "vexo:// links start /usr/bin/firefox, not gatehop_linux"},
      {"launcher not installed",
       [](Machine& m) { fs::remove(m.root.path() / "bin/gatehop_linux"); },
       "handler's Exec line", "gatehop_linux (of \"Exec=gatehop_linux %u\") is not found in PATH"},
      {"%U takes the link too",
       [](Machine& m) { m.write_handler("[Desktop Entry]\nExec=\"gatehop_linux\" %U\n"); }, "", ""},
      {"a snap browser without the portal",
       [](Machine& m) {
         m.answer({"xdg-settings", "get", "default-web-browser"}, "firefox_firefox.desktop\n");
         m.root.write("data/applications/firefox_firefox.desktop",
                      "[Desktop Entry]\nExec=env BAMF_DESKTOP_FILE_HINT=x /snap/bin/firefox %u\n");
       },
       "default browser", "firefox_firefox.desktop is a snap package, whose sandbox cannot see"},
      {"a Flatpak browser with the portal",
       [](Machine& m) {
         m.answer({"xdg-settings", "get", "default-web-browser"}, "org.mozilla.firefox.desktop\n");
         m.root.write("system/applications/org.mozilla.firefox.desktop",
                      "[Desktop Entry]\nExec=/usr/bin/flatpak run org.mozilla.firefox @@u %u @@\n"
                      "X-Flatpak=org.mozilla.firefox\n");
         m.processes.missing_programs.erase("/usr/libexec/xdg-desktop-portal");
       },
       "", ""},
      {"no ssh", [](Machine& m) { fs::remove(m.root.path() / "bin/ssh"); },
       "ssh", "not found in PATH; fix: apt-get install openssh-client"},
      {"no sshpass", [](Machine& m) { m.processes.missing_programs.insert("/usr/bin/sshpass"); },
       "sshpass", "/usr/bin/sshpass is not installed, so password logins cannot start"},
      {"no agent", [](Machine& m) { m.in.env.erase("SSH_AUTH_SOCK"); },
       "ssh agent", "SSH_AUTH_SOCK is not set, so no agent is reachable"},
      {"an agent that does not answer",
       [](Machine& m) {
         m.answer({m.bin() + "/ssh-add", "-l"},
                  "Error connecting to agent: No such file or directory\n");
       },
       "ssh agent", "does not answer (Error connecting to agent: No such file or directory)"},
      {"an empty agent is fine",
       [](Machine& m) { m.answer({m.bin() + "/ssh-add", "-l"}, "The agent has no identities.\n"); },
       "", ""},
      {"an agent full of keys",
       [](Machine& m) {
         std::string listing;
         for (int i = 0; i < 7; ++i) listing += "256 SHA256:k" + std::to_string(i) + " k (ED25519)\n";
         m.answer({m.bin() + "/ssh-add", "-l"}, listing);
       },
       "ssh agent", "holds 7 keys: ssh offers them before the vault's key or password"},
      {"no FreeRDP",
       [](Machine& m) {
         m.processes.missing_programs.insert({"/usr/bin/xfreerdp", "/usr/bin/xfreerdp3"});
       },
       "RDP client", "neither /usr/bin/xfreerdp nor /usr/bin/xfreerdp3 is installed"},
      {"only FreeRDP 3",
       [](Machine& m) {
         m.processes.missing_programs.insert("/usr/bin/xfreerdp");
         m.answer({"/usr/bin/xfreerdp3", "--version"},
                  "[WARN] md4\nThis is FreeRDP version 3.10.3 (n/a)\n");
       },
       "", ""},
      {"the configuration names a client that is not there",
       [](Machine& m) {
         m.write_config("gatehop_default.conf", "[RDP CLIENT]\nFullpath = /opt/rdp/xfreerdp\n");
         m.processes.missing_programs.insert("/opt/rdp/xfreerdp");
       },
       "RDP client", "/opt/rdp/xfreerdp (" },
      {"an invalid configuration option",
       [](Machine& m) { m.write_config("gatehop_web.conf", "[RDP CLIENT]\nfullscreen = maybe\n"); },
       "per-user configuration", "gatehop_web.conf: Invalid fullscreen! Valid options are"},
      {"a client that prints no version with a display",
       [](Machine& m) {
         m.answer({"/usr/bin/xfreerdp", "--version"},
                  "xfreerdp: error while loading shared libraries: libfreerdp2.so.2\n");
       },
       "RDP client", "--version printed no version (\"xfreerdp: error while loading shared"},
      {"no display",
       [](Machine& m) {
         m.in.env.erase("DISPLAY");
         // FreeRDP 2 prints nothing without one: no second problem.
         m.answer({"/usr/bin/xfreerdp", "--version"}, "");
       },
       "display", "neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {"Wayland only",
       [](Machine& m) {
         m.in.env.erase("DISPLAY");
         m.in.env["WAYLAND_DISPLAY"] = "wayland-0";
       },
       "", ""},
      {"no dialog module",
       [](Machine& m) { m.module_problem = "gatehop_gui.so not found"; },
       "dialog module", "gatehop_gui.so not found: messages become console lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    c.break_it(machine);
    CheckResults results = machine.run();
    auto found = problems(results);
    if (c.item.empty()) {
      EXPECT_EQ(found, std::vector<CheckResult>{}) << lines(results);
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << lines(results);
    EXPECT_EQ(found[0].item, c.item);
    EXPECT_NE(found[0].text.find(c.says), std::string::npos) << found[0].text;
    EXPECT_NE(found[0].text.find("; fix: "), std::string::npos) << found[0].text;
  }
}

TEST(SelfCheckTest, NeverPrintsASettingsValue) {
  Machine machine;
  machine.write_settings("VEXO_SECRET=VeryLongSecretValue!\nAGENT_SECRET=agent-key-abcdef\n"
                         "AGENT_NONCE=zzzz-not-hex-zzzz\nAGENT_IDENTIFIER=GATEHOP-TEST-ID1\n" +
                         kPolicy);
  std::string text = lines(machine.run());
  for (const char* value : {"VeryLongSecretValue", "agent-key-abcdef", "zzzz-not-hex", "GATEHOP-TEST-ID1"}) {
    EXPECT_EQ(text.find(value), std::string::npos) << value << "\n" << text;
  }
}

TEST(SelfCheckTest, TheVaultIsAskedOnlyWithAUrlAndWithoutAToken) {
  struct Case {
    std::string what;
    std::string url;
    std::function<void(fakes::FakeHttp&)> serve;
    std::vector<CheckResult> vault_lines;
  } cases[] = {
      {"a listed vault", "https://Vault.Example.com/",
       [](fakes::FakeHttp& http) { http.on("GET", "/", 404, "not here"); },
       {{"vault TLS", true,
         "https://vault.example.com:443: handshake and certificate verified (HTTP status 404)"},
        {"vault in VAULT_ORIGINS", true, "https://vault.example.com:443 is listed"}}},
      {"a certificate that does not verify", "https://vault.example.com",
       [](fakes::FakeHttp& http) {
         http.fail("GET", "/", "SSL certificate problem: self-signed certificate");
       },
       {{"vault TLS", false,
         "https://vault.example.com:443: SSL certificate problem: self-signed certificate; fix: "
         "check the address and the proxy, and install the certificate of the authority that "
         "signed the vault's (in /usr/local/share/ca-certificates, then update-ca-certificates; "
         "or name its PEM file in CA_FILE)"},
        {"vault in VAULT_ORIGINS", true, "https://vault.example.com:443 is listed"}}},
      {"a vault that is not listed", "https://vault.example.com:8443",
       [](fakes::FakeHttp& http) { http.on("GET", "https://vault.example.com:8443/", 200, ""); },
       {{"vault TLS", true,
         "https://vault.example.com:8443: handshake and certificate verified (HTTP status 200)"},
        {"vault in VAULT_ORIGINS", false, ""}}},
      {"plain HTTP", "http://vault.example.com", nullptr,
       {{"vault TLS", false, ""}, {"vault in VAULT_ORIGINS", false, ""}}},
      {"no URL", "vault.example.com:443/x y", nullptr, {{"vault", false, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    machine.in.vault_url = c.url;
    if (c.serve) c.serve(machine.http);
    CheckResults results = machine.run();
    CheckResults vault(results.end() - static_cast<long>(c.vault_lines.size()), results.end());
    ASSERT_EQ(vault.size(), c.vault_lines.size());
    for (std::size_t i = 0; i < vault.size(); ++i) {
      EXPECT_EQ(vault[i].item, c.vault_lines[i].item);
      EXPECT_EQ(vault[i].ok, c.vault_lines[i].ok) << vault[i].text;
      if (!c.vault_lines[i].text.empty()) {
        EXPECT_EQ(vault[i].text, c.vault_lines[i].text);
      }
    }
    ASSERT_EQ(machine.http.requests.size(), c.serve ? 1u : 0u);
    if (c.serve) {
      EXPECT_TRUE(machine.http.requests[0].headers.empty());
      EXPECT_TRUE(machine.http.requests[0].verify_cert);
      EXPECT_EQ(machine.http.requests[0].json_body, std::nullopt);
    }
  }
}

// What `ssh -G -v` printed for a probe user: the commands that would get the
// login name, and with it a gateway token, in their arguments.
TEST(SshCommandsGivenTheLoginNameTest, Table) {
  struct {
    std::string what;
    std::string output;
    std::vector<std::string> commands;
  } cases[] = {
      {"none", "user probe\nproxycommand none\nlocalcommand echo %r\n", {}},
      {"ProxyCommand", "user probe\nproxycommand nc -X connect %h %p %r\n", {"ProxyCommand"}},
      {"an escaped percent", "proxycommand printf %%r\n", {}},
      {"a percent, then %r", "proxycommand printf %%%r\n", {"ProxyCommand"}},
      {"KnownHostsCommand", "knownhostscommand /usr/bin/lookup %r %H\n", {"KnownHostsCommand"}},
      {"LocalCommand, permitted",
       "permitlocalcommand yes\nlocalcommand notify %r\n", {"LocalCommand"}},
      {"Match exec, shown expanded",
       "debug1: Executing command: 'test probe = root'\r\n"
       "debug1: Executing command: 'echo probe'\nuser probe\n",
       {"Match exec"}},
      {"Match exec without the user", "debug1: Executing command: 'true host'\n", {}},
      {"several", "debug1: Executing command: 'x probe'\nproxycommand a %r\n",
       {"Match exec", "ProxyCommand"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ssh_commands_given_the_login_name(c.output, "probe"), c.commands);
  }
}

// The same read from what the installed ssh prints for a configuration that
// hands the login name to each kind of command.
TEST(SshCommandsGivenTheLoginNameTest, AsTheInstalledSshPrintsThem) {
  if (access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no ssh installed";
  fakes::TempDir dir;
  auto config = dir.write("config",
                          "Match exec \"test %r != nobody\"\n  PermitLocalCommand yes\n"
                          "Host *\n  ProxyCommand nc -X connect %h %p %r\n"
                          "  KnownHostsCommand /bin/echo %r\n  LocalCommand true %r\n");
  auto run = [&](const std::string& user) {
    return default_process_runner().run_for_output(
        {"/usr/bin/ssh", "-F", config.string(), "-G", "-v", "-l", user, "host.invalid"}, {});
  };
  // Match exec is told by the probe user in its command as ssh ran it.
  auto other = ssh_commands_given_the_login_name(run("someone"), "probe");
  EXPECT_EQ(other, (std::vector<std::string>{"KnownHostsCommand", "ProxyCommand", "LocalCommand"}));
  auto found = ssh_commands_given_the_login_name(run("probe"), "probe");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"KnownHostsCommand", "LocalCommand", "Match exec",
                                             "ProxyCommand"}));
  auto plain = dir.write("plain", "Host *\n  ProxyCommand nc %h %p\n  User other\n");
  std::string output = default_process_runner().run_for_output(
      {"/usr/bin/ssh", "-F", plain.string(), "-G", "-v", "-l", "probe", "host.invalid"}, {});
  EXPECT_EQ(ssh_commands_given_the_login_name(output, "probe"), std::vector<std::string>{});
}

TEST(SelfCheckTest, SaysWhenTheSshConfigurationHandsTheLoginNameToACommand) {
  Machine machine;
  machine.answer({machine.bin() + "/ssh", "-G", "-v", "-l", "gatehop-check-user",
                  "gatehop-check.invalid"},
                 "debug1: Executing command: 'jump-check gatehop-check-user'\n"
                 "user gatehop-check-user\nproxycommand ssh -W %h:%p %r@jump\n");
  auto found = problems(machine.run());
  ASSERT_EQ(found.size(), 1u) << lines(found);
  EXPECT_EQ(found[0].item, "ssh configuration");
  EXPECT_TRUE(found[0].text.starts_with("Match exec, ProxyCommand of your ssh configuration get "
                                        "the login name (%r) in their arguments"))
      << found[0].text;
}

// --check says which proxy a run takes to the vault and why, in the order a
// run decides: the settings file, then libcurl's variables, then the desktop.
TEST(SelfCheckTest, SaysWhichProxyTheVaultIsReachedThroughAndWhy) {
  const std::string at = "https://vault.example.com:443";
  DesktopProxyLookup pac = [](const std::string& url) -> std::optional<DesktopProxy> {
    EXPECT_EQ(url, "https://vault.example.com:443/");
    return DesktopProxy{ProxySource::pac, "http://pac-proxy.corp:8080",
                        "PAC file http://wpad.corp/proxy.pac"};
  };
  struct {
    std::string what;
    std::string settings_line;
    Environment env;
    bool desktop;
    std::string text;
  } cases[] = {
      {"nothing", "", {}, false,
       at + " is reached directly (no PROXY setting, no proxy variable, no desktop proxy)"},
      {"the settings before the environment", "PROXY=http://proxy.corp:3128\n",
       {{"https_proxy", "http://other:1"}}, true,
       at + " is reached through http://proxy.corp:3128 (settings: PROXY=http://proxy.corp:3128)"},
      {"DIRECT in the settings", "PROXY=DIRECT\n", {{"https_proxy", "http://other:1"}}, true,
       at + " is reached directly (settings: PROXY=DIRECT)"},
      {"the environment, its password left out", "",
       {{"HTTPS_PROXY", "http://alice:Pw-proxy@envproxy:3128"}}, true,
       at + " is reached through http://envproxy:3128 (environment: HTTPS_PROXY)"},
      {"no_proxy", "", {{"https_proxy", "http://envproxy:3128"}, {"no_proxy", ".example.com"}},
       true, at + " is reached directly (environment: no_proxy=.example.com)"},
      {"http_proxy is not for https", "", {{"http_proxy", "http://envproxy:3128"}}, false,
       at + " is reached directly (no PROXY setting, no proxy variable, no desktop proxy)"},
      {"the desktop's PAC file", "", {{"XDG_CURRENT_DESKTOP", "GNOME"}}, true,
       at + " is reached through http://pac-proxy.corp:8080 (PAC: PAC file "
            "http://wpad.corp/proxy.pac)"},
      {"no desktop session: the desktop is not asked", "", {}, true,
       at + " is reached directly (no PROXY setting, no proxy variable, no desktop proxy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    machine.write_settings(fakes::test_settings_text() + kPolicy + c.settings_line);
    // A desktop session only where a case names one.
    machine.in.env.erase("XDG_CURRENT_DESKTOP");
    for (const auto& [name, value] : c.env) machine.in.env[name] = value;
    if (c.desktop) machine.in.desktop_proxy = pac;
    machine.in.vault_url = "https://vault.example.com";
    machine.http.on("GET", "/", 200, "");
    CheckResults results = machine.run();
    auto line = std::find_if(results.begin(), results.end(),
                             [](const CheckResult& r) { return r.item == "vault proxy"; });
    ASSERT_NE(line, results.end()) << lines(results);
    EXPECT_TRUE(line->ok);
    EXPECT_EQ(line->text, c.text);
    EXPECT_EQ(lines(results).find("Pw-proxy"), std::string::npos);
  }
}

TEST(SelfCheckTest, SaysWhichCertificateAuthoritiesAreTrusted) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  struct {
    std::string what;
    std::function<std::string(Machine&)> ca_file;  // the CA_FILE line, "" for none
    bool ok;
    std::string says;
  } cases[] = {
      {"none named", [](Machine&) { return std::string(); }, true,
       "the system's authorities (update-ca-certificates)"},
      {"a bundle", [&](Machine& m) {
         return "CA_FILE=" + m.root.write("corp-ca.pem", pem).string() + "\n";
       }, true, ", in place of the system's authorities"},
      {"a bundle others can write", [&](Machine& m) {
         auto path = m.root.write("corp-ca.pem", pem).string();
         chmod(path.c_str(), 0666);
         return "CA_FILE=" + path + "\n";
       }, false, "can be written by other users"},
      {"a file without a certificate", [&](Machine& m) {
         return "CA_FILE=" + m.root.write("corp-ca.pem", "not PEM").string() + "\n";
       }, false, "holds no PEM certificate"},
      {"a missing file", [&](Machine& m) { return "CA_FILE=" + m.home() + "/none.pem\n"; },
       false, "does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    machine.write_settings(fakes::test_settings_text() + kPolicy + c.ca_file(machine));
    CheckResults results = machine.run();
    auto line = std::find_if(results.begin(), results.end(), [](const CheckResult& r) {
      return r.item == "CA store" || r.item == "CA_FILE";
    });
    ASSERT_NE(line, results.end()) << lines(results);
    EXPECT_EQ(line->ok, c.ok) << line->text;
    EXPECT_NE(line->text.find(c.says), std::string::npos) << line->text;
  }
}

// The way from the browser to the launcher: whether the link arrives as an
// argument, who could read it then, the browsers' policies, and other
// programs that claim vexo://. Each case names the items it expects and how;
// every other item stays ok.
TEST(SelfCheckTest, SaysWhatTheWayFromTheBrowserLeavesOpen) {
  struct Expect {
    std::string item;
    bool ok;
    std::string says;
  };
  const std::string chromium_folder = "etc/chromium/policies/managed/";
  const std::string two_users = kPasswd + "bob:x:1003:1003::/home/bob:/bin/zsh\n";
  const std::string hidden =
      "proc /proc proc rw,nosuid,relatime 0 0\nproc /proc proc rw,relatime,hidepid=invisible 0 0\n";
  struct Case {
    const char* what;
    std::function<void(Machine&)> change;
    std::vector<Expect> expect;
  } const cases[] = {
      {"no desktop, one login user",
       [](Machine& m) { m.in.env.erase("XDG_CURRENT_DESKTOP"); },
       {{"link as an argument", true,
         "yes where no desktop is detected (XDG_CURRENT_DESKTOP is unset), so xdg-open is in its "
         "generic mode: browsers that run xdg-open (Chromium, Chrome) start the desktop entry's "
         "Exec line itself with the link as an argument"},
        {"link as an argument", true, "only one local user logs in here"}}},
      {"no desktop, two login users, /proc shows all",
       [&](Machine& m) {
         m.in.env.erase("XDG_CURRENT_DESKTOP");
         m.root.write("etc/passwd", two_users);
       },
       {{"link as an argument", false, "every local user can read it in /proc/PID/cmdline"},
        {"other users' processes", false,
         "2 local login users (alice, bob) and /proc shows each one's command lines to all (no "
         "hidepid); fix: mount -o remount,hidepid=invisible /proc"}}},
      {"no desktop, two login users, /proc remounted with hidepid",
       [&](Machine& m) {
         m.in.env.erase("XDG_CURRENT_DESKTOP");
         m.root.write("etc/passwd", two_users);
         m.root.write("proc/mounts", hidden);
       },
       {{"link as an argument", true, "/proc hides other users' processes (hidepid=invisible)"},
        {"other users' processes", true, "mounted with hidepid=invisible"}}},
      {"GNOME, two login users, /proc shows all",
       [&](Machine& m) { m.root.write("etc/passwd", two_users); },
       {{"link as an argument", true, "no: on GNOME"},
        {"other users' processes", true, "harmless while links go over the session bus"}}},
      {"a desktop xdg-open runs generically", [](Machine& m) { m.in.env["XDG_CURRENT_DESKTOP"] = "LXQt"; },
       {{"link as an argument", true, "XDG_CURRENT_DESKTOP=LXQt is not a desktop whose opener"}}},
      {"KDE from the older variable",
       [](Machine& m) {
         m.in.env.erase("XDG_CURRENT_DESKTOP");
         m.in.env["KDE_FULL_SESSION"] = "true";
       },
       {{"link as an argument", true, "no: on KDE xdg-open runs kde-open5"}}},
      {"handler started through its Exec line only",
       [](Machine& m) {
         m.write_handler("[Desktop Entry]\nExec=gatehop_linux %u\nMimeType=x-scheme-handler/vexo;\n");
       },
       {{"link as an argument", true, "org.gatehop.Launcher.desktop has no DBusActivatable=true, so every "
                                      "opener starts the launcher with the link as its argument"}}},
      {"no Firefox policy", [](Machine& m) { fs::remove_all(m.root.path() / "etc/firefox"); },
       {{"Firefox policy", false,
         "Firefox asks before it opens each vexo:// link from https://vault.example.com: "
         "/etc/firefox/policies/policies.json does not exist; fix: gatehop_linux --browser-policy "
         "firefox https://vault.example.com > /etc/firefox/policies/policies.json"}}},
      {"Firefox policy for another origin, checked against --check's URL",
       [](Machine& m) { m.in.vault_url = "http://vault2.example.com:8080/web/"; },
       {{"Firefox policy", false,
         "does not list http://vault2.example.com:8080 for vexo (it lists https://vault.example.com, "},
        {"vault TLS", false, "is plain HTTP"},
        {"vault in VAULT_ORIGINS", false, "is not listed"}}},
      {"Firefox policy with a wildcard",
       [](Machine& m) {
         m.root.write("etc/firefox/policies/policies.json",
                      R"({"policies": {"Handlers": {"schemes": {"vexo": {"action": "useSystemDefault", "ask": false}}},)"
                      R"( "AutoLaunchProtocolsFromOrigins": [{"protocol": "vexo", "allowed_origins": ["*"]}]}})");
       },
       {{"Firefox policy", false, "\"*\" is a wildcard, which the browser does not take"}}},
      {"Firefox policy file too large",
       [](Machine& m) {
         m.root.write("etc/firefox/policies/policies.json", std::string(2 * 1024 * 1024, ' '));
       },
       {{"Firefox policy", false, "cannot be read as a file of at most 1 MiB"}}},
      {"Chromium without a policy",
       [](Machine& m) { m.root.write("usr/lib/chromium/chromium", ""); },
       {{"Chromium policy", false,
         "there is no policy in /etc/chromium/policies/managed; fix: gatehop_linux "
         "--browser-policy chromium https://vault.example.com > "
         "/etc/chromium/policies/managed/vexo-links.json"}}},
      {"Chromium with a broken file beside a good one",
       [&](Machine& m) {
         m.root.write("usr/lib/chromium/chromium", "");
         m.root.write(chromium_folder + "a-broken.json", "{not json");
         m.root.write(chromium_folder + "notes.txt", "AutoLaunchProtocolsFromOrigins");
         m.root.write(chromium_folder + "vexo-links.json", kChromiumPolicy);
       },
       {{"Chromium policy", true, "lets https://vault.example.com open vexo:// links"}}},
      {"Chromium with hostile files only",
       [&](Machine& m) {
         m.root.write("usr/lib/chromium/chromium", "");
         m.root.write(chromium_folder + "a.json", "{not json");
         m.root.write(chromium_folder + "b.json", R"({"AutoLaunchProtocolsFromOrigins": "vexo"})");
         fs::create_directories(m.root.path() / chromium_folder / "c.json");
       },
       {{"Chromium policy", false,
         "/etc/chromium/policies/managed/a.json is not JSON the browser can read"},
        {"Chromium policy", false,
         "/etc/chromium/policies/managed/b.json AutoLaunchProtocolsFromOrigins is not a list"},
        {"Chromium policy", false, "/etc/chromium/policies/managed/c.json cannot be read"}}},
      {"Chrome policy allows one of two listed origins",
       [](Machine& m) {
         m.write_settings(fakes::test_settings_text() +
                          "VAULT_ORIGINS=https://vault.example.com, https://vault.example.com:8443\n"
                          "REQUIRE_CERT_VERIFICATION=yes\n");
         m.root.write("etc/firefox/policies/policies.json",
                      policy_file_text(PolicyBrowser::firefox,
                                       {"https://vault.example.com", "https://vault.example.com:8443"}));
         m.root.write("opt/google/chrome/chrome", "");
         m.root.write("etc/opt/chrome/policies/managed/vexo-links.json", kChromiumPolicy);
       },
       {{"Chrome policy", false,
         "Chrome asks before it opens each vexo:// link from https://vault.example.com:8443:"}}},
      {"a second desktop file claims vexo://",
       [](Machine& m) {
         m.root.write("system/applications/other-launcher.desktop",
                      "[Desktop Entry]\nExec=other %u\nMimeType=text/plain;x-scheme-handler/vexo;\n");
       },
       {{"vexo:// claimants", false,
         "2 programs claim vexo:// links: org.gatehop.Launcher.desktop"},
        {"vexo:// claimants", false, "other-launcher.desktop ("},
        {"vexo:// claimants", false, "a sandboxed browser (Flatpak, snap) then asks"}}},
      {"a user's mimeapps.list adds a program for vexo://",
       [](Machine& m) {
         m.root.write("system/applications/editor.desktop", "[Desktop Entry]\nExec=editor %f\n");
         m.root.write("home/.config/mimeapps.list",
                      "[Default Applications]\nx-scheme-handler/vexo=org.gatehop.Launcher.desktop\n"
                      "[Added Associations]\nx-scheme-handler/vexo=org.gatehop.Launcher.desktop;editor.desktop;"
                      "missing.desktop;\n");
       },
       {{"vexo:// claimants", false, "home/.config/mimeapps.list adds "}}},
      {"claims that do not count: hidden, another scheme, hidden by an earlier folder",
       [](Machine& m) {
         m.root.write("system/applications/old.desktop",
                      "[Desktop Entry]\nHidden=true\nMimeType=x-scheme-handler/vexo;\n");
         m.root.write("system/applications/mail.desktop",
                      "[Desktop Entry]\nMimeType=x-scheme-handler/vexo-mail;\n");
         m.root.write("system/applications/org.gatehop.Launcher.desktop",
                      "[Desktop Entry]\nMimeType=x-scheme-handler/vexo;\n");
       },
       {{"vexo:// claimants", true, "only org.gatehop.Launcher.desktop"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    c.change(machine);
    CheckResults results = machine.run();
    std::set<std::string> expected_problems;
    for (const auto& e : c.expect) {
      if (!e.ok) expected_problems.insert(e.item);
      auto found = std::find_if(results.begin(), results.end(),
                                [&](const CheckResult& r) { return r.item == e.item; });
      ASSERT_NE(found, results.end()) << e.item << "\n" << lines(results);
      EXPECT_EQ(found->ok, e.ok) << check_line(*found);
      EXPECT_NE(found->text.find(e.says), std::string::npos) << e.says << "\n" << check_line(*found);
    }
    std::set<std::string> found_problems;
    for (const auto& p : problems(results)) found_problems.insert(p.item);
    EXPECT_EQ(found_problems, expected_problems) << lines(results);
  }
}

}  // namespace
}  // namespace gatehop
