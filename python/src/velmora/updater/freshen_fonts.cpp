// Font pack provisioning: double-checked download under a thread lock and a
// cross-process file lock.
//
// The lock is the module's one lock helper (freshen_lock.cpp) with the font
// pack's own layers: `_fonts_thread_lock` first, then the flock on
// .fonts_download.lock next to the fonts directory.  Both waits go through
// calls that let other threads run (Lock.acquire, fcntl.flock), a caller that
// has to wait says so once (as the browser install and the GeoLite2 download
// do), and the cache test runs before each lock and again once it is held, so
// callers that lost the race return without downloading.
//
// The pack is only ever replaced whole (freshen_swap.cpp): it is extracted
// into .fonts-new-<random> beside the fonts directory, counted there, and
// swapped in, so no caller in any thread or process sees a partial pack; the
// holder of the flock repairs what a killed run left before it looks at the
// disk again.  The archive is .fonts_download.zip next to the lock file,
// written only by the holder of the flock (a later run of the same home
// continues it); a download without the flock works in a private directory
// that goes with the call.  Only archive members below the fonts directory's
// own name are extracted.  While VELMORA_BUNDLE names a bundle, the archive
// is the bundle's font pack (freshen_bundle.cpp), extracted where it lies.
#include "freshen.h"

#include <cerrno>
#include <string>

using namespace frame;

