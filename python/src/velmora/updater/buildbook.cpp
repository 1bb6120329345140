// velmora.updater.buildbook: which murkpane build belongs on this machine.
//
// Platform detection, the installed-version record (.version), the release
// manifest with its local cache (.manifest_cache.json), the target version
// and build, the download location and the update decision.
#include "frame.h"

#include "events.h"
#include "records.h"

#include <cctype>

using namespace frame;

namespace {

namespace item = events::item;
namespace event = events::event;

// ---- platform and installed-version record ------------------------------

Obj VersionManager_init(Obj self, Obj install_dir) {
    Obj Path = global("Path");
    Obj dir = install_dir.is_none() ? Path(global("paths").attr("get_home")()) : Path(install_dir);
    self.set_attr("install_dir", dir);
    self.set_attr("version_file", dir / ".version");
    self.set_attr("chromium_dir", dir / "chromium");
    self.set_attr("_manifest_cache_file", dir / ".manifest_cache.json");
    return none();
}

Obj VersionManager_detect_os(Obj self) {
    (void)self;
    Obj platform = global("sys").attr("platform");
    if (startswith(platform, "linux")) return Obj("linux");
    if (eq(platform, Obj("darwin"))) return Obj("macos");
    if (eq(platform, Obj("win32"))) return Obj("windows");
    raise(PyExc_RuntimeError, text("Unsupported platform: ", platform));
}

Obj VersionManager_detect_arch(Obj self) {
    (void)self;
    Obj machine = global("platform").attr("machine")().call_method("lower");
    if (eq(machine, Obj("x86_64")) || eq(machine, Obj("amd64"))) return Obj("amd64");
    if (eq(machine, Obj("aarch64")) || eq(machine, Obj("arm64"))) return Obj("arm64");
    return machine;
}

Obj VersionManager_get_expected_chrome_binary(Obj self, Obj os_type) {
    Obj chromium_dir = self.attr("chromium_dir");
    if (eq(os_type, Obj("windows"))) return chromium_dir / "chrome.exe";
    if (eq(os_type, Obj("macos"))) return chromium_dir / "Chromium.app" / "Contents" / "MacOS" / "Chromium";
    return chromium_dir / "chrome";
}

// What read_json() calls: open() and json.load, which calls json.loads.
Guard g_read_json_guard;

// Text that reads the same in text mode with any ASCII-compatible locale
// encoding and through universal newlines: ASCII without carriage returns.
bool plain_text(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80 || c == '\r') return false;
    return true;
}

Obj read_json(const Obj& path) {
    std::string p, content;
    if (g_read_json_guard.holds() && guarded_path_bytes(path, p) &&
        sys::read_file(p, content, 1 << 20) == 0 && plain_text(content)) {
        // json.load(f) is json.loads(f.read()).
        Obj text = Obj::steal(PyUnicode_DecodeASCII(content.data(), static_cast<Py_ssize_t>(content.size()), nullptr));
        return global("json").attr("loads")(text);
    }
    return with(global("open")(path, "r"), [](Obj f) { return global("json").attr("load")(f); });
}

void write_json(const Obj& path, const Obj& data) {
    with(global("open")(path, "w"), [&](Obj f) {
        global("json").attr("dump")(data, f, kw("indent", 2));
    });
}

// ---- the installed-version record ---------------------------------------
//
// .version describes the tree at chromium/.  The installer stages the record
// of a new tree as .version.new, naming that tree by its inode (a rename
// keeps it), before the tree is swapped in; saving the record after the swap
// supersedes it.  A process killed between the two leaves .version.new behind:
// while chromium/ is the tree it names, it is the record (readers take it,
// the repair promotes it), otherwise it is void.  Both files are only ever
// replaced whole, so a kill never leaves half a record.

// <version_file>.new
Obj staged_record_file(const Obj& self) {
    Obj version_file = self.attr("version_file");
    return version_file.call_method("with_name", text(version_file.attr("name"), ".new"));
}

// json.dump(data, f, indent=2), written whole or not at all.
void write_json_atomically(const Obj& path, const Obj& data) {
    records::write_atomically(path, [&](const Obj& f) { global("json").attr("dump")(data, f, kw("indent", 2)); });
}

void log_saved(const Obj& version_info) {
    Obj label = contains(version_info, Obj("filename")) ? version_info[Obj("filename")]
              : contains(version_info, Obj("version"))  ? version_info[Obj("version")]
                                                        : Obj("?");
    log("info", text("Saved version info: ", label),
        events::of(item::browser, event::recorded)
            .set("version", get(version_info, Obj("version"), none()))
            .set("build", get(version_info, Obj("build"), none())));
}

