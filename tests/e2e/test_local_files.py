"""Local files that another user of the machine could plant or change, and
the settings file's own lines: the per-user configuration folder and file are
trusted only when nobody but the user (or root) can change them, the settings
file must be a small regular file of known, unrepeated settings, and
REQUIRE_CERT_VERIFICATION refuses plain HTTP. Each refusal comes before any
request (the target's own file, known only from the vault's answers, before
any checkout), and nothing the files name runs. Well-formed files still work."""

import os
import shutil
import tempfile
import unittest

import sshd_fixture as real
from harness import SETTINGS, STAND_INS, LauncherTestCase, make_link, read_text, run_launcher

OTHER_USER = "gatehopother"  # a user of the machine who is not the one logging in
WHY = ("; the launcher runs the programs its configuration names, so it reads only files that "
       "nobody but you or root can change")
SETTING_LIST = ("(the settings are VEXO_SECRET, AGENT_SECRET, AGENT_NONCE, AGENT_IDENTIFIER, "
                "VAULT_ORIGINS, REQUIRE_CERT_VERIFICATION, PROXY, CA_FILE)")
WHOLE_RUN = ["/api/whoami", "/api/accounts/8?_expand_target=false&_expand_effective_acl=false",
             "/api/targets/4", "/api/vexo_settings"]
CHECKOUT = "/api/jobs/LoginCheckoutCredentials"
IS_ROOT = os.geteuid() == 0


def api_paths(vault, since=0):
    return [q["path"] for q in vault.requests()[since:] if q["path"].startswith("/api/")]


