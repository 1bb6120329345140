// Font pack provisioning: double-checked download under a thread lock and a
// cross-process file lock.
//
// Lock order is fixed: `_fonts_thread_lock` first, then the flock on
// .fonts_download.lock next to the fonts directory.  Both waits go through
// calls that let other threads run (Lock.acquire, fcntl.flock), and the cache
// test runs before each lock and again once it is held, so callers that lost
// the race return without downloading.
#include "freshen.h"

#include <cerrno>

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

Obj fonts_are_cached_body(Obj fonts_base);

// The module's _fonts_are_cached as it is bound now.
Guard g_fonts_cached_guard;

bool fonts_cached(const Obj& fonts_dir) {
    if (g_fonts_cached_guard.holds()) return truthy(fonts_are_cached_body(fonts_dir));
    return truthy(global("_fonts_are_cached")(fonts_dir));
}

void mark_downloaded() { set_global("_fonts_downloaded_this_process", py_true()); }

Obj temp_zip_path() {
    return global("Path")(global("tempfile").attr("gettempdir")()) / "murkpane_fonts.zip";
}

long long file_size(const Obj& path) { return to_ll(path.call_method("stat").attr("st_size")); }

// ---- cache test ----------------------------------------------------------

enum class Answer { no, yes, library };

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
        if (::stat(dir.c_str(), &st) == 0) return 0;
        err = errno;
        if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) return 0;
        return -1;
    }
    return 1;
}

