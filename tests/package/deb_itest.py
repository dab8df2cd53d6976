#!/usr/bin/env python3
"""The Debian packages from end to end, as a person installing them would meet them.

Builds the two packages with cpack from the build tree (veltosend, the
desktop program; veltosend-relay, the relay service), checks what they hold
(the file lists, the launcher entry, the icons, the unit, the documents, the
declared dependencies, stripped and hardened binaries) and what lintian says
of them, lets apt resolve them, installs the relay package alone (it must
bring no desktop with it) and then the program, starts the installed program
headless inside a network namespace of its own (loopback only: the program
starts discovery as soon as it runs) and asks it for /api/status, starts the
installed relay the same way, then removes both packages again.

Needs root (dpkg, ip netns). Environment: VELTOSEND_BUILD (the build tree),
VELTOSEND_SRC (the source root), VELTOSEND_VERSION (the project version).

It refuses to run, rather than touch anything that isn't its own, while
either package is installed by someone else, while a program from /usr/bin/veltosend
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
RELAY_PACKAGE = "veltosend-relay"
PACKAGES = (PACKAGE, RELAY_PACKAGE)
APP_ID = "com.velto.send"
LAUNCHER = f"usr/share/applications/{APP_ID}.app.desktop"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
PROGRAM = "/usr/bin/veltosend"
RELAY = "/usr/bin/veltosend-relay"
RELAY_PORT = 18787
RELAY_UNIT = "usr/lib/systemd/system/veltosend-relay.service"
# Each binary's manual page, where the source tree has it (docs/).
MAN_PAGES = {"usr/bin/veltosend": ("docs/veltosend.1", "usr/share/man/man1/veltosend.1.gz"),
             "usr/bin/veltosend-relay": ("docs/veltosend-relay.8", "usr/share/man/man8/veltosend-relay.8.gz")}


def changelog_name(version):
    """Debian's name for the changelog: a native version (no revision) has changelog.gz."""
    return "changelog.Debian.gz" if "-" in version else "changelog.gz"


def doc_files(package):
    d = f"usr/share/doc/{package}"
    return {f"{d}/README.md": 0o644, f"{d}/copyright": 0o644,
            f"{d}/{changelog_name(os.environ.get('VELTOSEND_VERSION', ''))}": 0o644}


def man_files(*binaries):
    return {MAN_PAGES[b][1]: 0o644 for b in binaries if os.path.exists(os.path.join(SRC, MAN_PAGES[b][0]))}


EXPECTED_FILES = {
    PACKAGE: {
        "usr/bin/veltosend": 0o755,
        LAUNCHER: 0o644,
        **doc_files(PACKAGE),
        **man_files("usr/bin/veltosend"),
        **{f"usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png": 0o644 for s in ICON_SIZES},
    },
    RELAY_PACKAGE: {
        "usr/bin/veltosend-relay": 0o755,
        RELAY_UNIT: 0o644,
        **doc_files(RELAY_PACKAGE),
        **man_files("usr/bin/veltosend-relay"),
    },
}
# What the relay package must not bring to a server, directly or through its
# dependencies: the toolkit, its web engine, fonts.
DESKTOP_ONLY = re.compile(r"^(libqt6|qt6-|fonts-)")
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

def installed_status(package=PACKAGE):
    r = run(["dpkg-query", "-W", "-f=${Status}", package], check=False)
    return r.stdout.strip() if r.returncode == 0 else ""


def is_installed(package=PACKAGE):
    st = installed_status(package)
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
    run(APT + ["purge", "-y", "-q", *PACKAGES], env=APT_ENV)


def preflight():
    if os.geteuid() != 0:
        raise Refused("the package test installs a package: run it as root")
    present = [p for p in PACKAGES if is_installed(p)]
    if present:
        if not os.path.exists(MARKER):
            raise Refused(f"{', '.join(present)} already installed on this machine "
                          f"({', '.join(installed_status(p) for p in present)}), not by this test; remove it first "
                          f"(apt-get remove {' '.join(present)}) or run the test elsewhere")
        print(f"removing {', '.join(present)} left installed by an earlier run of this test")
        purge()
        os.unlink(MARKER)
    pids = installed_program_pids()
    if pids:
        raise Refused(f"{PROGRAM} (or the relay) is running (pid {', '.join(map(str, pids))}); quit it first")
    holder = port_holder(PORT)
    if holder:
        raise Refused(f"port {PORT} is in use here; stop the program holding it first:\n{holder}")


# ---------------------------------------------------------------- the package file

