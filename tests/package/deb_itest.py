#!/usr/bin/env python3
"""The Debian package from end to end, as a person installing it would meet it.

Builds the package with cpack from the build tree, checks what it holds (the
file list, the launcher entry, the icons, the declared dependencies), lets apt
resolve it, installs it for real, starts the installed program headless inside
a network namespace of its own (loopback only: the program starts discovery as
soon as it runs) and asks it for /api/status, starts the installed relay the
same way, then removes the package again.

Needs root (dpkg, ip netns). Environment: VELTOSEND_BUILD (the build tree),
VELTOSEND_SRC (the source root), VELTOSEND_VERSION (the project version).

It refuses to run, rather than touch anything that isn't its own, while the
package is installed by someone else, while a program from /usr/bin/veltosend
runs or while port 8899 is held in this namespace. A package this test left
installed after a crash (it marks its installs) is removed first.
"""

import fcntl
import glob
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

SRC = os.environ.get("VELTOSEND_SRC") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "lab"))

from netlab import PORT, LabError, LoopbackHost  # noqa: E402

PACKAGE = "veltosend"
APP_ID = "com.velto.send"
LAUNCHER = f"usr/share/applications/{APP_ID}.app.desktop"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
PROGRAM = "/usr/bin/veltosend"
RELAY = "/usr/bin/veltosend-relay"
RELAY_PORT = 18787
RELAY_UNIT = "usr/lib/systemd/system/veltosend-relay.service"
EXPECTED_FILES = {
    "usr/bin/veltosend": 0o755,
    "usr/bin/veltosend-relay": 0o755,
    RELAY_UNIT: 0o644,
    LAUNCHER: 0o644,
    "usr/share/doc/veltosend/README.md": 0o644,
    **{f"usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png": 0o644 for s in ICON_SIZES},
}
# Marks an installation made by this test, so that a crashed run's leftover
# can be told from a package somebody installed on purpose.
MARKER = "/var/tmp/veltosend-package-test.installed"
LOCK = "/run/lock/veltosend-package-test.lock"
APT = ["apt-get", "-o", "DPkg::Lock::Timeout=300"]
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")

failures = []
passed = 0


class Refused(RuntimeError):
    """The machine is not in a state this test may touch."""


def run(argv, check=True, timeout=600, env=None):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env)
    if check and r.returncode != 0:
        raise LabError(f"command failed ({r.returncode}): {' '.join(argv)}\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}")
    return r


def check(name, cond, detail=""):
    global passed
    if cond:
        passed += 1
        print(f"ok   {name}")
    else:
        failures.append(name)
        print(f"FAIL {name}: {detail}")


# ---------------------------------------------------------------- machine state

def installed_status():
    r = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], check=False)
    return r.stdout.strip() if r.returncode == 0 else ""


def is_installed():
    st = installed_status()
    return bool(st) and not st.endswith("not-installed") and not st.endswith("config-files")


def installed_program_pids():
    pids = []
    for exe in glob.glob("/proc/[0-9]*/exe"):
        try:
            target = os.readlink(exe)
        except OSError:
            continue
        if target in (PROGRAM, PROGRAM + " (deleted)", RELAY, RELAY + " (deleted)"):
            pids.append(int(exe.split("/")[2]))
    return pids


def port_holder(port):
    """The listener on TCP port in this (the root) namespace, or ""."""
    r = run(["ss", "-Hltnp", "sport", "=", f":{port}"], check=False)
    return r.stdout.strip()


def purge():
    run(APT + ["purge", "-y", "-q", PACKAGE], env=APT_ENV)


def preflight():
    if os.geteuid() != 0:
        raise Refused("the package test installs a package: run it as root")
    if is_installed():
        if not os.path.exists(MARKER):
            raise Refused(f"{PACKAGE} is already installed on this machine ({installed_status()}), not by this "
                          f"test; remove it first (apt-get remove {PACKAGE}) or run the test elsewhere")
        print(f"removing {PACKAGE} left installed by an earlier run of this test")
        purge()
        os.unlink(MARKER)
    pids = installed_program_pids()
    if pids:
        raise Refused(f"{PROGRAM} (or the relay) is running (pid {', '.join(map(str, pids))}); quit it first")
    holder = port_holder(PORT)
    if holder:
        raise Refused(f"port {PORT} is in use here; stop the program holding it first:\n{holder}")


# ---------------------------------------------------------------- the package file

def build_package(out_dir):
    build = os.environ["VELTOSEND_BUILD"]
    run(["cpack", "-G", "DEB", "-B", out_dir, "--config", os.path.join(build, "CPackConfig.cmake")])
    debs = glob.glob(os.path.join(out_dir, f"{PACKAGE}_*.deb"))
    if len(debs) != 1:
        raise LabError(f"cpack made {debs!r} in {out_dir}")
    return debs[0]