Answer pack_on_disk(const std::string& base) {
    int state;
    Py_BEGIN_ALLOW_THREADS
    state = pack_state_nogil(base);
    Py_END_ALLOW_THREADS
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

// ---- fetch and extraction ------------------------------------------------

// curl route: continues a partial archive left by an earlier attempt and
// retries by itself.  Returns the size of the finished archive.
long long fetch_with_curl(const Obj& url, const Obj& zip_path) {
    if (truthy(zip_path.call_method("exists"))) {
        long long existing_size = file_size(zip_path);
        if (existing_size > 0) print_flush(text("   Resuming from ", existing_size / MIB, "MB..."));
    }
    Obj curl_cmd = list({Obj("curl"), Obj("-L"), Obj("-f"), Obj("--silent"), Obj("--http1.1"),
                         Obj("-C"), Obj("-"), Obj("--retry"), Obj("5"), Obj("--retry-delay"),
                         Obj("3"), Obj("--retry-max-time"), Obj("300"), Obj("-o"), str(zip_path),
                         Obj("--connect-timeout"), Obj("60"), Obj("--max-time"), Obj("1800"), url});
    log("debug", Obj("Starting font download with curl..."));
    print_flush(Obj("   Downloading (this may take several minutes)..."));
    Obj result = import_module("subprocess").attr("run")(curl_cmd, kw("capture_output", true),
                                                          kw("text", true));
    Obj returncode = result.attr("returncode");
    if (ne(returncode, Obj(0)) && ne(returncode, Obj(28))) {
        // 28 is curl's time limit: the archive may still be whole, the
        // size test and the archive check below decide.
        Obj stderr_text = result.attr("stderr");
        Obj error_msg = truthy(stderr_text) ? stderr_text.call_method("strip")
                                            : text("exit code ", returncode);
        Obj message = text("Font download failed: ", error_msg);
        log("error", message);
        raise(PyExc_RuntimeError, message);
    }
    if (!truthy(zip_path.call_method("exists")) || file_size(zip_path) == 0)
        raise(PyExc_RuntimeError, Obj("Font download failed: no data received"));
    return file_size(zip_path);
}

// Library route: always starts the archive afresh.
long long fetch_with_requests(const Obj& url, const Obj& zip_path) {
    log("debug", Obj("curl not found, using Python requests for font download..."));
    print_flush(Obj("   Downloading with Python requests..."));
    Obj response = global("requests").attr("get")(url, kw("stream", true),
                                                  kw("timeout", tuple({Obj(60), Obj(300)})));
    // A streamed response holds its connection until closed, failures included.
    return try_finally([&] {
        response.call_method("raise_for_status");
        long long downloaded = 0;
        with(global("open")(zip_path, "wb"), [&](Obj f) {
            for_each(response.call_method("iter_content", kw("chunk_size", MIB)), [&](Obj chunk) {
                if (!truthy(chunk)) return true;
                f.call_method("write", chunk);
                downloaded += len(chunk);
                return true;
            });
            f.call_method("flush");
            global("os").attr("fsync")(f.call_method("fileno"));
        });
        return downloaded;
    }, [&] { response.call_method("close"); });
}

Obj do_download_fonts_body(Obj fonts_base) {
    log("info", Obj("Downloading font files..."));
    print_flush(Obj("Downloading font files..."));

    Obj fonts_zip_url = text(global("CDN_BASE_URL"), "/files/fonts.zip?apiKey=", global("API_KEY"));
    Obj zip_path = temp_zip_path();
    bool use_curl = !global("shutil").attr("which")("curl").is_none();

    long long downloaded = use_curl ? fetch_with_curl(fonts_zip_url, zip_path)
                                    : fetch_with_requests(fonts_zip_url, zip_path);

    log("info", text("Download complete! Font archive size: ", downloaded / MIB, "MB"));
    print_flush(text("Font download complete! (", downloaded / MIB, "MB)"));
    print_flush(Obj("   Extracting fonts..."));

    // The archive's entries start with the fonts directory's own name.
    with(global("zipfile").attr("ZipFile")(zip_path, "r"), [&](Obj zf) {
        Obj parent = fonts_base.attr("parent");
        parent.call_method("mkdir", kw("parents", true), kw("exist_ok", true));
        zf.call_method("extractall", parent);
    });
    zip_path.call_method("unlink");

    long long total_fonts = 0;
    for (const char* os_type : OS_TYPES) {
        Obj os_dir = fonts_base / os_type;
        if (!truthy(os_dir.call_method("exists"))) continue;
        long long font_count = 0;
        for_each(os_dir.call_method("glob", "**/*"), [&](Obj entry) {
            if (truthy(entry.call_method("is_file"))) ++font_count;
            return true;
        });
        total_fonts += font_count;
        log("info", text("Found ", font_count, " font files for ", os_type));
    }

    if (total_fonts > 0) {
        log("info", text("Successfully extracted ", total_fonts, " font files"));
        print_flush(text("Font files downloaded (", total_fonts, " files)"));
        return fonts_base;
    }
    log("warning", Obj("Fonts extraction completed but no font files found"));
    raise(PyExc_RuntimeError, Obj("No font files found after extraction"));
}

// ---- locked download -----------------------------------------------------

// Runs with the file lock held: last cache check, then the download.  A
// request failure falls back to the fonts on disk; any other failure drops
// the (possibly partial) temporary archive and travels on.
Obj download_under_file_lock(const Obj& fonts_dir, bool force) {
    try {
        if (!force && fonts_cached(fonts_dir)) {
            log("debug", Obj("Fonts appeared while waiting for file lock"));
            mark_downloaded();
            return fonts_dir;
        }
        Obj result = global("_do_download_fonts")(fonts_dir);
        mark_downloaded();
        return result;
    } catch (const Error&) {
        Obj e = caught();
        Obj request_exception = global("requests").attr("RequestException");
        if (matches(e, request_exception)) {
            return handling(e, [&]() -> Obj {
                log("error", text("Failed to download fonts: ", e));
                if (has_existing_fonts(fonts_dir)) {
                    log("warning", Obj("Using existing fonts despite download failure"));
                    return fonts_dir;
                }
                raise(PyExc_RuntimeError,
                      text("Failed to download fonts and no local copy exists: ", e));
            });
        }
        if (!matches(e, Obj::borrow(PyExc_Exception))) reraise(e);
        return handling(e, [&]() -> Obj {
            log("error", text("Unexpected error downloading fonts: ", e));
            Obj zip_path = temp_zip_path();
            if (truthy(zip_path.call_method("exists"))) zip_path.call_method("unlink");
            reraise(e);
        });
    }
}

// Runs with the thread lock held.
Obj download_under_thread_lock(const Obj& fonts_dir, bool force) {
    if (!force && fonts_cached(fonts_dir)) {
        log("debug", Obj("Fonts appeared while waiting for thread lock"));
        mark_downloaded();
        return fonts_dir;
    }

    Obj lock_dir = fonts_dir.attr("parent");
    lock_dir.call_method("mkdir", kw("parents", true), kw("exist_ok", true));
    Obj lock_path = lock_dir / ".fonts_download.lock";

    try {
        return with(global("open")(lock_path, "w"), [&](Obj lock_fd) {
            log("debug", Obj("Acquiring cross-process font download lock..."));
            Obj fcntl = global("fcntl");
            fcntl.attr("flock")(lock_fd, fcntl.attr("LOCK_EX"));
            log("debug", Obj("Cross-process font download lock acquired"));
            return try_finally([&] { return download_under_file_lock(fonts_dir, force); },
                               [&] {
                                   Obj fcntl = global("fcntl");
                                   fcntl.attr("flock")(lock_fd, fcntl.attr("LOCK_UN"));
                               });
        });
    } catch (const Error&) {
        Obj e = caught();
        if (!matches(e, Obj::borrow(PyExc_OSError))) reraise(e);
        // No usable lock file (or the locked attempt failed on the file
        // system): one more attempt under the thread lock alone.
        return handling(e, [&]() -> Obj {
            log("warning", text("Could not acquire font lock file (", e,
                                "); falling back to unlocked download"));
            if (!force && fonts_cached(fonts_dir)) {
                mark_downloaded();
                return fonts_dir;
            }
            Obj result = global("_do_download_fonts")(fonts_dir);
            mark_downloaded();
            return result;
        });
    }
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

    Obj lock = global("_fonts_thread_lock");
    lock.call_method("acquire");
    return try_finally([&] { return download_under_thread_lock(fonts_dir, force); },
                       [&] { lock.call_method("release"); });
}

// The module's download_fonts as it is bound now.
Guard g_download_fonts_guard;

Obj ensure_fonts_body(Obj force) {
    try {
        if (g_download_fonts_guard.holds()) return download_fonts_body(force);
        return global("download_fonts")(force);
    } catch (const Error&) {
        Obj e = except(PyExc_Exception);
        return handling(e, [&]() -> Obj {
            log("warning", text("Font download check failed: ", e));
            Obj fonts_dir = global("paths").attr("get_fonts_dir")();
            if (has_existing_fonts(fonts_dir)) {
                log("warning", Obj("Using existing fonts despite download failure"));
                return fonts_dir;
            }
            raise(PyExc_RuntimeError, text("Fonts not available: ", e));
        });
    }
}

}  // namespace

void guard_fonts(const Module& m) {
    g_fonts_cached_guard.global(m, "_fonts_are_cached");
    g_download_fonts_guard.global(m, "download_fonts");
}

const Def fonts_are_cached = def<fonts_are_cached_body>("_fonts_are_cached",
    "(fonts_base: Path) -> bool",
    "Check whether the font pack is complete on disk.\n\n"
    "Each of the windows, macos and linux subdirectories must exist and hold\n"
    "at least one entry.");
const Def do_download_fonts = def<do_download_fonts_body>("_do_download_fonts",
    "(fonts_base: Path) -> Path",
    "Download the font pack and extract it next to the fonts directory.\n\n"
    "Uses curl when it is installed (resuming a partial archive), the requests\n"
    "library otherwise.  Callers hold the font locks.");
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