def build_packages(out_dir):
    """{package name: .deb} of the two packages cpack makes."""
    build = os.environ["VELTOSEND_BUILD"]
    run(["cpack", "-G", "DEB", "-B", out_dir, "--config", os.path.join(build, "CPackConfig.cmake")])
    debs = glob.glob(os.path.join(out_dir, "*.deb"))
    by_name = {os.path.basename(d).split("_")[0]: d for d in debs}
    if len(debs) != len(PACKAGES) or set(by_name) != set(PACKAGES):
        raise LabError(f"cpack made {debs!r} in {out_dir}")
    return by_name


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


def lintian_findings(deb):
    """lintian's errors and warnings on deb (lines "E: ..." and "W: ..."),
    and all it printed. A missing manual page is let through only for a
    binary whose page is not in the source tree yet."""
    r = run(["lintian", "--info", "--display-info", "--pedantic", deb], check=False)
    bad = []
    for line in r.stdout.splitlines():
        if not line.startswith(("E: ", "W: ")):
            continue
        m = re.search(r": no-manual-page \[(\S+)\]$", line)
        if m and m.group(1) in MAN_PAGES and not os.path.exists(os.path.join(SRC, MAN_PAGES[m.group(1)][0])):
            print(f"note {line} (its page is not in the tree yet)")
            continue
        bad.append(line)
    # lintian exits 1 on findings, 2 when it could not run at all.
    if r.returncode not in (0, 1) or "E: " in r.stderr:
        bad.append(f"lintian failed ({r.returncode}): {r.stderr.strip()[-500:]}")
    return bad, r.stdout


def elf_facts(path):
    """What readelf says of an ELF file: its section names, dynamic flags,
    program headers, type and dynamic symbols."""
    sections = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", run(["readelf", "-S", "-W", path]).stdout, re.M))
    dynamic = run(["readelf", "-d", "-W", path]).stdout
    headers = run(["readelf", "-l", "-W", path]).stdout
    elf_type = re.search(r"^\s*Type:\s+(\S+)", run(["readelf", "-h", path]).stdout, re.M).group(1)
    symbols = run(["readelf", "--dyn-syms", "-W", path]).stdout
    return sections, dynamic, headers, elf_type, symbols


def hardening_problems(path, fortify=True):
    """The hardening a binary lacks: hardening-check's verdict where devscripts
    is installed, else the same read off readelf (PIE, RELRO, BIND_NOW, the
    stack protector, fortified libc calls)."""
    if shutil.which("hardening-check"):
        skip = [] if fortify else ["--nofortify"]
        r = run(["hardening-check", *skip, path], check=False)
        return [] if r.returncode == 0 else [r.stdout.strip()]
    sections, dynamic, headers, elf_type, symbols = elf_facts(path)
    problems = []
    if elf_type != "DYN":
        problems.append(f"not position-independent ({elf_type})")
    if "GNU_RELRO" not in headers:
        problems.append("no RELRO")
    if not re.search(r"\(FLAGS\)\s+.*BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b", dynamic):
        problems.append("no BIND_NOW")
    if "__stack_chk_fail" not in symbols:
        problems.append("no stack protector")
    if fortify and not re.search(r"\b__\w+_chk@", symbols):
        problems.append("no fortified functions")
    return problems


def gzip_header(path):
    with open(path, "rb") as f:
        head = f.read(10)
    return head


def check_package_file(package, deb, tmp):
    """The checks every package gets: name, control fields, lintian,
    documents, file list, stripped and hardened binaries. Returns the
    control fields and the folder the package was unpacked in."""
    version = os.environ.get("VELTOSEND_VERSION", "")
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    check(f"{package}: package file name", os.path.basename(deb) == f"{package}_{version}_{arch}.deb",
          os.path.basename(deb))

    fields = control_fields(deb)
    check(f"{package}: control: package, version, architecture",
          (fields.get("Package"), fields.get("Version"), fields.get("Architecture")) == (package, version, arch),
          fields)

    bad, report = lintian_findings(deb)
    tags = [line for line in report.splitlines() if line and not line.startswith("N:")]
    print(f"lintian {package}: " + ("\n  ".join([""] + tags) if tags else "(nothing)"))
    check(f"{package}: lintian reports no error and no warning", not bad, "\n".join(bad))

    expected = EXPECTED_FILES[package]
    files, others = file_list(deb)
    check(f"{package}: file list", files == expected and not others,
          f"extra {sorted(set(files) - set(expected))}, missing {sorted(set(expected) - set(files))}, "
          f"modes {[(p, oct(m)) for p, m in files.items() if expected.get(p) not in (None, m)]}, "
          f"links/others {others}")

    root = os.path.join(tmp, package)
    run(["dpkg-deb", "-x", deb, root])
    copyright_file = os.path.join(root, f"usr/share/doc/{package}/copyright")
    text = open(copyright_file, encoding="utf-8").read() if os.path.exists(copyright_file) else ""
    check(f"{package}: machine-readable copyright file",
          text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
          and re.search(r"^Files: \*$", text, re.M) and re.search(r"^License: \S", text, re.M), text[:300])
    changelog = os.path.join(root, f"usr/share/doc/{package}/{changelog_name(version)}")
    head = gzip_header(changelog) if os.path.exists(changelog) else b""
    # gzip -n: no file name (flag bit 3) and no time stamp.
    entry = run(["zcat", changelog], check=False).stdout.splitlines()[:1] if head else []
    check(f"{package}: changelog, compressed without name or time stamp, its latest entry this version",
          head[:2] == b"\x1f\x8b" and not head[3] & 0x08 and head[4:8] == b"\0\0\0\0"
          and entry and re.match(rf"^veltosend \({re.escape(version)}\) ", entry[0]), (head, entry))

    for binary in (p for p in expected if p.startswith("usr/bin/")):
        path = os.path.join(root, binary)
        sections = elf_facts(path)[0]
        check(f"{package}: {binary} stripped, without the compiler's notes",
              not sections & {".comment", ".note", ".symtab"} and not any(s.startswith(".debug") for s in sections),
              sorted(sections))
        problems = hardening_problems(path)
        check(f"{package}: {binary} hardened", not problems, problems)
    return fields, root