def control_fields(deb):
    text = run(["dpkg-deb", "-f", deb]).stdout
    fields, key = {}, None
    for line in text.splitlines():
        if line.startswith((" ", "\t")) and key:
            fields[key] += "\n" + line.strip()
            continue
        k, _, v = line.partition(":")
        key = k.strip()
        fields[key] = v.strip()
    return fields


def dependency_names(field):
    """Package names of a Depends/Recommends field ("a (>= 1) | b, c")."""
    names = set()
    for part in re.split(r"[,|]", field or ""):
        part = part.strip()
        if part:
            names.add(re.split(r"[\s(:]", part, 1)[0])
    return names


def packages_of_linked_libraries(binary):
    """{soname: Debian package holding it (None if none does)} for the
    libraries `binary` links directly."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run(["readelf", "-d", binary]).stdout)
    ldd = run(["ldd", binary]).stdout
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", ldd, re.M))
    # The dynamic loader is listed by its path alone.
    resolved.update((os.path.basename(p), p) for p in re.findall(r"^\s*(/\S+) \(0x", ldd, re.M))
    owners = {}
    for soname in needed:
        owners[soname] = None
        path = resolved.get(soname)
        if not path:
            continue
        # dpkg knows each file by the path its package ships, /lib or /usr/lib.
        real = os.path.realpath(path)
        candidates = [path, real] + [p.replace("/usr/lib/", "/lib/", 1) for p in (path, real)] + \
                     [p.replace("/lib/", "/usr/lib/", 1) for p in (path, real) if p.startswith("/lib/")]
        for candidate in candidates:
            r = run(["dpkg-query", "-S", candidate], check=False)
            if r.returncode == 0:
                owners[soname] = r.stdout.split(":")[0].strip()
                break
    return owners


def file_list(deb):
    """{path: mode} of the regular files in the package, and its other paths."""
    files, others = {}, []
    for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines():
        cols = line.split(None, 5)
        perms, path = cols[0], cols[5].split(" -> ")[0]
        path = path[2:] if path.startswith("./") else path
        if perms.startswith("-"):
            mode = 0
            for i, ch in enumerate(perms[1:10]):
                if ch != "-":
                    mode |= 1 << (8 - i)
            files[path] = mode
        elif not perms.startswith("d"):
            others.append(line)
    return files, others


def desktop_entry(path):
    entry, section = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("["):
                section = line
            elif section == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                k, _, v = line.partition("=")
                entry[k] = v
    return entry


def unit_entries(path):
    """The keys of a systemd unit; Environment lists every value."""
    entries = {"Environment": []}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", "[")) or "=" not in line:
                continue
            k, _, v = line.partition("=")
            if k == "Environment":
                entries[k].append(v)
            else:
                entries[k] = v
    return entries


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def check_package_file(deb, tmp):
    version = os.environ.get("VELTOSEND_VERSION", "")
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    check("package file name", os.path.basename(deb) == f"{PACKAGE}_{version}_{arch}.deb", os.path.basename(deb))

    fields = control_fields(deb)
    check("control: package, version, architecture",
          (fields.get("Package"), fields.get("Version"), fields.get("Architecture")) == (PACKAGE, version, arch),
          fields)
    depends = dependency_names(fields.get("Depends"))
    recommends = dependency_names(fields.get("Recommends"))
    check("recommends the CJK font and the mDNS daemon", {"fonts-noto-cjk", "avahi-daemon"} <= recommends,
          fields.get("Recommends"))
    # Every library the binaries link comes from a package the package
    # depends on: dpkg-shlibdeps read them off the binaries, with or without
    # the Qt shell.
    build = os.environ["VELTOSEND_BUILD"]
    binaries = ["veltosend", "veltosend-relay"]
    # The desktop shell rides inside the program as a shared object; its
    # libraries must be declared all the same.
    if os.path.exists(os.path.join(build, "generated", "veltosend-shell.so")):
        binaries.append(os.path.join("generated", "veltosend-shell.so"))
        check("depends on Qt's X11 platform plugin and a CJK font",
              {"qt6-qpa-plugins", "fonts-noto-cjk", "fonts-wqy-microhei"} <= depends, fields.get("Depends"))
    for binary in binaries:
        owners = packages_of_linked_libraries(os.path.join(build, binary))
        missing = {so: pkg for so, pkg in owners.items() if pkg is None or pkg not in depends}
        check(f"depends covers the libraries {binary} links", bool(owners) and not missing,
              f"not declared: {missing}; Depends: {fields.get('Depends')}")

    files, others = file_list(deb)
    check("file list", files == EXPECTED_FILES and not others,
          f"extra {sorted(set(files) - set(EXPECTED_FILES))}, missing {sorted(set(EXPECTED_FILES) - set(files))}, "
          f"modes {[(p, oct(m)) for p, m in files.items() if EXPECTED_FILES.get(p) not in (None, m)]}, "
          f"links/others {others}")

    root = os.path.join(tmp, "extracted")
    run(["dpkg-deb", "-x", deb, root])
    launcher = os.path.join(root, LAUNCHER)
    r = run(["desktop-file-validate", launcher], check=False)
    check("launcher entry validates", r.returncode == 0 and not r.stdout.strip(), r.stdout + r.stderr)
    e = desktop_entry(launcher)
    check("launcher starts the installed program with the application's icon and window class",
          (e.get("Type"), e.get("Exec", "").split(" ")[0], e.get("Icon"), e.get("StartupWMClass"))
          == ("Application", PROGRAM, APP_ID, "VeltoSend") and e.get("Name"), e)

    unit = unit_entries(os.path.join(root, RELAY_UNIT))
    check("relay unit starts the installed relay as a dynamic user with a state folder",
          unit.get("ExecStart", "").split(" ")[0] == RELAY and unit.get("DynamicUser") == "yes"
          and unit.get("StateDirectory") == "veltosend-relay" and unit.get("KillSignal") == "SIGTERM"
          and "VELTOSEND_RELAY_DATA=/var/lib/veltosend-relay" in unit.get("Environment", []), unit)

    embedded = os.path.join(build, "generated", "icon.png")
    for s in ICON_SIZES:
        icon = os.path.join(root, f"usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png")
        check(f"icon {s}x{s}", os.path.exists(icon) and png_size(icon) == (s, s), png_size(icon))
    with open(embedded, "rb") as a, open(os.path.join(root, f"usr/share/icons/hicolor/512x512/apps/{APP_ID}.png"),
                                          "rb") as b:
        check("the 512 icon is the program's own", a.read() == b.read())


# ---------------------------------------------------------------- installed

def run_installed():
    with LoopbackHost("vspkg") as host:
        app = host.start([PROGRAM])
        r = host.wait_http("GET", "/api/status", timeout=30.0, proc=app)
        s = r.json() if r.status == 200 else {}
        check("installed program answers /api/status on 127.0.0.1",
              (s.get("service"), s.get("version"), s.get("port")) == ("VeltoSend", os.environ.get("VELTOSEND_VERSION"),
                                                                      PORT), s)
        page = host.http("GET", "/ui")
        check("installed program serves its page", page.status == 200 and "维托速递" in page.text, page.status)
        check("installed program keeps its files in the HOME it was given",
              os.path.exists(host.config_path) and os.path.isdir(host.recv_dir), host.home)

        data = os.path.join(host.dir, "relay-data")
        os.makedirs(data)
        relay = host.start([RELAY, "--listen", f"127.0.0.1:{RELAY_PORT}", "--data", data])
        rr = host.wait_http("GET", "/", port=RELAY_PORT, timeout=15.0, proc=relay)
        check("installed relay answers", rr.status == 200 and rr.json().get("service") == "veltosend-relay", rr)

        check("installed relay stops on SIGTERM", host.stop(relay) == 0, relay.tail())
        check("installed program stops on SIGTERM with status 0", host.stop(app) == 0, app.tail())


def main():
    lock = open(LOCK, "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        preflight()
    except Refused as e:
        print(f"package test refused: {e}", file=sys.stderr)
        return 1

    tmp = tempfile.mkdtemp(prefix="veltosend-package-test.")
    installed_here = False
    try:
        deb = build_package(tmp)
        check_package_file(deb, tmp)

        sim = run(APT + ["install", "--simulate", "-q", deb], check=False, env=APT_ENV)
        check("apt resolves the dependencies", sim.returncode == 0 and re.search(rf"^Inst {PACKAGE} ", sim.stdout, re.M),
              sim.stdout[-2000:] + sim.stderr[-2000:])

        open(MARKER, "w").close()
        installed_here = True
        run(APT + ["install", "-y", "-q", "--no-install-recommends", deb], env=APT_ENV)
        check("package installed", is_installed(), installed_status())
        r = run(["desktop-file-validate", "/" + LAUNCHER], check=False)
        check("installed launcher entry validates", r.returncode == 0 and not r.stdout.strip(), r.stdout)
        r = run(["systemd-analyze", "verify", "/" + RELAY_UNIT], check=False)
        check("installed relay unit verifies", r.returncode == 0, r.stdout + r.stderr)
        wants = glob.glob("/etc/systemd/system/*.wants/veltosend-relay.service")
        check("relay unit installed but not enabled", not wants, wants)
        run_installed()

        purge()
        installed_here = False
        os.unlink(MARKER)
        leftovers = [p for p in EXPECTED_FILES if os.path.exists("/" + p)]
        check("package removed with its files", not is_installed() and not leftovers,
              f"{installed_status()} {leftovers}")
    except Exception as e:  # noqa: BLE001 - reported, and the package still goes
        failures.append(str(e).splitlines()[0] if str(e) else type(e).__name__)
        print(f"FAIL {type(e).__name__}: {e}")
    finally:
        if installed_here:
            try:
                purge()
                os.unlink(MARKER)
            except (LabError, OSError) as e:
                print(f"could not remove the package: {e}", file=sys.stderr)
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"package: {passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