namespace freshen {

namespace {

constexpr long long MIB = 1048576;
const char* const OS_TYPES[] = {"windows", "macos", "linux"};

// `any(path.iterdir())`, stopping at the first entry.
bool has_entry(const Obj& dir) {
    bool found = false;
    for_each(dir.call_method("iterdir"), [&](Obj) {
        found = true;
        return false;
    });
    return found;
}

// The fonts directory exists and holds anything at all.
bool has_existing_fonts(const Obj& fonts_dir) {
    return path_exists(fonts_dir) && has_entry(fonts_dir);
}

// The cache test, through the module's name (its own fast path is inside).
bool fonts_cached(const Obj& fonts_dir) { return truthy(global("_fonts_are_cached")(fonts_dir)); }

void mark_downloaded() { set_global("_fonts_downloaded_this_process", py_true()); }

// The archive of the holder of the flock, kept between runs for resuming.
Obj locked_archive(const Obj& fonts_base) {
    return fonts_base.attr("parent") / ".fonts_download.zip";
}

long long file_size(const Obj& path) { return to_ll(path.call_method("stat").attr("st_size")); }

// ---- cache test ----------------------------------------------------------

// The cache test with direct system calls on the pack directory's bytes, all
// with the interpreter's lock released once: what Path.exists() reads as
// absent is absent; a directory that cannot be listed counts as empty, as
// the library route's OSError does.
int pack_state_nogil(const std::string& base) {
    for (const char* os_type : OS_TYPES) {
        std::string dir = base + "/" + os_type;
        bool found = false;
        int err = sys::has_entry_nogil(dir, found);
        if (err == 0) {
            if (!found) return 0;
            continue;
        }
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) return 0;
        // Not listable: absent, present (then empty for the test), or an
        // error Path.exists() raises.
        struct ::stat st;
        if (::stat(dir.c_str(), &st) == 0 || sys::exists_ignores(errno)) return 0;
        return -1;
    }
    return 1;
}

Answer pack_on_disk(const std::string& base) {
    int state = without_gil([&] { return pack_state_nogil(base); });
    return state < 0 ? Answer::library : state ? Answer::yes : Answer::no;
}

Obj fonts_are_cached_body(Obj fonts_base) {
    std::string base;
    if (guarded_path_bytes(fonts_base, base)) {
        Answer a = pack_on_disk(base);
        if (a != Answer::library) return Obj(a == Answer::yes);
    }
    for (const char* os_type : OS_TYPES) {
        Obj os_dir = fonts_base / os_type;
        if (!truthy(os_dir.call_method("exists"))) return py_false();
        try {
            if (!has_entry(os_dir)) return py_false();
        } catch (const Error&) {
            except(PyExc_OSError);
            return py_false();
        }
    }
    return py_true();
}

// ---- fetch ---------------------------------------------------------------

// curl route: continues a partial archive left by an earlier attempt and
// retries by itself.  `keep_fd` is the font lock's descriptor (None without
// the flock): curl holds it, so a curl that outlives a killed caller keeps
// the next one waiting.  Returns the size of the finished archive.
long long fetch_with_curl(const Obj& url, const Obj& zip_path, const Obj& keep_fd) {
    if (!keep_fd.is_none()) {
        // Config and header files of a curl killed with an earlier run:
        // beside the archive only the holder of the flock writes them.
        Obj leftovers = Obj::steal(PySequence_List(zip_path.attr("parent").call_method("glob", ".curl-*").get()));
        for_each(leftovers, [&](Obj leftover) {
            remove_path(leftover);
            return true;
        });
    }
    Download d("fonts", url, zip_path, none());
    d.keep_fd = keep_fd;
    d.before_transfer = [] {
        log("debug", Obj("Starting font download with curl..."));
        print_flush(Obj("   Downloading (this may take several minutes)..."));
    };
    Transfer result = curl_download(d);
    Obj returncode = result.returncode;
    if (ne(returncode, Obj(0)) && ne(returncode, Obj(28))) {
        // 28 is curl's time limit: the archive may still be whole, the
        // size test and the archive check below decide.
        Obj stderr_text = result.stderr_text.call_method("strip");
        Obj error_msg = truthy(stderr_text) ? mask_secrets(stderr_text) : text("exit code ", returncode);
        Obj message = text("Font download failed: ", error_msg);
        Obj failure = events::classify_curl(returncode, result.stderr_text, url, zip_path.attr("parent"));
        log("error", message, events::failure(item::fonts, failure));
        events::raise_classified(message, failure, none());
    }
    if (!truthy(zip_path.call_method("exists")) || file_size(zip_path) == 0)
        events::raise_classified(Obj("Font download failed: no data received"),
                                 events::not_expected_because(url, "an empty file"), none());
    return file_size(zip_path);
}

// Library route: continues a partial archive with a range request.
long long fetch_with_requests(const Obj& url, const Obj& zip_path) {
    Download d("fonts", url, zip_path, none());
    d.before_transfer = [] {
        log("debug", Obj("curl not found, using Python requests for font download..."));
        print_flush(Obj("   Downloading with Python requests..."));
    };
    return requests_download(d).size;
}

// ---- extraction ----------------------------------------------------------

// The part of an archive member's name below `root/`, or nothing (an
// invalid Obj) when the member lies elsewhere or climbs out with "..".
Obj below_root(const Obj& name, const Obj& root) {
    std::string n = utf8(name);
    std::string prefix = utf8(root) + "/";
    if (n.compare(0, prefix.size(), prefix) != 0) return Obj();
    std::string rest = n.substr(prefix.size());
    for (size_t start = 0; start <= rest.size();) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        if (rest.compare(start, end - start, "..") == 0 && end - start == 2) return Obj();
        start = end + 1;
    }
    return Obj(rest);
}

// Extracts the members below the fonts directory's own name into `target`,
// each one relative to it, once they fit there.
void extract_fonts(const Obj& zip_path, const Obj& fonts_base, const Obj& target) {
    Obj root = fonts_base.attr("name");
    with(global("zipfile").attr("ZipFile")(zip_path, "r"), [&](Obj zf) {
        long long unpacked = 0;
        for_each(zf.call_method("infolist"), [&](Obj member) {
            if (below_root(member.attr("filename"), root).valid()) unpacked += to_ll(member.attr("file_size"));
            return true;
        });
        ensure_room(target, unpacked);
        for_each(zf.call_method("infolist"), [&](Obj member) {
            Obj name = member.attr("filename");
            Obj rest = below_root(name, root);
            if (!rest.valid()) {
                log("debug", text("Skipping ", name, ": outside ", root, "/"), events::of(item::fonts, event::skipped));
                return true;
            }
            if (len(rest) == 0) return true;  // the fonts directory itself
            member.set_attr("filename", rest);
            zf.call_method("extract", member, target);
            return true;
        });
    });
}