def check_desktop_package(deb, tmp):
    fields, root = check_package_file(PACKAGE, deb, tmp)
    depends = dependency_names(fields.get("Depends"))
    recommends = dependency_names(fields.get("Recommends"))
    check("recommends the CJK fonts, Qt's translations and the mDNS daemon",
          {"fonts-noto-cjk", "fonts-wqy-microhei", "qt6-translations-l10n", "avahi-daemon"} <= recommends,
          fields.get("Recommends"))
    check("no font in Depends", not any(n.startswith("fonts-") for n in depends), fields.get("Depends"))
    # Every library the binaries link comes from a package the package
    # depends on: dpkg-shlibdeps read them off the binaries, with or without
    # the Qt shell.
    build = os.environ["VELTOSEND_BUILD"]
    binaries = ["veltosend"]
    # The desktop shell rides inside the program as a shared object; its
    # libraries must be declared all the same.
    shell = os.path.join(build, "generated", "veltosend-shell.so")
    if os.path.exists(shell):
        binaries.append(os.path.join("generated", "veltosend-shell.so"))
        check("depends on Qt's X11 platform plugin", "qt6-qpa-plugins" in depends, fields.get("Depends"))
        # A version on Qt is what only dpkg-shlibdeps knows (the symbols files).
        check("Qt dependencies computed, with versions",
              re.search(r"(^|,\s*)libqt6\S+ \(>= [^)]+\)", fields.get("Depends", "")), fields.get("Depends"))
        problems = hardening_problems(shell, fortify=False)
        check("the shell module hardened", not problems, problems)
    else:
        check("a headless build depends on no Qt", not any(DESKTOP_ONLY.match(n) for n in depends),
              fields.get("Depends"))
    for binary in binaries:
        owners = packages_of_linked_libraries(os.path.join(build, binary))
        missing = {so: pkg for so, pkg in owners.items() if pkg is None or pkg not in depends}
        check(f"depends covers the libraries {binary} links", bool(owners) and not missing,
              f"not declared: {missing}; Depends: {fields.get('Depends')}")

    launcher = os.path.join(root, LAUNCHER)
    r = run(["desktop-file-validate", launcher], check=False)
    check("launcher entry validates", r.returncode == 0 and not r.stdout.strip(), r.stdout + r.stderr)
    e = desktop_entry(launcher)
    check("launcher starts the installed program with the application's icon and window class",
          (e.get("Type"), e.get("Exec", "").split(" ")[0], e.get("Icon"), e.get("StartupWMClass"))
          == ("Application", PROGRAM, APP_ID, "VeltoSend") and e.get("Name"), e)

    embedded = os.path.join(build, "generated", "icon.png")
    for s in ICON_SIZES:
        icon = os.path.join(root, f"usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png")
        check(f"icon {s}x{s}", os.path.exists(icon) and png_size(icon) == (s, s), png_size(icon))
    with open(embedded, "rb") as a, open(os.path.join(root, f"usr/share/icons/hicolor/512x512/apps/{APP_ID}.png"),
                                          "rb") as b:
        check("the 512 icon is the program's own", a.read() == b.read())


def dependency_closure(names):
    """Every package apt would consider for names through Depends and
    Pre-Depends, recursively (virtual packages as <name>)."""
    if not names:
        return set()
    r = run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests", "--no-conflicts",
             "--no-breaks", "--no-replaces", "--no-enhances", *sorted(names)], check=False)
    closure = set()
    for line in r.stdout.splitlines():
        line = line.strip()
        line = line.split(":", 1)[1].strip() if ":" in line and line.split(":", 1)[0].endswith("Depends") else line
        closure.add(line.strip("<>| "))
    return closure