@unittest.skipUnless(IS_ROOT, "needs root: files of another user")
class LocalFiles(LauncherTestCase):
    @classmethod
    def setUpClass(cls):
        cls.lock = real.lock_users()
        cls.addClassCleanup(cls.lock.close)
        cls.addClassCleanup(real.remove_user, OTHER_USER)
        cls.other = real.ensure_user(OTHER_USER)  # home under /home, as users have it
        cls.scratch = tempfile.mkdtemp(prefix="gatehop-local-files-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch, True)
        # What a planted configuration would run: it leaves a mark.
        cls.planted = os.path.join(cls.scratch, "planted")
        cls.mark = os.path.join(cls.scratch, "planted-ran")
        with open(cls.planted, "w") as f:
            f.write(f"#!/bin/sh\ntouch {cls.mark}\n")
        os.chmod(cls.planted, 0o755)

    def setUp(self):
        super().setUp()
        self.vexo = self.home.vexo
        os.makedirs(self.vexo, mode=0o700)
        self.default_file = os.path.join(self.vexo, "gatehop_default.conf")
        self.planted_config = f"[RDP CLIENT]\nFullpath = {self.planted}\n"

    # --- what the rows plant

    def owned_by_other(self, path, text=None):
        """A file (or, without text, a folder) of the other user."""
        if text is None:
            os.makedirs(path, exist_ok=True)
        else:
            with open(path, "w") as f:
                f.write(text)
        os.chown(path, self.other.pw_uid, self.other.pw_gid)
        return path

    def other_users_folder(self):
        folder = os.path.join(self.other.pw_dir, "vexo")
        self.owned_by_other(folder)
        self.owned_by_other(os.path.join(folder, "gatehop_default.conf"), self.planted_config)
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def settings_file(self, extra="", fifo=False):
        folder = tempfile.mkdtemp(prefix="gatehop-settings-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "gatehop.conf")
        if fifo:
            os.mkfifo(path, 0o600)
        else:
            with open(path, "w") as f:
                f.write(read_text(SETTINGS) + "\n" + extra)
            os.chmod(path, 0o600)
        return path

    def line_after_settings(self):
        """The number of the first line after the development settings."""
        return (read_text(SETTINGS) + "\n").count("\n") + 1

    # --- the rows

    def refusal_rows(self, vault):
        vexo, default = self.vexo, self.default_file
        other_home, uid = self.other.pw_dir, self.other.pw_uid
        n = self.line_after_settings()
        here = f"http://127.0.0.1:{vault.port}"

        def chmod(path, mode):
            return lambda: os.chmod(path, mode)

        def write(path, text, mode=0o600):
            def plant():
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, mode)
            return plant

        def link_vexo_to_others():
            shutil.rmtree(vexo)
            os.symlink(self.other_users_folder(), vexo)

        def link_file_to_others():
            theirs = os.path.join(other_home, "gatehop.conf")
            self.addCleanup(lambda: os.path.exists(theirs) and os.unlink(theirs))
            os.symlink(self.owned_by_other(theirs, self.planted_config), default)

        return [
            # (what, plant, settings, link options, message)
            ("folder 0777", chmod(vexo, 0o777), SETTINGS, {},
             f"the configuration folder {vexo} can be written by other users: chmod go-w {vexo}{WHY}"),
            ("folder group-writable", chmod(vexo, 0o770), SETTINGS, {},
             f"the configuration folder {vexo} can be written by other users: chmod go-w {vexo}{WHY}"),
            ("home world-writable", chmod(self.home.path, 0o777), SETTINGS, {},
             f"the configuration folder {vexo} lies in the folder {self.home.path}, which can be "
             f"written by other users: chmod go-w {self.home.path}{WHY}"),
            ("folder of another user", lambda: self.owned_by_other(vexo), SETTINGS, {},
             f"the configuration folder {vexo} belongs to another user (uid {uid}): move it away "
             f"and make a folder of your own (mkdir -m 0700 {vexo}){WHY}"),
            ("folder a link to another user's folder", link_vexo_to_others, SETTINGS, {},
             f"the configuration folder {vexo} lies in the folder {other_home}, which belongs to "
             f"another user (uid {uid}): keep your configuration in folders of your own{WHY}"),
            ("file of another user", lambda: self.owned_by_other(default, self.planted_config),
             SETTINGS, {},
             f"the configuration file {default} belongs to another user (uid {uid}): move it away "
             f"and write a file of your own{WHY}"),
            ("file others can write", write(default, self.planted_config, 0o666), SETTINGS, {},
             f"the configuration file {default} can be written by other users: chmod go-w "
             f"{default}{WHY}"),
            ("file a link to another user's file", link_file_to_others, SETTINGS, {},
             f"the configuration file {default} lies in the folder {other_home}, which belongs to "
             f"another user (uid {uid}): keep your configuration in folders of your own{WHY}"),
            ("file a FIFO", lambda: os.mkfifo(default, 0o600), SETTINGS, {},
             f"the configuration file {default} is not a regular file: remove it, or put a file in "
             "its place"),
            ("file over 64 KiB", write(default, self.planted_config + "#" * 70000), SETTINGS, {},
             f"the configuration file {default} is larger than 64 KiB: a configuration file holds "
             "a few lines"),
            ("settings a FIFO", None, self.settings_file(fifo=True), {}, None),
            ("settings over 64 KiB", None, self.settings_file("#" * 70000 + "\n"), {}, None),
            ("misspelled policy setting", None, self.settings_file(f"vault_origins={here}\n"), {},
             None),
            ("policy setting without its S", None, self.settings_file(f"VAULT_ORIGIN={here}\n"),
             {}, None),
            ("shell syntax", None, self.settings_file(f"export VAULT_ORIGINS={here}\n"), {}, None),
            ("a NUL in a name", None, self.settings_file(f"VAULT_\0ORIGINS={here}\n"), {}, None),
            ("repeated policy setting", None,
             self.settings_file(f"VAULT_ORIGINS=https://vault.corp.example\nVAULT_ORIGINS={here}\n"),
             {}, None),
            ("plain HTTP under REQUIRE_CERT_VERIFICATION", None,
             self.settings_file("REQUIRE_CERT_VERIFICATION=yes\n"), {},
             f"the link names the plain-HTTP vault {here}, which REQUIRE_CERT_VERIFICATION "
             "forbids on this installation"),
            ("plain HTTP in capitals under REQUIRE_CERT_VERIFICATION", None,
             self.settings_file("REQUIRE_CERT_VERIFICATION=yes\n"),
             {"url": here.replace("http://", "HTTP://")},
             f"the link names the plain-HTTP vault {here}, which REQUIRE_CERT_VERIFICATION "
             "forbids on this installation"),
        ], n

    def settings_message(self, what, path, n):
        """The settings rows' messages, which name the file and the line."""
        return {
            "settings a FIFO": f"settings file {path} is not a regular file",
            "settings over 64 KiB": f"settings file {path} is larger than 64 KiB",
            "misspelled policy setting":
                f"settings file {path}: line {n} sets vault_origins, which is not a setting "
                + SETTING_LIST,
            "policy setting without its S":
                f"settings file {path}: line {n} sets VAULT_ORIGIN, which is not a setting "
                + SETTING_LIST,
            "shell syntax":
                f"settings file {path}: line {n} does not start with a setting name " + SETTING_LIST,
            "a NUL in a name":
                f"settings file {path}: line {n} does not start with a setting name " + SETTING_LIST,
            "repeated policy setting":
                f"settings file {path}: line {n + 1} sets VAULT_ORIGINS again (first set on line {n})",
        }[what]

    def test_each_unsafe_file_is_refused_before_any_request(self):
        vault = self.vault(http=True)
        rows, n = self.refusal_rows(vault)
        for what, plant, settings, link_options, message in rows:
            with self.subTest(what):
                self.fresh_home()
                if plant:
                    plant()
                if message is None:
                    message = self.settings_message(what, settings, n)
                before = len(vault.requests())
                rec = self.recorder()
                url = link_options.get("url", vault.url)
                r = run_launcher([make_link(url, account_id=8, transparent=True, plain=True)],
                                 self.home, env=rec.env(), settings=settings)
                self.assertEqual(r.stdout, f"ERROR! Error {message}\n")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(api_paths(vault, before), [])
                self.assertEqual(rec.runs(), [])
                self.assertFalse(os.path.exists(self.mark), "the planted program ran")

    def fresh_home(self):
        """A fresh private home for the next row."""
        os.chmod(self.home.path, 0o700)
        for name in os.listdir(self.home.path):
            path = os.path.join(self.home.path, name)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) \
                else os.unlink(path)
        os.makedirs(self.vexo, mode=0o700)

    def test_target_file_others_can_write_is_refused_before_the_checkout(self):
        """The target's own file is known only once the vault named the
        target: it is refused as it is read, before any checkout."""
        vault = self.vault(http=True)
        path = self.home.write_config("gatehop_rdp.example.test.conf", self.planted_config)
        os.chmod(path, 0o646)
        rec = self.recorder()
        r = run_launcher([make_link(vault.url, account_id=8, transparent=True, plain=True)],
                         self.home, env=rec.env())
        self.assertEqual(r.stdout, f"ERROR! Error the configuration file {path} can be written by "
                                   f"other users: chmod go-w {path}{WHY}\n")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(api_paths(vault), WHOLE_RUN)
        self.assertNotIn(CHECKOUT, api_paths(vault))
        self.assertEqual(rec.runs(), [])
        self.assertFalse(os.path.exists(self.mark))

    def test_well_formed_files_still_work(self):
        vault = self.vault(http=True)
        client = os.path.join(STAND_INS, "xfreerdp")
        config = f"[RDP CLIENT]\nFullpath = {client}\nfullscreen = true\n"
        here = f"http://127.0.0.1:{vault.port}"

        def own_file_linked_from_elsewhere_in_the_home():
            real_file = os.path.join(self.home.path, "dotfiles", "gatehop.conf")
            os.makedirs(os.path.dirname(real_file), mode=0o700)
            with open(real_file, "w") as f:
                f.write(config)
            os.symlink(real_file, self.default_file)

        def group_may_read():
            with open(self.default_file, "w") as f:
                f.write(config)
            os.chmod(self.default_file, 0o640)
            os.chmod(self.vexo, 0o750)

        rows = [
            ("private folder and file", lambda: self.home.write_config("gatehop_default.conf",
                                                                       config), SETTINGS),
            ("file linked from elsewhere in the home", own_file_linked_from_elsewhere_in_the_home,
             SETTINGS),
            ("group may read", group_may_read, SETTINGS),
            ("every setting, once, with comments",
             lambda: self.home.write_config("gatehop_default.conf", config),
             self.settings_file(f"# policy\nVAULT_ORIGINS = {here}\nREQUIRE_CERT_VERIFICATION=no\n")),
        ]
        for what, plant, settings in rows:
            with self.subTest(what):
                self.fresh_home()
                plant()
                before = len(vault.requests())
                rec = self.recorder()
                r = run_launcher([make_link(vault.url, account_id=8, plain=True)], self.home,
                                 env=rec.env(), settings=settings)
                self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
                self.assertEqual(api_paths(vault, before), WHOLE_RUN)
                self.assertEqual([run["argv"][1:] for run in rec.runs()],
                                 [["/v:rdp.example.test", "/f", "/u:Administrator"]])


if __name__ == "__main__":
    unittest.main()
