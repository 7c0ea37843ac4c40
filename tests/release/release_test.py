#!/usr/bin/env python3
"""The Windows release as a user gets it, under Wine, in one fresh prefix on a virtual display.

    release_test.py --standin EXE --runner EXE [--build DIR] [--dist DIR] [unittest options]

--build is the installed build that was packaged (default: ORVELVPN_RELEASE_BUILD, else the
checkout's build-windows-release), --dist its package (ORVELVPN_RELEASE_DIST, else dist);
--standin is the tests' stand-in sing-box.exe and --runner the program that runs a registered
command line as Windows' settings do (both from the Windows test build, which registers this
program with CTest under the label "release").

The checks run in order and share one set-up: the prefix, the display and the installs.
Every check runs and says what it expected and what it found; one that needs an earlier
check is skipped, naming it, when that one did not pass.
1. the zip: unzipped, with no tunnel service, the program tries a stored vless:// access by
   itself, says in Russian that the service is missing, naming the setup, and runs no sing-box
   itself; it checks for updates (an installed build); its strings name no build path;
2. the setup: a silent install into Program Files that registers and starts the service, the
   installed program's window, a refused install and uninstall while it runs (exit code 2,
   nothing changed), an install over it that keeps the settings and runs the service again,
   the registered quiet uninstall that fails truthfully while a file is held and, once it is
   free, removes the service, the files, the shortcuts and the key, leaving the data folder;
3. signing with a throwaway CA: the exe, the setup and the installed uninstaller verify, a
   changed byte does not, and the exe without its signature is the unsigned build's.
Nothing leaves loopback: every proxy variable points at a closed loopback port (the program
honours them for every request but the health check), and the stand-in exits at once, so no
health check runs. The program claims 127.0.0.1:48372: hold /tmp/orvelvpn-wine-ui.lock.
"""

import argparse
import functools
import hashlib
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
INSTANCE_PORT = 48372
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvelVPN"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\OrvelVPNTunnel"
WIN_DIR = r"C:\Program Files\OrvelVPN"
APP_LOG = "logs/orvelvpn-app.log"


