"""What the browser needs from the system: the shared libraries that its
executable and its bundled libraries name, whether the dynamic loader would
find each, the Debian/Ubuntu package that provides a missing one, and the
apt-get command that installs them.

Nothing here runs the browser or `ldd` (which may run the program it is
asked about): the needs are read from each object's ELF dynamic section
(DT_NEEDED, DT_RUNPATH, DT_RPATH) and searched for as the loader searches --
the object's RPATH (and its loaders', when it has no RUNPATH),
LD_LIBRARY_PATH, its RUNPATH, the loader cache (/etc/ld.so.cache), then the
default and multiarch directories -- taking only a file of the object's own
ELF class and machine.  A library shipped inside the browser's tree counts as
found.  The libraries found are searched in turn, so a library that a found
one needs is not missed either.
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
import struct
import subprocess
from dataclasses import dataclass, field
from pathlib import Path
from typing import BinaryIO, Dict, Iterable, List, Mapping, NamedTuple, Optional, Sequence, Set, TextIO, Tuple

ELF_MAGIC = b"\x7fELF"
LOADER_CACHE = Path("/etc/ld.so.cache")
OS_RELEASE = Path("/etc/os-release")
APT_INSTALL = ("apt-get", "install", "-y", "--no-install-recommends")
APT_UPDATE = ("apt-get", "update")

# The Debian/Ubuntu packages of the libraries Chromium builds load: the
# first of a library's packages that the system's apt knows is the one used
# (the first when apt knows none).
PACKAGES: Dict[str, Tuple[str, ...]] = {
    "libnss3.so": ("libnss3",),
    "libnssutil3.so": ("libnss3",),
    "libsmime3.so": ("libnss3",),
    "libssl3.so": ("libnss3",),
    "libnspr4.so": ("libnspr4",),
    "libplc4.so": ("libnspr4",),
    "libplds4.so": ("libnspr4",),
    "libgbm.so.1": ("libgbm1",),
    "libdrm.so.2": ("libdrm2",),
    "libasound.so.2": ("libasound2",),
    "libatk-1.0.so.0": ("libatk1.0-0",),
    "libatk-bridge-2.0.so.0": ("libatk-bridge2.0-0",),
    "libatspi.so.0": ("libatspi2.0-0",),
    "libcups.so.2": ("libcups2",),
    "libglib-2.0.so.0": ("libglib2.0-0",),
    "libgobject-2.0.so.0": ("libglib2.0-0",),
    "libgio-2.0.so.0": ("libglib2.0-0",),
    "libgmodule-2.0.so.0": ("libglib2.0-0",),
    "libgthread-2.0.so.0": ("libglib2.0-0",),
    "libgtk-3.so.0": ("libgtk-3-0",),
    "libgdk-3.so.0": ("libgtk-3-0",),
    "libgdk_pixbuf-2.0.so.0": ("libgdk-pixbuf-2.0-0",),
    "libpango-1.0.so.0": ("libpango-1.0-0",),
    "libpangocairo-1.0.so.0": ("libpangocairo-1.0-0",),
    "libcairo.so.2": ("libcairo2",),
    "libharfbuzz.so.0": ("libharfbuzz0b",),
    "libfreetype.so.6": ("libfreetype6",),
    "libfontconfig.so.1": ("libfontconfig1",),
    "libdbus-1.so.3": ("libdbus-1-3",),
    "libexpat.so.1": ("libexpat1",),
    "libxkbcommon.so.0": ("libxkbcommon0",),
    "libX11.so.6": ("libx11-6",),
    "libX11-xcb.so.1": ("libx11-xcb1",),
    "libxcb.so.1": ("libxcb1",),
    "libXext.so.6": ("libxext6",),
    "libXcomposite.so.1": ("libxcomposite1",),
    "libXdamage.so.1": ("libxdamage1",),
    "libXfixes.so.3": ("libxfixes3",),
    "libXrandr.so.2": ("libxrandr2",),
    "libXrender.so.1": ("libxrender1",),
    "libXi.so.6": ("libxi6",),
    "libXtst.so.6": ("libxtst6",),
    "libXcursor.so.1": ("libxcursor1",),
    "libXss.so.1": ("libxss1",),
    "libxshmfence.so.1": ("libxshmfence1",),
    "libwayland-client.so.0": ("libwayland-client0",),
    "libudev.so.1": ("libudev1",),
    "libjpeg.so.62": ("libjpeg62-turbo", "libjpeg62"),
    "libz.so.1": ("zlib1g",),
    "libgcc_s.so.1": ("libgcc-s1",),
    "libstdc++.so.6": ("libstdc++6",),
    "libc.so.6": ("libc6",),
    "libm.so.6": ("libc6",),
    "libdl.so.2": ("libc6",),
    "libpthread.so.0": ("libc6",),
    "librt.so.1": ("libc6",),
    "ld-linux-x86-64.so.2": ("libc6",),
    "ld-linux-aarch64.so.1": ("libc6",),
}

# The packages renamed with a "t64" suffix in the 64-bit time transition
# (Debian 13, Ubuntu 24.04): the system's apt knows one name or the other.
T64 = {"libasound2", "libatk1.0-0", "libatk-bridge2.0-0", "libatspi2.0-0", "libcups2", "libglib2.0-0",
       "libgtk-3-0"}

# ELF constants.
PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
DT_NULL, DT_NEEDED, DT_STRTAB, DT_STRSZ, DT_RPATH, DT_RUNPATH = 0, 1, 5, 10, 15, 29
MULTIARCH = {62: "x86_64-linux-gnu", 183: "aarch64-linux-gnu", 3: "i386-linux-gnu",
             40: "arm-linux-gnueabihf", 243: "riscv64-linux-gnu"}


class Elf(NamedTuple):
    """What the loader reads of one ELF object."""

    path: str
    bits: int            # 32 or 64
    machine: int         # e_machine
    interpreter: Optional[str]
    needed: Tuple[str, ...]
    rpath: Tuple[str, ...]
    runpath: Tuple[str, ...]


def is_elf(path: Path) -> bool:
    try:
        with open(path, "rb") as f:
            return f.read(4) == ELF_MAGIC
    except OSError:
        return False


def read_elf(path: str) -> Optional[Elf]:
    """The dynamic section of the ELF object at `path`; None when it is no
    ELF object or cannot be read (a damaged one included)."""
    try:
        with open(path, "rb") as f:
            return _parse_elf(path, f)
    except (OSError, struct.error, ValueError, IndexError):
        return None


def _parse_elf(path: str, f: BinaryIO) -> Optional[Elf]:
    ident = f.read(16)
    if len(ident) < 16 or ident[:4] != ELF_MAGIC or ident[4] not in (1, 2) or ident[5] not in (1, 2):
        return None
    bits = 32 if ident[4] == 1 else 64
    end = "<" if ident[5] == 1 else ">"
    # e_type, e_machine, e_version, e_entry, e_phoff, e_shoff, e_flags, e_ehsize, e_phentsize, e_phnum, ...
    header = end + "HHI" + ("I" if bits == 32 else "Q") * 3 + "IHHHHHH"
    (_, machine, _, _, phoff, _, _, _, phentsize, phnum, _, _, _) = struct.unpack(
        header, f.read(struct.calcsize(header)))
    phdr = end + ("IIIIIIII" if bits == 32 else "IIQQQQQQ")
    if phnum > 4096 or phentsize < struct.calcsize(phdr):
        return None
    loads: List[Tuple[int, int, int]] = []  # (vaddr, offset, size)
    dynamic = interp = None
    for i in range(phnum):
        f.seek(phoff + i * phentsize)
        fields = struct.unpack(phdr, f.read(struct.calcsize(phdr)))
        if bits == 32:
            p_type, offset, vaddr, _, filesz = fields[:5]
        else:
            p_type, _, offset, vaddr, _, filesz = fields[:6]
        if p_type == PT_LOAD:
            loads.append((vaddr, offset, filesz))
        elif p_type == PT_DYNAMIC:
            dynamic = (offset, filesz)
        elif p_type == PT_INTERP:
            interp = (offset, filesz)
    interpreter = None
    if interp is not None:
        f.seek(interp[0])
        interpreter = f.read(min(interp[1], 4096)).split(b"\0", 1)[0].decode("utf-8", "surrogateescape")
    if dynamic is None:
        return Elf(path, bits, machine, interpreter, (), (), ())
    entry = end + ("iI" if bits == 32 else "qQ")
    size = struct.calcsize(entry)
    f.seek(dynamic[0])
    table = f.read(min(dynamic[1], 1 << 20))
    tags: List[Tuple[int, int]] = []
    for at in range(0, len(table) - size + 1, size):
        tag, value = struct.unpack_from(entry, table, at)
        if tag == DT_NULL:
            break
        tags.append((tag, value))
    strtab = next((v for t, v in tags if t == DT_STRTAB), None)
    strsz = next((v for t, v in tags if t == DT_STRSZ), 0)
    offset = next((off + strtab - va for va, off, sz in loads if strtab is not None and va <= strtab < va + sz), None)
    if offset is None:
        return Elf(path, bits, machine, interpreter, (), (), ())
    f.seek(offset)
    strings = f.read(min(strsz, 1 << 24))

    def string(at: int) -> str:
        return strings[at:strings.index(b"\0", at)].decode("utf-8", "surrogateescape")

    def paths(tag: int) -> Tuple[str, ...]:
        return tuple(p for t, v in tags if t == tag for p in string(v).split(":") if p)

    return Elf(path, bits, machine, interpreter, tuple(string(v) for t, v in tags if t == DT_NEEDED),
               paths(DT_RPATH), paths(DT_RUNPATH))


def loader_cache(path: Path = LOADER_CACHE) -> Dict[str, List[str]]:
    """The loader cache's libraries by name (glibc's format "1.1", alone or
    after the old one): every path listed for each name, in its order."""
    try:
        data = path.read_bytes()
    except OSError:
        return {}
    start = data.find(b"glibc-ld.so.cache1.1")
    if start < 0:
        return {}
    def text(at: int) -> str:
        at += start  # offsets count from the new format's header
        return data[at:data.index(b"\0", at)].decode("utf-8", "surrogateescape")

    found: Dict[str, List[str]] = {}
    try:
        count = struct.unpack_from("=I", data, start + 20)[0]
        for i in range(count):
            # flags, key, value, osversion, hwcap (after a 48-byte header)
            _, key, value, _, _ = struct.unpack_from("=iIIIQ", data, start + 48 + 24 * i)
            found.setdefault(text(key), []).append(text(value))
    except (struct.error, ValueError):
        pass
    return found


class Loader:
    """Finds libraries as the dynamic loader does, for objects of any class."""

    def __init__(self, environ: Mapping[str, str] = os.environ, cache_file: Path = LOADER_CACHE) -> None:
        self.library_path = [p for p in environ.get("LD_LIBRARY_PATH", "").replace(";", ":").split(":") if p]
        self.cache_file = cache_file
        self._cache: Optional[Dict[str, List[str]]] = None
        self._elves: Dict[str, Optional[Elf]] = {}

    def elf(self, path: str) -> Optional[Elf]:
        if path not in self._elves:
            self._elves[path] = read_elf(path)
        return self._elves[path]

    def cache(self) -> Dict[str, List[str]]:
        if self._cache is None:
            self._cache = loader_cache(self.cache_file)
        return self._cache

    def _fits(self, path: str, obj: Elf) -> bool:
        """`path` is a file the loader would take for `obj`: of its class and machine."""
        if not os.path.isfile(path):
            return False
        found = self.elf(os.path.realpath(path))
        return found is not None and (found.bits, found.machine) == (obj.bits, obj.machine)

    @staticmethod
    def expand(dirs: Iterable[str], obj: Elf) -> List[str]:
        """RPATH/RUNPATH entries with $ORIGIN (the object's own directory)."""
        origin = os.path.dirname(os.path.realpath(obj.path))
        return [re.sub(r"\$(ORIGIN\b|\{ORIGIN\})", lambda m: origin, d) for d in dirs]

    @staticmethod
    def default_dirs(obj: Elf) -> List[str]:
        dirs = []
        triplet = MULTIARCH.get(obj.machine)
        if triplet:
            dirs += [f"/lib/{triplet}", f"/usr/lib/{triplet}"]
        if obj.bits == 64:
            dirs += ["/lib64", "/usr/lib64"]
        return dirs + ["/lib", "/usr/lib"]

    def find(self, name: str, obj: Elf, inherited: Sequence[str] = ()) -> Optional[str]:
        """Where the loader finds `name` for `obj`; `inherited`: the RPATH
        entries of the objects that loaded it (used while it has no RUNPATH)."""
        if "/" in name:
            return name if self._fits(name, obj) else None
        dirs: List[str] = []
        if not obj.runpath:
            dirs += self.expand(obj.rpath, obj) + list(inherited)
        dirs += self.library_path + self.expand(obj.runpath, obj)
        candidates = [os.path.join(d, name) for d in dirs]
        candidates += self.cache().get(name, [])
        candidates += [os.path.join(d, name) for d in self.default_dirs(obj)]
        return next((c for c in candidates if self._fits(c, obj)), None)


@dataclass
class Missing:
    """A library the loader cannot find, who needs it, and its package."""

    library: str
    needed_by: List[str] = field(default_factory=list)
    package: Optional[str] = None

    def doc(self) -> Dict[str, object]:
        return {"library": self.library, "package": self.package, "needed_by": self.needed_by}


def shared_objects(tree: Path) -> List[Path]:
    """The ELF shared libraries shipped in the browser's tree."""
    found = []
    for path in sorted(tree.rglob("*")):
        name = path.name
        if (name.endswith(".so") or ".so." in name) and path.is_file() and is_elf(path):
            found.append(path)
    return found


def missing_libraries(executable: Path, tree: Path, loader: Optional[Loader] = None) -> Tuple[List[Missing], int]:
    """The libraries the loader cannot find for the executable and the
    libraries shipped in `tree`, and how many different ones it finds."""
    loader = loader or Loader()
    shipped = shared_objects(tree)
    shipped_names = {p.name for p in shipped}
    missing: Dict[str, Missing] = {}
    found: Set[str] = set()
    seen: Set[str] = set()
    queue: List[Tuple[str, Tuple[str, ...]]] = [(str(p), ()) for p in [executable, *shipped]]
    while queue:
        path, inherited = queue.pop(0)
        real = os.path.realpath(path)
        obj = loader.elf(real)
        if real in seen or obj is None:
            continue
        seen.add(real)
        obj = obj._replace(path=path)
        if obj.interpreter and not os.path.exists(obj.interpreter):
            missing.setdefault(obj.interpreter, Missing(obj.interpreter)).needed_by.append(path)
        # RPATH passes on to what the object loads, RUNPATH does not.
        chain = inherited if obj.runpath else inherited + tuple(loader.expand(obj.rpath, obj))
        for name in obj.needed:
            where = loader.find(name, obj, chain)
            if where is None and name not in shipped_names:
                missing.setdefault(name, Missing(name)).needed_by.append(path)
                continue
            found.add(name)
            if where is not None:
                queue.append((where, chain))
    return list(missing.values()), len(found)


# ---------------------------------------------------------------------------
# packages
# ---------------------------------------------------------------------------

def policy_name(soname: str) -> Optional[str]:
    """The package name Debian's policy derives from a soname: libfoo.so.1
    gives libfoo1, libfoo2.so.3 libfoo2-3, libfoo-1.0.so.0 libfoo-1.0-0;
    lower case, underscores as hyphens."""
    base = os.path.basename(soname)
    m = re.fullmatch(r"(.+?)\.so(?:\.(\d+))?(?:\.[0-9.]*)?", base)
    if not m:
        return None
    name, version = m.group(1), m.group(2)
    if version is not None:
        name += ("-" if name[-1].isdigit() else "") + version
    name = name.lower().replace("_", "-")
    return name if re.fullmatch(r"[a-z0-9][a-z0-9+.-]+", name) else None


def is_debian(os_release: Path = OS_RELEASE) -> bool:
    """Debian, Ubuntu or one of their derivatives, with apt-get."""
    try:
        text = os_release.read_text()
    except OSError:
        return False
    ids: List[str] = []
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key in ("ID", "ID_LIKE"):
            ids += value.strip().strip('"').split()
    return bool({"debian", "ubuntu"} & set(ids)) and shutil.which("apt-get") is not None


class Apt:
    """What the system's apt knows: the packages it has a version of."""

    def __init__(self) -> None:
        self._known: Dict[str, bool] = {}

    def forget(self) -> None:
        self._known.clear()

    def known(self, names: Iterable[str]) -> Set[str]:
        """Those of `names` apt can install (a version it can get; a
        virtual package alone does not count)."""
        names = list(names)
        ask = sorted({n for n in names if n not in self._known})
        if ask and shutil.which("apt-cache"):
            try:
                out = subprocess.run(["apt-cache", "policy", *ask], capture_output=True, text=True,
                                     timeout=120, env=dict(os.environ, LC_ALL="C")).stdout
            except (OSError, subprocess.SubprocessError):
                out = ""
            current = None
            for line in out.splitlines():
                if line and not line[0].isspace() and line.endswith(":"):
                    current = line[:-1].split(":")[0]
                elif current and line.strip().startswith("Candidate:"):
                    self._known[current] = line.split(":", 1)[1].strip() != "(none)"
        for name in ask:
            self._known.setdefault(name, False)
        return {n for n in names if self._known.get(n)}

    @staticmethod
    def after_transition() -> bool:
        """Whether the installed system has packages of the 64-bit time
        transition: where apt knows neither name, its release's names."""
        try:
            out = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\n"], capture_output=True,
                                 text=True, timeout=60).stdout
        except (OSError, subprocess.SubprocessError):
            return False
        return any(name.endswith("t64") for name in out.split())