// staged_record_file(self).exists(), with one stat while pathlib is the
// original (every read of the record asks).
bool staged_record_present(const Obj& self) {
    std::string p;
    if (guarded_path_bytes(self.attr("version_file"), p) && !p.empty() && p.back() != '/' && p != ".") {
        struct ::stat st;
        int err = sys::stat(p + ".new", st);
        if (err == 0) return true;
        if (sys::exists_ignores(err)) return false;
    }
    return path_exists(staged_record_file(self));
}

// The staged record when chromium/ is the tree it names; an invalid Obj
// otherwise (none staged, unreadable, or another tree in place).
Obj staged_record(const Obj& self) {
    if (!staged_record_present(self)) return Obj();
    Obj staged_file = staged_record_file(self);
    try {
        Obj staged = read_json(staged_file);
        if (!is_dict(staged)) return Obj();
        Obj tree = get(staged, Obj("tree"), none());
        Obj record = get(staged, Obj("record"), none());
        if (!is_dict(tree) || !is_dict(record)) return Obj();
        Obj st = import_module("os").attr("lstat")(str(self.attr("chromium_dir")));
        if (!truthy(import_module("stat").attr("S_ISDIR")(st.attr("st_mode")))) return Obj();
        if (!eq(get(tree, Obj("dev"), none()), st.attr("st_dev")) ||
            !eq(get(tree, Obj("ino"), none()), st.attr("st_ino")))
            return Obj();
        return record;
    } catch (const Error&) {
        Obj e = except(PyExc_Exception);
        log("debug", text("Ignoring ", staged_file, ": ", e));
        return Obj();
    }
}

Obj VersionManager_get_installed_version(Obj self) {
    Obj staged = staged_record(self);
    if (staged.valid()) return staged;
    Obj version_file = self.attr("version_file");
    if (!path_exists(version_file)) return none();
    Obj record;
    try {
        record = read_json(version_file);
    } catch (const Error&) {
        Obj e = except(tuple({global("OSError"), global("json").attr("JSONDecodeError")}));
        log("warning", text("Failed to read version file: ", e), events::of(item::browser, event::record_unreadable));
        return none();
    }
    // Valid JSON that is no object fails the result check (TypeError), for
    // the caller to decide.
    return record;
}

Obj VersionManager_save_installed_version(Obj self, Obj version_info) {
    self.attr("install_dir").call_method("mkdir", kw("parents", true), kw("exist_ok", true));
    set_item(version_info, Obj("installed_at"),
             global("datetime").attr("now")().call_method("isoformat"));
    write_json_atomically(self.attr("version_file"), version_info);
    staged_record_file(self).call_method("unlink", kw("missing_ok", true));
    log_saved(version_info);
    return none();
}

Obj VersionManager_stage_installed_version(Obj self, Obj version_info, Obj tree) {
    Obj record = version_info.call_method("copy");
    set_item(record, Obj("installed_at"), global("datetime").attr("now")().call_method("isoformat"));
    Obj st = import_module("os").attr("lstat")(str(tree));
    Obj identity = new_dict();
    set_item(identity, Obj("dev"), st.attr("st_dev"));
    set_item(identity, Obj("ino"), st.attr("st_ino"));
    Obj staged = new_dict();
    set_item(staged, Obj("tree"), identity);
    set_item(staged, Obj("record"), record);
    write_json_atomically(staged_record_file(self), staged);
    return none();
}

Obj VersionManager_settle_installed_version(Obj self) {
    Obj staged_file = staged_record_file(self);
    if (!path_exists(staged_file)) return none();
    Obj record = staged_record(self);
    if (record.valid()) {
        log("info", text("Recording the build at ", self.attr("chromium_dir"),
                         " after an interrupted update"),
            events::of(item::browser, event::record_repaired));
        write_json_atomically(self.attr("version_file"), record);
        log_saved(record);
    } else {
        log("info", text("Removing ", staged_file, " left by an interrupted update"),
            events::of(item::browser, event::leftover_removed));
    }
    staged_file.call_method("unlink", kw("missing_ok", true));
    return none();
}

// ---- release manifest ---------------------------------------------------