// Counts the font files per OS type under `pack`, logging each count.
long long count_fonts(const Obj& pack) {
    long long total_fonts = 0;
    for (const char* os_type : OS_TYPES) {
        Obj os_dir = pack / os_type;
        if (!truthy(os_dir.call_method("exists"))) continue;
        long long font_count = 0;
        for_each(os_dir.call_method("glob", "**/*"), [&](Obj entry) {
            if (truthy(entry.call_method("is_file"))) ++font_count;
            return true;
        });
        total_fonts += font_count;
        log("info", text("Found ", font_count, " font files for ", os_type),
            events::of(item::fonts, event::counted).set("os", Obj(os_type)).set("files", Obj(font_count)));
    }
    return total_fonts;
}

// The pack of the archive `zip_path` put in place as the fonts directory:
// extracted into a staged directory beside it, counted there, swapped in.
// `source` is the URL the archive came from, for failures; a downloaded
// archive goes once it is extracted, a bundle's (`source` None) stays.
Obj install_pack(const Obj& fonts_base, const Obj& zip_path, const Obj& source) {
    print_flush(Obj("   Extracting fonts..."));

    // The new pack is built beside the fonts directory and counted there;
    // only a pack with fonts replaces what is in place, and in one piece.
    Obj parent = fonts_base.attr("parent");
    std::string name = utf8(fonts_base.attr("name"));
    Obj staged = stage(parent, name.c_str());
    long long total_fonts = 0;
    try {
        extract_fonts(zip_path, fonts_base, staged);
        if (!source.is_none()) discard_download(zip_path);
        total_fonts = count_fonts(staged);
        if (total_fonts == 0) {
            Obj empty = events::not_expected_because(source, "an archive without font files");
            log("warning", Obj("Fonts extraction completed but no font files found"), events::failure(item::fonts, empty));
            events::raise_classified(Obj("No font files found after extraction"), empty, none());
        }
        swap_in(parent, name.c_str(), staged);
    } catch (const Error&) {
        Obj e = caught();
        handling(e, [&] { remove_path(staged); });
        reraise(e);
    }
    log("info", text("Successfully extracted ", total_fonts, " font files"),
        events::of(item::fonts, event::installed).set("files", Obj(total_fonts)));
    print_flush(text("Font files downloaded (", total_fonts, " files)"));
    return fonts_base;
}

// Download into `zip_path`, then the pack put in place.
Obj fetch_and_install(const Obj& fonts_base, const Obj& zip_path, const Obj& keep_fd) {
    long long downloaded = download_font_pack(zip_path, keep_fd);
    log("info", text("Download complete! Font archive size: ", downloaded / MIB, "MB"),
        events::of(item::fonts, event::downloaded).set("size", Obj(downloaded)));
    print_flush(text("Font download complete! (", downloaded / MIB, "MB)"));
    return install_pack(fonts_base, zip_path, fonts_url());
}

// The pack of the bundle VELMORA_BUNDLE names (freshen_bundle.cpp), put in place as a downloaded one is.
Obj install_from_bundle(const Obj& fonts_base, const Obj& bundle) {
    Obj line = text("Installing font files from the bundle ", bundle, "...");
    log("info", line, events::of(item::fonts, event::from_bundle).set("bundle", str(bundle)));
    print_flush(line);
    Obj archive = bundled_file(bundle, item::fonts);
    fonts_base.attr("parent").call_method("mkdir", kw("parents", true), kw("exist_ok", true));
    return install_pack(fonts_base, archive, none());
}