def assign_packages(missing: List[Missing], apt: Apt) -> None:
    """Names the package of each missing library: from the table, the first
    name the system's apt knows (with or without the t64 suffix), else the
    table's own (suffixed where the installed system is past the
    transition); for a library not in the table, the name policy derives
    from its soname, when apt knows it."""
    choices: Dict[str, List[str]] = {}
    for m in missing:
        base = os.path.basename(m.library)
        if base in PACKAGES:
            choices[m.library] = [n for p in PACKAGES[base] for n in ((p + "t64", p) if p in T64 else (p,))]
        else:
            derived = policy_name(base)
            choices[m.library] = [derived + "t64", derived] if derived else []
    known = apt.known({n for names in choices.values() for n in names})
    transition: Optional[bool] = None
    for m in missing:
        m.package = next((n for n in choices[m.library] if n in known), None)
        table = PACKAGES.get(os.path.basename(m.library))
        if m.package is None and table:
            m.package = table[0]
            if m.package in T64:
                if transition is None:
                    transition = apt.after_transition()
                m.package += "t64" if transition else ""


def install_command(packages: Sequence[str], *, sudo: bool, update: bool) -> str:
    """The command line that installs `packages`, as a person types it."""
    prefix = "sudo " if sudo else ""
    install = prefix + shlex.join([*APT_INSTALL, *packages])
    return f"{prefix}{shlex.join(APT_UPDATE)} && {install}" if update else install