Obj VersionManager_fetch_manifest(Obj self) {
    Obj cached = self.call_method("_read_manifest_cache");
    if (truthy(cached)) {
        Obj age = sub(global("time").attr("time")(), get(cached, Obj("_fetched_at"), Obj(0)));
        if (lt(age, global("MANIFEST_CACHE_TTL"))) return cached;
    }
    Obj fetched = self.call_method("_fetch_manifest_from_cdn");
    if (truthy(fetched)) {
        self.call_method("_write_manifest_cache", fetched);
        return fetched;
    }
    if (truthy(cached)) {
        log("debug", Obj("Using stale manifest cache (CDN unreachable)"),
            events::of(item::manifest, event::using_cache).set("fetched_at", get(cached, Obj("_fetched_at"), none())));
        return cached;
    }
    return none();
}

Obj VersionManager_fetch_manifest_from_cdn(Obj self) {
    (void)self;
    Obj requests = import_module("requests");
    Obj url = none();
    Obj resp;
    try {
        url = global("MANIFEST_URL");
        resp = requests.attr("get")(url, kw("timeout", 10));
        resp.call_method("raise_for_status");
        return expect_dict_or_none(resp.call_method("json"));
    } catch (const Error&) {
        Obj e = except(PyExc_Exception);
        // A body that is no JSON object: what it is instead, from its first bytes.
        Obj failure = !resp.valid() || matches(e, requests.attr("HTTPError")) ? events::classify(e, url)
                    : matches(e, PyExc_TypeError) ? events::not_expected_because(url, "JSON that is no object")
                    : events::not_expected(url, resp.attr("content"), "JSON");
        log("debug", text("Failed to fetch CDN manifest: ", e), events::failure(item::manifest, failure));
        events::attach(e, failure);
        events::note(e);  // the cause, should the caller be left without a browser
        return none();
    }
}

Obj VersionManager_read_manifest_cache(Obj self) {
    Obj cache_file = self.attr("_manifest_cache_file");
    if (!path_exists(cache_file)) return none();
    try {
        return expect_dict_or_none(read_json(cache_file));
    } catch (const Error&) {
        except(PyExc_Exception);
        return none();
    }
}

Obj VersionManager_write_manifest_cache(Obj self, Obj manifest) {
    try {
        self.attr("install_dir").call_method("mkdir", kw("parents", true), kw("exist_ok", true));
        Obj data = manifest.call_method("copy");
        set_item(data, Obj("_fetched_at"), global("time").attr("time")());
        write_json(self.attr("_manifest_cache_file"), data);
    } catch (const Error&) {
        Obj e = except(PyExc_Exception);
        log("debug", text("Failed to write manifest cache: ", e),
            events::of(item::manifest, event::cache_not_written).update(events::classify(e, none())));
    }
    return none();
}

// ---- target version, download info, update decision ---------------------

Obj chromium_section(const Obj& manifest) { return get(manifest, Obj("chromium"), new_dict()); }

// The manifest's version applies to the version asked for, or there is none.
// (They differ only under a pinned version; the manifest's file, digest and
// build then belong to another build.)
bool manifest_describes(const Obj& chromium, const Obj& version) {
    Obj listed = get(chromium, Obj("version"), none());
    return listed.is_none() || eq(str(listed), version);
}

// The version pinned by the operator, stripped; "" when none.
Obj pinned_version() {
    Obj os = import_module("os");
    return get(os.attr("environ"), Obj("MURKPANE_BUILD_VERSION"), Obj("")).call_method("strip");
}

Obj VersionManager_get_target_version(Obj self) {
    try {
        Obj env = pinned_version();
        if (truthy(env)) return env;
        Obj manifest = self.call_method("fetch_manifest");
        if (truthy(manifest)) {
            Obj version = get(chromium_section(manifest), Obj("version"), none());
            if (truthy(version)) {
                log("debug", text("Target version from CDN manifest: ", version),
                    events::of(item::browser, event::target).set("version", str(version)));
                return str(version);
            }
        }
        log("warning", Obj("Could not determine target version from any source"), events::of(item::browser, event::no_target));
        return none();
    } catch (const Error&) {
        Obj e = except(PyExc_Exception);
        Obj failure = events::classify(e, none());
        log("error", text("Failed to read target version: ", e), events::failure(item::browser, failure));
        events::attach(e, failure);
        events::note(e);
        return none();
    }
}