Obj do_download_fonts_body(Obj fonts_base) {
    Obj bundle = bundle_in_use();
    if (bundle.valid()) return install_from_bundle(fonts_base, bundle);
    log("info", Obj("Downloading font files..."), events::of(item::fonts, event::downloading));
    print_flush(Obj("Downloading font files..."));

    Obj parent = fonts_base.attr("parent");
    parent.call_method("mkdir", kw("parents", true), kw("exist_ok", true));
    return in_work_dir(parent, ".fonts_download-", [&](const Obj& work_dir, const Obj& fd) {
        Obj archive = fd.is_none() ? work_dir / "fonts.zip" : locked_archive(fonts_base);
        return fetch_and_install(fonts_base, archive, fd);
    });
}

// ---- locked download -----------------------------------------------------

// The last look at the disk (`found`: the debug line when the pack is there),
// then the download.
Obj download_unless_cached(const Obj& fonts_dir, bool force, const char* found) {
    if (!force && fonts_cached(fonts_dir)) {
        if (found) log("debug", Obj(found), events::of(item::fonts, event::installed_by_another));
        mark_downloaded();
        return fonts_dir;
    }
    Obj result = global("_do_download_fonts")(fonts_dir);
    mark_downloaded();
    return result;
}

// Runs with the file lock held: repair of what a killed run left, last cache
// check, then the download.  A request failure falls back to the fonts on
// disk; any other failure drops the (possibly partial) archive and travels on.
// Texts that may quote the download URL are logged and raised masked.
Obj download_under_file_lock(const Obj& fonts_dir, bool force) {
    try {
        repair(fonts_dir.attr("parent"), utf8(fonts_dir.attr("name")).c_str());
        return download_unless_cached(fonts_dir, force, "Fonts appeared while waiting for file lock");
    } catch (const Error&) {
        Obj e = caught();
        Obj request_exception = global("requests").attr("RequestException");
        if (matches(e, request_exception)) {
            return handling(e, [&]() -> Obj {
                Obj failure = events::classify(e, fonts_url());
                log("error", text("Failed to download fonts: ", mask_secrets(e)), events::failure(item::fonts, failure));
                if (has_existing_fonts(fonts_dir)) {
                    log("warning", Obj("Using existing fonts despite download failure"),
                        events::of(item::fonts, event::using_existing).update(failure));
                    return fonts_dir;
                }
                events::raise_classified(
                    text("Failed to download fonts and no local copy exists: ", mask_secrets(e)), failure, e);
            });
        }
        if (!matches(e, Obj::borrow(PyExc_Exception))) reraise(e);
        return handling(e, [&]() -> Obj {
            Obj failure = events::classify(e, fonts_url());
            if (matches(e, global("zipfile").attr("BadZipFile")))
                failure = events::not_expected(fonts_url(), events::head_of(locked_archive(fonts_dir)),
                                               "a zip archive");
            events::attach(e, failure);
            log("error", text("Unexpected error downloading fonts: ", mask_secrets(e)),
                events::failure(item::fonts, failure));
            discard_download(locked_archive(fonts_dir));
            reraise(e);
        });
    }
}

// The font lock: the module's `_fonts_thread_lock`, then the flock on
// .fonts_download.lock beside the fonts directory, both waited for without a
// time limit.  Once the thread lock is held, the disk is looked at again.
// Without the flock (it cannot be had, or the locked attempt failed on the
// file system) the body runs once more, under the thread lock alone.
Lock font_lock(const Obj& fonts_dir, bool force) {
    Lock l;
    l.dir = fonts_dir.attr("parent");
    l.item = item::fonts;
    l.waiting_for = "font download";
    l.thread_lock = "_fonts_thread_lock";
    l.file = ".fonts_download.lock";
    l.acquiring = "Acquiring cross-process font download lock...";
    l.acquired = "Cross-process font download lock acquired";
    l.unlocked_line = [](const Obj&, const Obj& error) {
        return text("Could not acquire font lock file (", error, "); falling back to unlocked download");
    };
    l.between = [&fonts_dir, force]() -> Obj {
        if (force || !fonts_cached(fonts_dir)) return Obj();
        log("debug", Obj("Fonts appeared while waiting for thread lock"), events::of(item::fonts, event::installed_by_another));
        mark_downloaded();
        return fonts_dir;
    };
    l.fallback = true;
    return l;
}