class Release:
    """What every check shares: paths, the Wine prefix's environment, the display."""

    def __init__(self, args):
        self.build = Path(args.build).resolve()
        self.dist = Path(args.dist).resolve()
        self.standin = Path(args.standin).resolve()
        self.runner = Path(args.runner).resolve()
        cmake = (ROOT / "CMakeLists.txt").read_text()
        self.version = re.search(r"^project\(OrvelVPN VERSION ([0-9.]+)", cmake, re.M).group(1)
        self.zip = self.dist / f"OrvelVPN-{self.version}-win64.zip"
        self.setup = self.dist / f"OrvelVPN-{self.version}-setup.exe"
        self.cache = Path(os.environ.get("ORVELVPN_CACHE_DIR")
                          or Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "orvelvpn")
        self.work = self.build / "release-test"
        self.prefix = self.work / "wineprefix"
        self.app = self.work / "zip" / "OrvelVPN"
        self.wine_log = self.work / "wine.log"
        self.env = None
        self.keys = None
        self.xvfb = None
        self.signed_packaging = None
        self.children = []

    def needed(self):
        return [self.zip, self.setup, self.dist / "manifest.json", self.dist / "SHA256SUMS",
                self.build / "CMakeCache.txt", self.standin, self.runner]

    # --- the shared set-up ------------------------------------------------------------------
    def start(self):
        shutil.rmtree(self.work, ignore_errors=True)
        (self.work / "home").mkdir(parents=True)
        # Keys and certificates of the signing checks live outside the checkout, for the run.
        self.keys = Path(tempfile.mkdtemp(prefix="orvelvpn-release-keys."))
        env = {k: v for k, v in os.environ.items()
               if k not in ("QT_QPA_PLATFORM", "no_proxy", "NO_PROXY", "ORVELVPN_STANDIN_SCRIPT", "WINEPATH")}
        # Wine links the user's folders into HOME and its menu builder writes there: both stay
        # inside the work folder.
        env.update(HOME=str(self.work / "home"), WINEPREFIX=str(self.prefix), WINEARCH="win64",
                   WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        self.port = 47190
        while port_open(self.port):
            self.port += 1
        for var in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
            env[var] = f"http://127.0.0.1:{self.port}"
        self.env = env
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=[write],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        display = read_line(read, 10)
        if not display:
            raise RuntimeError("Xvfb did not start (it named no display within 10 s)")
        env["DISPLAY"] = ":" + display
        # The signed packaging needs no Wine: it runs while the zip and the setup are tested.
        self.make_keys()
        signed_env = dict(os.environ, ORVELVPN_SIGN_PFX=str(self.keys / "signer.pfx"),
                          ORVELVPN_SIGN_PASSWORD_FILE=str(self.keys / "password"),
                          ORVELVPN_SING_BOX_EXE=str(self.standin),
                          ORVELVPN_SING_BOX_LICENSE=str(self.keys / "sing-box-licence.txt"))
        with open(self.work / "signed.log", "wb") as log:
            self.signed_packaging = subprocess.Popen(
                ["bash", str(ROOT / "scripts/package-windows"), str(self.build), str(self.work / "signed")],
                env=signed_env, stdout=log, stderr=subprocess.STDOUT)
        self.wine_run(["wineboot", "-i"], timeout=120)
        self.wine_run(["wineserver", "-w"], timeout=120)
        users = [p for p in (self.prefix / "drive_c/users").iterdir() if p.is_dir() and p.name != "Public"]
        self.data = users[0] / "AppData/Roaming/OrvelVPN"
        self.wine_run(["wine", "reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", "Segoe UI",
                       "/t", "REG_SZ", "/d", "Liberation Sans", "/f"])
        with zipfile.ZipFile(self.zip) as z:
            z.extractall(self.work / "zip")

    def make_keys(self):
        k = self.keys
        (k / "password").write_text("throwaway-" + secrets.token_hex(8))
        (k / "sing-box-licence.txt").write_text("The stand-in sing-box of the tests.\n")
        (k / "signer.ext").write_text(
            "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
        for command in (
            ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
             "-subj", "/CN=Orvel VPN test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
            ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out", "signer.csr",
             "-subj", "/CN=Orvel VPN test signer"],
            ["x509", "-req", "-in", "signer.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
             "-days", "2", "-extfile", "signer.ext", "-out", "signer.crt"],
            ["pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.crt", "-certfile", "ca.crt",
             "-passout", "file:password", "-out", "signer.pfx"],
        ):
            subprocess.run(["openssl", *command], cwd=k, check=True, capture_output=True, timeout=60)

    def stop(self):
        if self.signed_packaging and self.signed_packaging.poll() is None:
            self.signed_packaging.kill()
            self.signed_packaging.wait()
        if self.env:
            self.kill_wine()
        for child in self.children:
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait(timeout=10)
        if self.keys:
            shutil.rmtree(self.keys, ignore_errors=True)

    # --- Wine -------------------------------------------------------------------------------
    def wine_run(self, command, timeout=60, env=None, check=True):
        """Runs a command in the prefix; its output goes to wine.log. Returns its exit code."""
        with open(self.wine_log, "ab") as log:
            rc = subprocess.run(command, env=env or self.env, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                timeout=timeout).returncode
        if check and rc != 0:
            raise RuntimeError(f"{' '.join(map(str, command))} ended with {rc}\n{excerpt(self.wine_log)}")
        return rc

    def wine_output(self, *args, timeout=60):
        result = subprocess.run(["wine", *args], env=self.env, capture_output=True, stdin=subprocess.DEVNULL,
                                timeout=timeout)
        return result.returncode, result.stdout.decode("utf-8", "replace").replace("\r", "")

    def wine_start(self, *args, env=None):
        """Starts a program in the prefix and does not wait for it."""
        with open(self.wine_log, "ab") as log:
            child = subprocess.Popen(["wine", *map(str, args)], env=env or self.env, stdout=log, stderr=log,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        self.children.append(child)

    def kill_wine(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)

    def pids(self, pattern):
        """Processes of this prefix whose command line matches pattern."""
        found = []
        mine = b"WINEPREFIX=" + str(self.prefix).encode()
        for proc in Path("/proc").iterdir():
            if not proc.name.isdigit():
                continue
            try:
                command = (proc / "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
                if re.search(pattern, command) and mine in (proc / "environ").read_bytes().split(b"\0"):
                    found.append(int(proc.name))
            except OSError:
                continue
        return found

    def winpath(self, path):
        return subprocess.run(["winepath", "-w", str(path)], env=self.env, capture_output=True, text=True,
                              timeout=60, check=True).stdout.strip()

    def program_running(self):
        return bool(self.pids(r"OrvelVPN\.exe"))

    def program_ended(self):
        """The program that wine_start started last has ended (wine returns with it)."""
        return bool(self.children) and self.children[-1].poll() is not None

    def app_log(self):
        try:
            return (self.data / APP_LOG).read_text(errors="replace")
        except OSError:
            return ""

    def service_state(self):
        rc, out = self.wine_output("sc", "query", "OrvelVPNTunnel")
        return out.strip() or f"(sc query ended with {rc}, saying nothing)"

    def service_runs(self):
        return (re.search(r"STATE +: 4 +RUNNING", self.service_state()) is not None
                and bool(self.pids(r"Program Files\\OrvelVPN\\orvelvpn-tunnel\.exe")))

    def reg_query(self, key):
        rc, out = self.wine_output("reg", "query", key)
        return out if rc == 0 else None

    def uninstall(self):
        """The registered QuietUninstallString, run as Windows' settings run it; its exit code.
        The runner's DLLs come from the unpacked zip, so it holds no installed file."""
        entry = self.reg_query(UNINSTALL_KEY) or ""
        m = re.search(r"^ *QuietUninstallString +REG_SZ +(.*)$", entry, re.M)
        if not m:
            raise AssertionError(report("a QuietUninstallString under " + UNINSTALL_KEY, "none", entry, "the key"))
        env = dict(self.env, WINEPATH=self.winpath(self.app))
        rc = self.wine_run(["timeout", "120", "wine", str(self.runner), m.group(1)], timeout=150, env=env,
                           check=False)
        # What the uninstall could not delete of itself while it ran goes right after it.
        if not wait_for(30, lambda: not self.pids(r"leftover\.exe")):
            raise AssertionError(report("the uninstaller's second run to end within 30 s", "it still runs"))
        return rc


R = None  # the Release of this run
PASSED = set()


def port_open(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def read_line(fd, limit):
    end = time.monotonic() + limit
    text = b""
    os.set_blocking(fd, False)
    while time.monotonic() < end and not text.endswith(b"\n"):
        try:
            chunk = os.read(fd, 64)
            if not chunk:
                break
            text += chunk
        except BlockingIOError:
            time.sleep(0.05)
    os.close(fd)
    return text.decode().strip()


def wait_for(limit, condition, step=0.5):
    end = time.monotonic() + limit
    while True:
        if condition():
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(step)


def excerpt(text_or_path, lines=25):
    """The last lines of a log (a path or a text), indented."""
    if isinstance(text_or_path, Path):
        try:
            text = text_or_path.read_text(errors="replace")
        except OSError:
            return f"    ({text_or_path} does not exist)"
    else:
        text = text_or_path
    tail = text.replace("\r", "").rstrip("\n").splitlines()[-lines:]
    return "\n".join("    | " + line for line in tail) if tail else "    (empty)"


def report(expected, found, log=None, what="output"):
    """A failure as a reader wants it: what was expected, what was found, and the evidence."""
    text = f"\nexpected: {expected}\nfound:    {found}"
    if log is not None:
        name = log.name if isinstance(log, Path) else what
        text += f"\n{name}:\n{excerpt(log)}"
    return text


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def pe_offset(data):
    return int.from_bytes(data[60:64], "little")


def check(*after):
    """A check of the run: skipped when a check it needs did not pass, recorded when it passes."""

    def wrap(method):
        @functools.wraps(method)
        def run(self):
            missing = [name for name in after if name not in PASSED]
            if missing:
                self.skipTest("needs " + ", ".join(missing) + ", which did not pass")
            method(self)
            PASSED.add(method.__name__)

        return run

    return wrap


class Case(unittest.TestCase):
    longMessage = False

    def __str__(self):
        return f"{type(self).__name__}.{self._testMethodName}"

    def expect(self, condition, expected, found, log=None, what="output"):
        if not condition:
            self.fail(report(expected, found, log, what))

    def wait(self, limit, condition, expected, found, log=None, what="output", gone=None):
        """Waits up to limit seconds for condition, or until gone() says that it cannot come
        true any more; found and log may be callables, read then."""
        give_up = gone or (lambda: False)
        if not wait_for(limit, lambda: condition() or give_up()) or not condition():
            self.fail(report(expected + f" (waited {limit} s)", found() if callable(found) else found,
                             log() if callable(log) else log, what))


# --- 1. the zip ---------------------------------------------------------------------------
class TheZip(Case):
    @check()
    def test_readme_is_utf8_with_bom_and_crlf_and_says_what_a_user_needs(self):
        missing = [n for n in ("OrvelVPN.exe", "orvelvpn-tunnel.exe", "README.txt") if not (R.app / n).is_file()]
        self.expect(not missing, "OrvelVPN/ holding OrvelVPN.exe, orvelvpn-tunnel.exe and README.txt",
                    "no " + ", ".join(missing), "\n".join(sorted(p.name for p in R.app.iterdir())), "OrvelVPN/")
        raw = (R.app / "README.txt").read_bytes()
        self.expect(raw.startswith(b"\xef\xbb\xbf"), "README.txt to start with a UTF-8 byte-order mark",
                    f"it starts with {raw[:3]!r}")
        self.expect(b"\r\n" in raw and b"\n" not in raw.replace(b"\r\n", b""), "README.txt in CR LF lines",
                    "lines ending in a bare LF")
        text = raw.decode("utf-8-sig")
        # What a user must know first: the sing-box release, where its exe goes, SmartScreen.
        for words in ("sing-box 1.12", "во вложенной", "рядом с OrvelVPN.exe", "Windows protected your PC",
                      "More info", "Run anyway", r"%ProgramFiles%\OrvelVPN"):
            with self.subTest(words=words):
                self.expect(words in text, f'README.txt to say "{words}"', "it does not", text, "README.txt")

    @check()
    def test_packaged_from_the_last_commit(self):
        # The last commit's time stamps the PE headers; the signing checks compare with it.
        data = (R.app / "OrvelVPN.exe").read_bytes()
        stamp = int.from_bytes(data[pe_offset(data) + 8:pe_offset(data) + 12], "little")
        commit = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%ct"], capture_output=True,
                                text=True).stdout.strip() or "315532800"
        self.expect(stamp == int(commit), f"OrvelVPN.exe stamped {commit}, the last commit's time",
                    f"{stamp}: {R.zip.name} is of another commit; run scripts/package-windows again")

    @check()
    def test_strings_name_no_build_path(self):
        # In 8-bit and in UTF-16 strings: neither the checkout nor the dependency cache.
        for exe in ("OrvelVPN.exe", "orvelvpn-tunnel.exe"):
            lines = exe_strings(R.app / exe)
            for path in (str(ROOT), str(Path(os.path.realpath(R.cache)))):
                with self.subTest(exe=exe, path=path):
                    hits = [line for line in lines if path in line]
                    self.expect(not hits, f"no string of {exe} naming {path}", f"{len(hits)} strings",
                                "\n".join(hits[:5]), "the first of them")

    @check()
    def test_built_for_the_release_service_without_the_window_probe(self):
        lines = exe_strings(R.app / "OrvelVPN.exe")
        cache = (R.build / "CMakeCache.txt").read_text()
        service = re.search(r"^ORVELVPN_SERVICE_HOST:[A-Z]*=(.*)$", cache, re.M).group(1)
        self.expect(service in lines or any(f"//{service}/" in line for line in lines),
                    f"OrvelVPN.exe to hold the release build's service host {service}", "no such string")
        probe = [line for line in lines if "ORVELVPN_WINDOW_PROBE_FILE" in line]
        self.expect(not probe, "an exe without the window probe", "its variable's name", "\n".join(probe))

    @check()
    def test_without_the_service_the_window_says_so_and_runs_no_sing_box(self):
        # A stored vless:// access with auto-connect: the program tries to connect by itself,
        # with nothing on the network to ask. Unzipped, with no service, it says so and names
        # the setup; the sing-box.exe beside it never runs, since only the service starts it.
        shutil.copy(R.standin, R.app / "sing-box.exe")
        R.data.mkdir(parents=True, exist_ok=True)
        (R.data / "profile.json").write_bytes(PROFILE.replace("\n", "\r\n").encode())
        (R.data / "settings.json").write_bytes(settings_json(True, "Германия"))
        self.expect(not port_open(INSTANCE_PORT), f"127.0.0.1:{INSTANCE_PORT} free",
                    "it is taken: another Orvel VPN runs here (hold /tmp/orvelvpn-wine-ui.lock)")
        R.wine_start(R.app / "OrvelVPN.exe",
                     env=dict(R.env, ORVELVPN_STANDIN_SCRIPT="out:stand-in beside the exe;exit:7"))
        self.wait(90, lambda: "Автовыбор профиля не прошёл проверку: " in R.app_log(),
                  "the program to try the stored access by itself", "no check of it in its log", R.app_log,
                  APP_LOG, gone=R.program_ended)
        missing = "Служба туннеля Orvel VPN не отвечает. Установите программу установщиком OrvelVPN-setup.exe"
        self.expect(missing in R.app_log(), f'the log to say "{missing}"', "it does not", R.app_log(), APP_LOG)
        ran = (R.data / "logs/sing-box.log").exists() and (R.data / "logs/sing-box.log").stat().st_size > 0
        self.expect(not ran and "Запускаю sing-box..." not in R.app_log(), "no sing-box started by the window",
                    "it started one", R.app_log(), APP_LOG)

    @check("test_without_the_service_the_window_says_so_and_runs_no_sing_box")
    def test_update_check_and_reports_go_only_to_the_closed_proxy(self):
        self.wait(60, lambda: "Проверка обновлений не удалась" in R.app_log(), "a failed update check",
                  "none in the log", R.app_log, APP_LOG)
        self.wait(60, lambda: R.app_log().count("Не удалось отправить отчёт") >= 3,
                  "the error report tried at its three endpoints",
                  lambda: f"{R.app_log().count('Не удалось отправить отчёт')} tries", R.app_log, APP_LOG)
        sent = [line for line in R.app_log().splitlines()
                if "Проверка обновлений не удалась" in line or "Не удалось отправить отчёт" in line]
        elsewhere = [line for line in sent if f"127.0.0.1 port {R.port}" not in line]
        self.expect(not elsewhere, f"every request failing at the proxy on 127.0.0.1:{R.port}",
                    f"{len(elsewhere)} that did not", "\n".join(elsewhere), "those lines")

    @classmethod
    def tearDownClass(cls):
        # Ended from outside: the connection's failure box is open, and the program must not
        # be asked to exit over it here.
        R.kill_wine()
        wait_for(30, lambda: not R.program_running())
        shutil.rmtree(R.data, ignore_errors=True)


PROFILE = """{
  "local_id": "0a1b2c3d",
  "source": "vless://********-****-****-****-************@de1.tunnel.example:443",
  "cabinet_url": "",
  "public_code": "",
  "expires_at": "",
  "profiles": [
    {
      "name": "Germany 1",
      "uuid": "11111111-2222-3333-4444-555555555555",
      "server": "de1.tunnel.example",
      "port": 443,
      "security": "tls",
      "transport": "ws",
      "sni": "de1.tunnel.example",
      "public_key": "",
      "short_id": "",
      "ws_path": "/ws",
      "ws_host": "de1.tunnel.example"
    }
  ]
}"""


def settings_json(auto_connect, server):
    return ('{\r\n  "auto_connect": %s,\r\n  "telegram_proxy_prompted": false,\r\n  "server": "%s"\r\n}'
            % ("true" if auto_connect else "false", server)).encode()


def exe_strings(path, encodings=([], ["-el"])):
    """The 8-bit and the UTF-16 strings of a file, as strings(1) finds them."""
    lines = []
    for encoding in encodings:
        out = subprocess.run(["strings", "-a", *encoding, str(path)], capture_output=True, check=True).stdout
        lines += out.decode("utf-8", "replace").splitlines()
    return lines


# --- 2. the setup -------------------------------------------------------------------------
class TheSetup(Case):
    @classmethod
    def setUpClass(cls):
        cls.instdir = R.prefix / "drive_c/Program Files/OrvelVPN"
        cls.startmenu = R.prefix / "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Orvel VPN.lnk"
        cls.desktop = R.prefix / "drive_c/users/Public/Desktop/Orvel VPN.lnk"
        # The user's settings, there before the install: every install and uninstall keeps them.
        cls.settings = R.data / "settings.json"
        R.data.mkdir(parents=True, exist_ok=True)
        cls.settings.write_bytes(settings_json(False, "Финляндия"))
        cls.settings_sum = sha256(cls.settings)

    def settings_kept(self):
        return self.settings.is_file() and sha256(self.settings) == self.settings_sum

    def run_setup(self, setup, *options, limit=120):
        # wine returns with the setup's exit; the service it starts keeps the server up.
        return R.wine_run(["timeout", str(limit), "wine", str(setup), "/S", *options], timeout=limit + 30,
                          check=False)

    def installed(self):
        return sorted(str(p.relative_to(self.instdir)) for p in self.instdir.rglob("*") if p.is_file())

    @check()
    def test_silent_install_puts_the_zips_files_into_program_files(self):
        rc = self.run_setup(R.setup, "/DESKTOP")
        self.expect(rc == 0, "the silent install to end with 0", f"exit code {rc}", R.wine_log)
        zipped = sorted(str(p.relative_to(R.app)) for p in R.app.rglob("*")
                        if p.is_file() and p.name != "sing-box.exe")
        found = self.installed()
        want = sorted(zipped + ["uninstall.exe"])
        self.expect(found == want, f"the zip's files and uninstall.exe in {self.instdir}",
                    f"missing {sorted(set(want) - set(found))}, extra {sorted(set(found) - set(want))}")
        self.expect(sha256(self.instdir / "OrvelVPN.exe") == sha256(R.app / "OrvelVPN.exe"),
                    "the installed OrvelVPN.exe to be the zip's", "another file")

    @check("test_silent_install_puts_the_zips_files_into_program_files")
    def test_shortcuts_in_every_users_start_menu_and_on_the_public_desktop(self):
        for lnk in (self.startmenu, self.desktop):
            with self.subTest(shortcut=lnk.name, folder=lnk.parent.name):
                self.expect(lnk.is_file(), f"a shortcut {lnk}", "none")
                # The target and the icon, each the installed exe.
                names = exe_strings(lnk, encodings=(["-el"],))
                targets = [line for line in names if re.search(r"Program Files\\OrvelVPN\\OrvelVPN\.exe", line, re.I)]
                self.expect(targets, f"{lnk.name} pointing at the installed exe", "no such path in it",
                            "\n".join(names), "its UTF-16 strings")

    @check("test_silent_install_puts_the_zips_files_into_program_files")
    def test_uninstall_entry_names_the_program_and_its_quiet_uninstall(self):
        entry = R.reg_query(UNINSTALL_KEY)
        self.expect(entry is not None, f"the key {UNINSTALL_KEY}", "none")
        win = re.escape(WIN_DIR)
        for name, value in (
            ("DisplayName", "Orvel VPN"),
            ("DisplayVersion", re.escape(R.version)),
            ("Publisher", "Orvel VPN"),
            ("DisplayIcon", win + r"\\OrvelVPN\.exe,0"),
            ("InstallLocation", win),
            ("UninstallString", f'"{win}\\\\uninstall\\.exe"'),
            ("QuietUninstallString", f'"{win}\\\\uninstall\\.exe" /S _\\?={win}'),
            ("EstimatedSize", "0x[0-9a-f]*[1-9a-f][0-9a-f]*"),
            ("NoModify", "0x1"),
            ("NoRepair", "0x1"),
        ):
            with self.subTest(value=name):
                self.expect(re.search(rf"^ +{name} +REG_[A-Z_]+ +{value}$", entry, re.M),
                            f"{name} matching {value}", "another value or none", entry, UNINSTALL_KEY)

    @check("test_silent_install_puts_the_zips_files_into_program_files")
    def test_tunnel_service_is_registered_and_runs(self):
        key = R.reg_query(SERVICE_KEY)
        self.expect(key is not None, f"the key {SERVICE_KEY}", "none")
        for value in (r'ImagePath +REG_[A-Z_]+ +"C:\\Program Files\\OrvelVPN\\orvelvpn-tunnel\.exe"',
                      "ObjectName +REG_SZ +LocalSystem", r"Start +REG_DWORD +0x2"):
            with self.subTest(value=value.split()[0]):
                self.expect(re.search(rf"^ +{value}$", key, re.M), f"{SERVICE_KEY} with {value}",
                            "another value or none", key, SERVICE_KEY)
        self.wait(20, R.service_runs, "the service running from the installed exe", R.service_state,
                  R.wine_log)

    @check("test_silent_install_puts_the_zips_files_into_program_files")
    def test_installed_program_shows_its_window(self):
        R.wine_start(self.instdir / "OrvelVPN.exe")
        self.wait(90, window_shown, 'a window "Orvel VPN" on the display', "none", R.app_log, APP_LOG,
                  gone=R.program_ended)

    @check("test_installed_program_shows_its_window")
    def test_silent_install_while_the_program_runs_ends_with_2_and_changes_nothing(self):
        before = sha256(self.instdir / "OrvelVPN.exe")
        rc = self.run_setup(R.setup, limit=60)
        self.expect(rc == 2, "exit code 2", f"exit code {rc}", R.wine_log)
        self.expect(sha256(self.instdir / "OrvelVPN.exe") == before, "the installed program unchanged",
                    "another OrvelVPN.exe")

    @check("test_installed_program_shows_its_window")
    def test_quiet_uninstall_while_the_program_runs_ends_with_2_and_keeps_it(self):
        rc = R.uninstall()
        self.expect(rc == 2, "exit code 2", f"exit code {rc}", R.wine_log)
        kept = {"OrvelVPN.exe": (self.instdir / "OrvelVPN.exe").is_file(),
                "uninstall.exe": (self.instdir / "uninstall.exe").is_file(),
                "the entry": R.reg_query(UNINSTALL_KEY) is not None, "the running service": R.service_runs()}
        self.expect(all(kept.values()), "the program, its uninstaller, its entry and its service in place",
                    "gone: " + ", ".join(k for k, v in kept.items() if not v))

    @check("test_silent_install_puts_the_zips_files_into_program_files")
    def test_install_over_the_installed_copy_keeps_the_settings_and_runs_the_service(self):
        # The single-instance protocol: a running program exits on "exit\n".
        try:
            with socket.create_connection(("127.0.0.1", INSTANCE_PORT), timeout=5) as s:
                s.sendall(b"exit\n")
        except OSError:
            pass
        self.wait(30, lambda: not R.program_running(), "the program to exit when asked", "it still runs",
                  R.app_log, APP_LOG)
        rc = self.run_setup(R.setup)
        self.expect(rc == 0, "the install over the copy to end with 0", f"exit code {rc}", R.wine_log)
        self.expect(self.settings_kept(), "settings.json unchanged", "another settings.json, or none")
        self.wait(20, R.service_runs, "the service running again", R.service_state, R.wine_log)

    def holding(self):
        return R.pids(r"sing-box\.exe")

    @check("test_install_over_the_installed_copy_keeps_the_settings_and_runs_the_service")
    def test_quiet_uninstall_with_a_held_file_ends_with_2_and_keeps_its_entry(self):
        # A file that something holds (a sing-box.exe that still runs): the uninstall says it
        # failed, and the entry stays for another try.
        shutil.copy(R.standin, self.instdir / "sing-box.exe")
        (R.work / "held.json").write_text("{}")
        R.wine_start(self.instdir / "sing-box.exe", "run", "-c", R.winpath(R.work / "held.json"))
        self.wait(30, self.holding, "the stand-in sing-box.exe running", "it does not", R.wine_log)
        rc = R.uninstall()
        self.expect(rc == 2, "exit code 2", f"exit code {rc}", R.wine_log)
        kept = {"sing-box.exe": (self.instdir / "sing-box.exe").is_file(),
                "uninstall.exe": (self.instdir / "uninstall.exe").is_file(),
                "the entry": R.reg_query(UNINSTALL_KEY) is not None}
        self.expect(all(kept.values()), "the held file, the uninstaller and the entry in place",
                    "gone: " + ", ".join(k for k, v in kept.items() if not v))

    @check("test_silent_install_puts_the_zips_files_into_program_files")
    def test_quiet_uninstall_removes_all_but_the_data_folder(self):
        # Once the file is free, the same entry removes all.
        for pid in self.holding():
            try:
                os.kill(pid, 15)
            except OSError:
                pass
        self.wait(30, lambda: not self.holding(), "the stand-in sing-box.exe to end", "it still runs")
        rc = R.uninstall()
        self.expect(rc == 0, "exit code 0", f"exit code {rc}", R.wine_log)
        left = {
            "the folder": self.instdir.exists(),
            "the start menu's shortcut": self.startmenu.exists(),
            "the desktop's shortcut": self.desktop.exists(),
            UNINSTALL_KEY: R.reg_query(UNINSTALL_KEY) is not None,
            "the tunnel service": R.reg_query(SERVICE_KEY) is not None or bool(R.pids(r"orvelvpn-tunnel\.exe")),
            "the service's folder": (R.prefix / "drive_c/ProgramData/OrvelVPN").exists(),
        }
        self.expect(not any(left.values()), "nothing of the program left",
                    "left: " + ", ".join(k for k, v in left.items() if v),
                    "\n".join(self.installed()) if self.instdir.exists() else None, "the folder's files")
        self.expect(self.settings_kept(), "the data folder as it was", "settings.json changed or gone")


def window_shown():
    return subprocess.run(["xdotool", "search", "--name", "^Orvel VPN$"], env=R.env, capture_output=True,
                          timeout=30).returncode == 0


# --- 3. signing ---------------------------------------------------------------------------
class Signing(Case):
    @classmethod
    def setUpClass(cls):
        cls.signed = R.work / "signed"
        cls.sexe = R.work / "signed-zip/OrvelVPN/OrvelVPN.exe"

    def verify(self, path):
        result = subprocess.run(["osslsigncode", "verify", "-CAfile", str(R.keys / "ca.crt"), "-in", str(path)],
                                capture_output=True, text=True, timeout=60)
        return result.returncode == 0, result.stdout + result.stderr

    @check()
    def test_development_build_and_no_windows_sing_box_are_refused(self):
        # What the release must not be: a development build, or a sing-box.exe that is not a
        # 64-bit Windows program (a text, a DLL). Refused before anything is made.
        licence = str(R.keys / "sing-box-licence.txt")
        for why, build, env, reason in (
            ("a development build", ROOT / "build-windows", {}, "is a development build"),
            ("a text as sing-box.exe", R.build,
             {"ORVELVPN_SING_BOX_EXE": str(ROOT / "README.md"), "ORVELVPN_SING_BOX_LICENSE": licence},
             "is not a 64-bit Windows program"),
            ("a DLL as sing-box.exe", R.build,
             {"ORVELVPN_SING_BOX_EXE": str(R.app / "platforms/qwindows.dll"),
              "ORVELVPN_SING_BOX_LICENSE": licence},
             "is not a 64-bit Windows program"),
        ):
            with self.subTest(why):
                out_dir = R.work / "refused"
                result = subprocess.run(["bash", str(ROOT / "scripts/package-windows"), str(build), str(out_dir)],
                                        env=dict(os.environ, **env), capture_output=True, text=True, timeout=300)
                log = result.stdout + result.stderr
                self.expect(result.returncode != 0, f"{why} refused", "it was packaged", log, "package-windows")
                self.expect(not out_dir.exists(), "nothing left by the refused packaging", f"{out_dir} exists")
                self.expect(reason in log, f'the reason "{reason}"', "another", log, "package-windows")

    @check()
    def test_signed_packaging_says_so_and_its_checksums_match(self):
        try:
            rc = R.signed_packaging.wait(timeout=300)
        except subprocess.TimeoutExpired:
            rc = "none after 300 s"
        log = R.work / "signed.log"
        self.expect(rc == 0, "the signed packaging to end with 0", f"exit code {rc}", log)
        self.expect("signed OrvelVPN.exe and orvelvpn-tunnel.exe" in log.read_text(),
                    "the packaging log to say that it signed", "it does not", log)
        result = subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=self.signed, capture_output=True,
                                text=True)
        self.expect(result.returncode == 0, "SHA256SUMS matching the signed files", "a mismatch",
                    result.stdout + result.stderr, "sha256sum -c")
        zip_sum = sha256(self.signed / R.zip.name)
        manifest = (self.signed / "manifest.json").read_text()
        self.expect(f'"sha256": "{zip_sum}"' in manifest, f"the manifest naming the signed zip ({zip_sum})",
                    "another checksum", manifest, "manifest.json")
        with zipfile.ZipFile(self.signed / R.zip.name) as z:
            z.extractall(R.work / "signed-zip")

    @check("test_signed_packaging_says_so_and_its_checksums_match")
    def test_signed_package_carries_the_given_sing_box_and_its_licence(self):
        folder = self.sexe.parent
        self.expect((folder / "sing-box.exe").is_file() and sha256(folder / "sing-box.exe") == sha256(R.standin),
                    "the given sing-box.exe beside OrvelVPN.exe", "another file or none")
        self.expect((folder / "licenses/sing-box.txt").is_file(), "licenses/sing-box.txt", "none")

    @check("test_signed_packaging_says_so_and_its_checksums_match")
    def test_signed_files_verify_against_the_ca_and_the_unsigned_do_not(self):
        ok, log = self.verify(R.app / "OrvelVPN.exe")
        self.expect(not ok, "the unsigned package's exe without a signature", "one that verifies", log,
                    "osslsigncode")
        for path in (self.sexe, self.sexe.parent / "orvelvpn-tunnel.exe", self.signed / R.setup.name):
            with self.subTest(path.name):
                ok, log = self.verify(path)
                self.expect(ok, f"{path.name} verifying against the CA", "it does not", log, "osslsigncode")

    @check("test_signed_packaging_says_so_and_its_checksums_match",
           "test_quiet_uninstall_removes_all_but_the_data_folder")
    def test_signed_setup_installs_the_signed_exe_and_a_verifying_uninstaller(self):
        instdir = TheSetup.instdir
        rc = R.wine_run(["timeout", "120", "wine", str(self.signed / R.setup.name), "/S"],
                        timeout=150, check=False)
        self.expect(rc == 0, "the signed setup to end with 0", f"exit code {rc}", R.wine_log)
        ok, log = self.verify(instdir / "uninstall.exe")
        self.expect(ok, "the installed uninstall.exe verifying against the CA", "it does not", log, "osslsigncode")
        self.expect(sha256(instdir / "OrvelVPN.exe") == sha256(self.sexe), "the signed exe installed",
                    "another OrvelVPN.exe")
        self.wait(20, R.service_runs, "the signed service running", R.service_state, R.wine_log)
        rc = R.uninstall()
        self.expect(rc == 0, "the quiet uninstall of the signed copy to end with 0", f"exit code {rc}", R.wine_log)

    @check("test_signed_packaging_says_so_and_its_checksums_match")
    def test_a_changed_byte_fails_the_verification(self):
        data = bytearray(self.sexe.read_bytes())
        data[len(data) // 2] ^= 0xFF
        changed = R.work / "changed.exe"
        changed.write_bytes(data)
        ok, log = self.verify(changed)
        self.expect(not ok, "a changed byte to fail the verification", "it verifies", log, "osslsigncode")

    @check("test_signed_packaging_says_so_and_its_checksums_match")
    def test_without_its_signature_the_exe_is_the_unsigned_one(self):
        # But for the PE checksum field (at the PE header + 88) and the zero padding to 8
        # bytes that signing adds.
        unsigned = R.work / "unsigned.exe"
        result = subprocess.run(["osslsigncode", "remove-signature", "-in", str(self.sexe), "-out", str(unsigned)],
                                capture_output=True, text=True, timeout=60)
        self.expect(result.returncode == 0, "remove-signature to succeed", f"exit code {result.returncode}",
                    result.stdout + result.stderr, "osslsigncode")

        def normalised(path):
            data = bytearray(path.read_bytes())
            at = pe_offset(data) + 88
            data[at:at + 4] = bytes(4)
            return bytes(data)

        plain, back = normalised(R.app / "OrvelVPN.exe"), normalised(unsigned)
        extra = len(back) - len(plain)
        self.expect(0 <= extra < 8, "at most 7 bytes of padding more than the unsigned exe", f"{extra} bytes")
        first = next((i for i, (a, b) in enumerate(zip(plain, back)) if a != b), None)
        self.expect(first is None, "the same bytes as the unsigned exe", f"a difference at offset {first}")
        self.expect(not back[len(plain):].strip(b"\0"), "zeros after the unsigned exe's end",
                    repr(back[len(plain):]))


def load_tests(loader, tests, pattern):
    """The checks in the order they are written: each section builds on the one before."""
    suite = unittest.TestSuite()
    for case in (TheZip, TheSetup, Signing):
        for name, member in vars(case).items():
            if name.startswith("test_") and callable(member):
                suite.addTest(case(name))
    return suite


# The exit code CTest takes for a skip (SKIP_RETURN_CODE).
SKIPPED = 77


def main():
    global R
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.environ.get("ORVELVPN_RELEASE_BUILD") or ROOT / "build-windows-release")
    parser.add_argument("--dist", default=os.environ.get("ORVELVPN_RELEASE_DIST") or ROOT / "dist")
    parser.add_argument("--standin", required=True)
    parser.add_argument("--runner", required=True)
    args, rest = parser.parse_known_args()
    R = Release(args)
    missing = [str(p) for p in R.needed() if not p.is_file()]
    if missing:
        # A plain ctest of the Windows build before any packaging skips it; CI runs every test.
        print("release_test: no " + ", ".join(missing) + " (scripts/package-windows, scripts/build-windows)",
              file=sys.stderr)
        return 1 if os.environ.get("CI") else SKIPPED
    started = time.monotonic()
    try:
        R.start()
        print(f"release_test: Wine prefix {R.prefix}, display {R.env['DISPLAY']}, proxies at the closed port "
              f"{R.port} ({time.monotonic() - started:.0f} s)", flush=True)
        program = unittest.main(module=sys.modules[__name__], argv=[sys.argv[0], *rest], verbosity=2, exit=False)
    finally:
        R.stop()
    print(f"release_test: {time.monotonic() - started:.0f} s in all")
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