Obj VersionManager_get_target_build(Obj self) {
    Obj manifest = self.call_method("fetch_manifest");
    if (!truthy(manifest)) return none();
    Obj chromium = chromium_section(manifest);
    Obj pin = pinned_version();
    if (truthy(pin) && !manifest_describes(chromium, pin)) return none();
    return get(chromium, Obj("build"), none());  // the result check converts
}

Obj VersionManager_get_download_info(Obj self, Obj os_type, Obj version) {
    Obj arch = self.call_method("detect_arch");
    Obj target = text(os_type, "-", arch);
    Obj manifest = self.call_method("fetch_manifest");
    if (truthy(manifest)) {
        Obj chromium = chromium_section(manifest);
        Obj files = get(chromium, Obj("files"), new_dict());
        Obj build = get(chromium, Obj("build"), none());
        Obj rel_path = get(files, target, none());
        if (truthy(rel_path) && manifest_describes(chromium, version)) {
            Obj download_url = text(global("SPACES_BASE_URL"), "/", rel_path);
            Obj info = new_dict();
            set_item(info, Obj("name"), rel_path.call_method("split", "/")[Obj(-1)]);
            set_item(info, Obj("version"), version);
            set_item(info, Obj("downloadUrl"), download_url);
            if (!build.is_none()) set_item(info, Obj("build"), build);
            // A digest published for this platform is checked by the installer.
            Obj digests = get(chromium, Obj("sha256"), none());
            if (is_dict(digests)) {
                Obj digest = get(digests, target, none());
                if (is_str(digest) && len(digest) > 0) set_item(info, Obj("sha256"), digest);
            }
            return info;
        }
    }
    Obj filename = eq(version, Obj("1.0.0")) ? text("murkpane-", os_type, ".zip")
                                             : text("murkpane-", os_type, "-v", version, ".zip");
    // The key percent-encoded (urllib.parse.quote, as freshen's font pack
    // URL has it): one with "&", "+" or "%" arrives whole.
    Obj key = import_module("urllib.parse").attr("quote")(str(global("API_KEY")), kw("safe", ""));
    Obj download_url = text(global("CDN_BASE_URL"), "/files/builds/", filename, "?apiKey=", key);
    Obj info = new_dict();
    set_item(info, Obj("name"), filename);
    set_item(info, Obj("version"), version);
    set_item(info, Obj("downloadUrl"), download_url);
    return info;
}

Obj VersionManager_get_download_url(Obj self, Obj file_info) {
    (void)self;
    return get(file_info, "downloadUrl", "");  // the result check wants a str
}

Obj VersionManager_needs_update(Obj self, Obj os_type) {
    Obj target_version = self.call_method("get_target_version");
    if (target_version.is_none()) {
        log("warning", Obj("Could not determine target version"), events::of(item::browser, event::no_target));
        return tuple({py_false(), none()});
    }
    Obj target_build = self.call_method("get_target_build");
    auto update = [&]() {
        return tuple({py_true(), self.call_method("get_download_info", os_type, target_version)});
    };

    Obj installed = self.call_method("get_installed_version");
    if (installed.is_none()) {
        log("info", text("No version installed, will install v", target_version),
            events::of(item::browser, event::update_due).set("version", target_version));
        return update();
    }
    Obj installed_version = get(installed, Obj("version"), Obj(""));
    Obj installed_build = get(installed, Obj("build"), none());
    if (ne(installed_version, target_version)) {
        log("info", text("Version mismatch: installed v", installed_version, ", target v", target_version),
            events::of(item::browser, event::update_due).set("version", target_version));
        return update();
    }
    if (!target_build.is_none() && ne(installed_build, target_build)) {
        log("info", text("Build mismatch: installed build ", installed_build, ", target build ", target_build),
            events::of(item::browser, event::update_due).set("version", target_version).set("build", target_build));
        return update();
    }
    if (!path_exists(self.attr("chromium_dir"))) {
        log("warning", Obj("Chromium directory missing, reinstall needed"), events::of(item::browser, event::update_due));
        return update();
    }
    if (!path_exists(self.call_method("_get_expected_chrome_binary", os_type))) {
        log("warning", Obj("Chromium binary missing, reinstall needed"), events::of(item::browser, event::update_due));
        return update();
    }
    log("debug", text("Already on target version: v", installed_version, " build ", installed_build));
    return tuple({py_false(), none()});
}

// ---- the module's names, bound in this order ---------------------------