Obj download_fonts_body(Obj force_arg) {
    bool force = truthy(force_arg);
    Obj fonts_dir = global("paths").attr("get_fonts_dir")();

    if (!force) {
        if (truthy(global("_fonts_downloaded_this_process")) && fonts_cached(fonts_dir)) {
            log("debug", Obj("Font files already verified this process"));
            return fonts_dir;
        }
        if (fonts_cached(fonts_dir)) {
            log("debug", Obj("Font files already exist on disk"));
            mark_downloaded();
            return fonts_dir;
        }
    }

    return with_lock(font_lock(fonts_dir, force), Wait::plain, [&](const Held& held) -> Obj {
        if (!held.fd.is_none()) return download_under_file_lock(fonts_dir, force);
        return download_unless_cached(fonts_dir, force, nullptr);  // without the flock, silently
    });
}

Obj ensure_fonts_body(Obj force) {
    try {
        return global("download_fonts")(force);
    } catch (const Error&) {
        Obj e = except(PyExc_Exception);
        return handling(e, [&]() -> Obj {
            Obj failure = events::classify(e, fonts_url());
            log("warning", text("Font download check failed: ", mask_secrets(e)), events::failure(item::fonts, failure));
            Obj fonts_dir = global("paths").attr("get_fonts_dir")();
            if (has_existing_fonts(fonts_dir)) {
                log("warning", Obj("Using existing fonts despite download failure"),
                    events::of(item::fonts, event::using_existing).update(failure));
                return fonts_dir;
            }
            events::raise_classified(text("Fonts not available: ", mask_secrets(e)), failure, e);
        });
    }
}

}  // namespace

// The font pack's URL, with the key.
Obj fonts_url() {
    return text(global("CDN_BASE_URL"), "/files/fonts.zip?apiKey=", key_in_query(global("API_KEY")));
}

long long download_font_pack(const Obj& zip_path, const Obj& keep_fd) {
    Obj url = fonts_url();
    bool use_curl = !global("shutil").attr("which")("curl").is_none();
    return use_curl ? fetch_with_curl(url, zip_path, keep_fd) : fetch_with_requests(url, zip_path);
}

const Def fonts_are_cached = def<fonts_are_cached_body>("_fonts_are_cached",
    "(fonts_base: Path) -> bool",
    "Check whether the font pack is complete on disk.\n\n"
    "Each of the windows, macos and linux subdirectories must exist and hold\n"
    "at least one entry.");
const Def do_download_fonts = def<do_download_fonts_body>("_do_download_fonts",
    "(fonts_base: Path) -> Path",
    "Download the font pack and put it in place as the fonts directory.\n\n"
    "Uses curl when it is installed, the requests library otherwise; both\n"
    "continue a partial archive.  Only archive members below the fonts\n"
    "directory's own name are extracted, into a directory beside it that\n"
    "replaces the fonts directory whole.  Callers hold the font locks.");
const Def download_fonts = def<download_fonts_body>("download_fonts",
    "(force: bool = False) -> Path",
    "Download the font pack unless it is already on disk.\n\n"
    "Safe to call from many threads and processes at once: a thread lock and a\n"
    "file lock next to the fonts directory let one caller download while the\n"
    "others wait and then find the fonts in place.");
const Def ensure_fonts = def<ensure_fonts_body>("ensure_fonts",
    "(force: bool = False) -> Path",
    "Ensure the font pack is available, falling back to the fonts on disk.");

}  // namespace freshen