@dataclass
class Plan:
    """What installs the missing libraries: on Debian and Ubuntu their
    packages, with apt-get update first when apt does not know them all."""

    missing: List[Missing]
    debian: bool
    packages: List[str]
    update: bool
    unpackaged: List[Missing]

    @classmethod
    def of(cls, missing: List[Missing], apt: Optional[Apt] = None) -> "Plan":
        apt = apt or Apt()
        debian = is_debian()
        if debian:
            assign_packages(missing, apt)
        packages = list(dict.fromkeys(m.package for m in missing if m.package))
        unpackaged = [m for m in missing if not m.package]
        # apt-get update first when apt does not know a package yet: one
        # chosen from the table, or one that policy derives.
        update = debian and (bool(set(packages) - apt.known(packages))
                             or any(policy_name(m.library) for m in unpackaged))
        return cls(missing, debian, packages, update, unpackaged)

    def command(self, *, sudo: bool) -> Optional[str]:
        if not self.debian or not self.packages:
            return None
        return install_command(self.packages, sudo=sudo, update=self.update)


def run_apt(args: Sequence[str], stream: TextIO) -> int:
    """apt-get, asking nothing, with its output on `stream`."""
    stream.flush()
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return subprocess.run(list(args), stdout=stream, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                          env=env).returncode


def is_root() -> bool:
    return os.geteuid() == 0


def describe(missing: Sequence[Missing]) -> List[str]:
    """One line per missing library: its name, its package, who needs it."""
    lines = []
    for m in missing:
        users = sorted({os.path.basename(p) for p in m.needed_by})
        package = f"package {m.package}" if m.package else "no package known"
        lines.append(f"{m.library} ({package}; needed by {', '.join(users)})")
    return lines