const Def VersionManager_methods[] = {
    def<VersionManager_init>("__init__", "(self, install_dir: Optional[Path] = None)"),
    def<VersionManager_detect_os>("detect_os", "(self) -> str",
        "Detect the operating system: \"linux\", \"macos\" or \"windows\"."),
    def<VersionManager_detect_arch>("detect_arch", "(self) -> str",
        "Detect the processor architecture: \"amd64\", \"arm64\" or the machine name."),
    def<VersionManager_get_expected_chrome_binary>("_get_expected_chrome_binary",
        "(self, os_type: str) -> Path",
        "Path where the browser executable must be for this OS type."),
    def<VersionManager_get_installed_version>("get_installed_version",
        "(self) -> Optional[Dict[str, str]]",
        "Get the currently installed version information."),
    def<VersionManager_save_installed_version>("save_installed_version",
        "(self, version_info: Dict[str, str]) -> None",
        "Save installed version information to the .version file."),
    def<VersionManager_stage_installed_version>("_stage_installed_version",
        "(self, version_info: Dict[str, str], tree: Path) -> None",
        "Record the tree that is about to become chromium_dir.\n\n"
        "Writes .version.new, naming the tree by its inode: it is the record while\n"
        "chromium_dir is that tree, until save_installed_version supersedes it."),
    def<VersionManager_settle_installed_version>("_settle_installed_version", "(self) -> None",
        "Settle a .version.new left by an interrupted update.\n\n"
        "Promoted to .version when chromium_dir is the tree it names, removed otherwise."),
    def<VersionManager_fetch_manifest>("fetch_manifest", "(self) -> Optional[dict]",
        "Fetch CDN manifest with local caching.\n\n"
        "Returns the manifest dict, or None if unavailable.\n"
        "Priority: fresh cache -> CDN fetch -> stale cache -> None."),
    def<VersionManager_fetch_manifest_from_cdn>("_fetch_manifest_from_cdn",
        "(self) -> Optional[dict]",
        "Fetch the release manifest from the CDN; None on any failure."),
    def<VersionManager_read_manifest_cache>("_read_manifest_cache", "(self) -> Optional[dict]",
        "Read the local manifest cache; None when absent or unreadable."),
    def<VersionManager_write_manifest_cache>("_write_manifest_cache", "(self, manifest: dict)",
        "Store a copy of the manifest with its fetch time in the local cache."),
    def<VersionManager_get_target_version>("get_target_version", "(self) -> Optional[str]",
        "Read the target version.\n\n"
        "The MURKPANE_BUILD_VERSION environment variable always wins, then the CDN manifest."),
    def<VersionManager_get_target_build>("get_target_build", "(self) -> Optional[int]",
        "Get the target build number from the CDN manifest."),
    def<VersionManager_get_download_info>("get_download_info",
        "(self, os_type: str, version: str) -> Dict[str, str]",
        "Get download information for a version, OS and architecture.\n\n"
        "Tries the manifest's URL first and falls back to the legacy CDN URL."),
    def<VersionManager_get_download_url>("get_download_url",
        "(self, file_info: Dict[str, str]) -> str",
        "Get the download URL out of a file_info dictionary."),
    def<VersionManager_needs_update>("needs_update",
        "(self, os_type: str) -> tuple[bool, Optional[Dict[str, str]]]",
        "Check whether an update is needed, comparing installed version and build."),
};

void exec_buildbook(const Module& m) {
    m.import("json");
    m.import("logging");
    m.import("platform");
    m.import("sys");
    m.import("time");
    m.from_import("pathlib", {"Path"});
    m.from_import("typing", {"Dict", "Optional"});
    m.from_import("datetime", {"datetime"});
    m.from_import("..config", {"CDN_BASE_URL", "API_KEY", "SPACES_BASE_URL", "MANIFEST_URL"});
    m.from_import("..", {"paths"});
    m.set("logger", global("logging").attr("getLogger")(global("__name__")));
    m.set("MANIFEST_CACHE_TTL", Obj(300));
    m.add_class("VersionManager", "Manages version detection and tracking for Chromium binaries.",
                VersionManager_methods);

    Obj json = global("json");
    g_read_json_guard.global(m, "open", "_io")
        .global(m, "json", "json")
        .attr(json, "load", "json")
        .attr(json, "loads", "json");
}

}  // namespace

FRAME_MODULE(buildbook,
             "Fetches the target version from the CDN manifest and compares it with the "
             "locally installed version.\n\n"
             "Platform detection, the installed-version record (.version), the cached release\n"
             "manifest (.manifest_cache.json), the download location of the murkpane build\n"
             "and the update decision.",
             exec_buildbook)