def check_relay_package(deb, tmp):
    fields, root = check_package_file(RELAY_PACKAGE, deb, tmp)
    depends = dependency_names(fields.get("Depends"))
    declared = depends | dependency_names(fields.get("Recommends"))
    check("relay package names no toolkit, web engine or font",
          not any(DESKTOP_ONLY.match(n) for n in declared), fields)
    pulled = sorted(n for n in dependency_closure(depends) if DESKTOP_ONLY.match(n))
    check("relay package's dependencies pull in no toolkit, web engine or font", not pulled, pulled)
    build = os.environ["VELTOSEND_BUILD"]
    owners = packages_of_linked_libraries(os.path.join(build, "veltosend-relay"))
    missing = {so: pkg for so, pkg in owners.items() if pkg is None or pkg not in depends}
    check("depends covers the libraries veltosend-relay links", bool(owners) and not missing,
          f"not declared: {missing}; Depends: {fields.get('Depends')}")

    unit = unit_entries(os.path.join(root, RELAY_UNIT))
    check("relay unit starts the installed relay as a dynamic user with a state folder",
          unit.get("ExecStart", "").split(" ")[0] == RELAY and unit.get("DynamicUser") == "yes"
          and unit.get("StateDirectory") == "veltosend-relay" and unit.get("KillSignal") == "SIGTERM"
          and "VELTOSEND_RELAY_DATA=/var/lib/veltosend-relay" in unit.get("Environment", []), unit)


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
        debs = build_packages(tmp)
        check_desktop_package(debs[PACKAGE], tmp)
        check_relay_package(debs[RELAY_PACKAGE], tmp)

        # A server installs the relay alone: apt brings nothing of the desktop.
        sim = run(APT + ["install", "--simulate", "-q", debs[RELAY_PACKAGE]], check=False, env=APT_ENV)
        desktop = sorted(set(m for m in re.findall(r"^Inst (\S+)", sim.stdout, re.M) if DESKTOP_ONLY.match(m)))
        check("apt resolves the relay package alone, without the desktop's packages",
              sim.returncode == 0 and re.search(rf"^Inst {RELAY_PACKAGE} ", sim.stdout, re.M) and not desktop,
              f"{desktop}\n" + sim.stdout[-2000:] + sim.stderr[-2000:])
        sim = run(APT + ["install", "--simulate", "-q", debs[PACKAGE]], check=False, env=APT_ENV)
        check("apt resolves the dependencies", sim.returncode == 0 and re.search(rf"^Inst {PACKAGE} ", sim.stdout, re.M),
              sim.stdout[-2000:] + sim.stderr[-2000:])

        open(MARKER, "w").close()
        installed_here = True
        run(APT + ["install", "-y", "-q", "--no-install-recommends", debs[RELAY_PACKAGE]], env=APT_ENV)
        check("relay package installed", is_installed(RELAY_PACKAGE) and not is_installed(PACKAGE),
              (installed_status(RELAY_PACKAGE), installed_status(PACKAGE)))
        check("relay package puts its unit in place", os.path.isfile("/" + RELAY_UNIT) and os.path.isfile(RELAY))
        r = run(["systemd-analyze", "verify", "/" + RELAY_UNIT], check=False)
        check("installed relay unit verifies", r.returncode == 0, r.stdout + r.stderr)
        wants = glob.glob("/etc/systemd/system/*.wants/veltosend-relay.service")
        check("relay unit installed but not enabled", not wants, wants)

        run(APT + ["install", "-y", "-q", "--no-install-recommends", debs[PACKAGE]], env=APT_ENV)
        check("package installed", is_installed(), installed_status())
        r = run(["desktop-file-validate", "/" + LAUNCHER], check=False)
        check("installed launcher entry validates", r.returncode == 0 and not r.stdout.strip(), r.stdout)
        run_installed()

        purge()
        installed_here = False
        os.unlink(MARKER)
        leftovers = [p for files in EXPECTED_FILES.values() for p in files if os.path.exists("/" + p)]
        check("packages removed with their files", not any(is_installed(p) for p in PACKAGES) and not leftovers,
              f"{[installed_status(p) for p in PACKAGES]} {leftovers}")
    except Exception as e:  # noqa: BLE001 - reported, and the packages still go
        failures.append(str(e).splitlines()[0] if str(e) else type(e).__name__)
        print(f"FAIL {type(e).__name__}: {e}")
    finally:
        if installed_here:
            try:
                purge()
                os.unlink(MARKER)
            except (LabError, OSError) as e:
                print(f"could not remove the packages: {e}", file=sys.stderr)
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"package: {passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
