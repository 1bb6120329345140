// GeoLite2-City database refresh by age, with fallback to the copy on disk.
//
// The file's modification time is the only record of freshness.  A download
// streams into GeoLite2-City.mmdb.download next to the database, forced to
// disk, and replaces the database only once it is complete and carries the
// MaxMind DB metadata marker near its end; an error page or an empty body
// never takes the database's place.  The download file is written under an
// flock on itself, so two callers for the same data directory never write it
// at once, and whoever fails removes it.
#include "freshen.h"

using namespace frame;

namespace freshen {

const char* const GEOLITE2_URL = "https://git.io/GeoLite2-City.mmdb";

namespace {

constexpr long long MIB = 1048576;
constexpr long long PROGRESS_STEP = 10 * MIB;
// The metadata section of a MaxMind DB file starts with this marker and lies
// in the file's last 128 KiB.
const char METADATA_MARKER[] = "\xab\xcd\xefMaxMind.com";
constexpr long long METADATA_WINDOW = 128 * 1024;

Obj db_path_for(const Obj& install_dir) {
    Obj home = install_dir.is_none() ? global("paths").attr("get_home")() : global("Path")(install_dir);
    return home / "data" / "GeoLite2-City.mmdb";
}

// The file holds the metadata marker within its last METADATA_WINDOW bytes.
bool is_maxmind_db(const Obj& path) {
    Obj marker = Obj::steal(PyBytes_FromStringAndSize(METADATA_MARKER, sizeof METADATA_MARKER - 1));
    return with(global("open")(path, "rb"), [&](Obj f) {
        long long size = to_ll(f.call_method("seek", 0, 2));
        f.call_method("seek", size > METADATA_WINDOW ? size - METADATA_WINDOW : 0);
        return contains(f.call_method("read"), marker);
    });
}

// The open file `f` is still the one named `path` (an earlier holder of the
// lock may have moved it over the database or removed it meanwhile).
bool still_named(const Obj& f, const Obj& path) {
    Obj os = global("os");
    try {
        return truthy(os.attr("path").attr("samestat")(os.attr("fstat")(f.call_method("fileno")),
                                                       os.attr("stat")(path)));
    } catch (const Error&) {
        except(PyExc_FileNotFoundError);
        return false;
    }
}

// Opens `path` for writing under an exclusive flock on the file itself,
// truncates it and runs `write(f)`.  Whatever `write` raises removes the file
// (it is this caller's while the lock is held) and travels on.
template <class W> void write_locked(const Obj& path, W&& write) {
    for (;;) {
        bool written = with(global("open")(path, "ab"), [&](Obj f) {
            Obj fcntl = global("fcntl");
            fcntl.attr("flock")(f, fcntl.attr("LOCK_EX"));
            if (!still_named(f, path)) return false;
            try {
                f.call_method("truncate", 0);
                write(f);
            } catch (const Error&) {
                Obj e = caught();
                handling(e, [&] { path.call_method("unlink", kw("missing_ok", true)); });
                reraise(e);
            }
            return true;
        });
        if (written) return;
    }
}

// Streams the database into GeoLite2-City.mmdb.download and, once it is a
// MaxMind DB, moves it over `db_path`.
Obj fetch_database(const Obj& db_path) {
    Obj response = global("requests").attr("get")(global("GEOLITE2_URL"), kw("timeout", 120),
                                                  kw("stream", true));
    long long downloaded = 0;
    // A streamed response holds its connection until closed, failures included.
    try_finally([&] {
        response.call_method("raise_for_status");
        Obj total_size = global("int")(get(response.attr("headers"), Obj("content-length"), Obj(0)));
        log("info", text("Downloading GeoLite2 database: ", floordiv(total_size, Obj(MIB)), "MB"),
            events::of("geolite2", "size").set("size", total_size));

        bool sized = gt(total_size, Obj(0));
        Obj hook_total = sized ? total_size : none();
        Obj temp_path = db_path.attr("parent") / "GeoLite2-City.mmdb.download";
        write_locked(temp_path, [&](Obj f) {
            report_progress("geolite2", 0, hook_total);
            for_each(response.call_method("iter_content", kw("chunk_size", MIB)), [&](Obj chunk) {
                if (!truthy(chunk)) return true;
                f.call_method("write", chunk);
                downloaded += len(chunk);
                if (sized && downloaded % PROGRESS_STEP < MIB) {
                    Obj progress = mul(truediv(Obj(downloaded), total_size), Obj(100));
                    log("info", text("Download progress: ", global("format")(progress, ".1f"), "%"),
                        events::of("geolite2", "progress").set("size", Obj(downloaded)).set("total", total_size));
                }
                report_progress("geolite2", downloaded, hook_total);
                return true;
            });
            report_progress("geolite2", downloaded, hook_total);
            f.call_method("flush");
            global("os").attr("fsync")(f.call_method("fileno"));
            if (!is_maxmind_db(temp_path))
                events::raise_classified(PyExc_RuntimeError, Obj("Downloaded file is not a MaxMind DB"),
                                         events::not_expected(global("GEOLITE2_URL"), events::head_of(temp_path),
                                                              "a MaxMind DB"));
            global("os").attr("replace")(temp_path, db_path);
        });
    }, [&] { response.call_method("close"); });

    log("info", text("GeoLite2 database downloaded successfully (", downloaded / MIB, "MB)"),
        events::of("geolite2", "installed").set("size", Obj(downloaded)));
    print_flush(text("GeoLite2 database downloaded (", downloaded / MIB, "MB)"));
    return db_path;
}

Obj download_geolite2_db_body(Obj install_dir, Obj force_arg) {
    bool force = truthy(force_arg);
    Obj base = install_dir.is_none() ? global("paths").attr("get_home")() : global("Path")(install_dir);
    Obj data_dir = path_join(base, "data");
    path_mkdir_exist_ok(data_dir);
    Obj db_path = path_join(data_dir, "GeoLite2-City.mmdb");

    bool needs_download = force || !path_exists(db_path);
    if (!force && path_exists(db_path)) {
        Obj datetime = global("datetime");
        Obj mtime = path_mtime(db_path);
        Obj file_age = sub(datetime.attr("now")(), datetime.attr("fromtimestamp")(mtime));
        Obj limit = global("timedelta")(kw("days", global("GEOLITE2_FRESHNESS_DAYS")));
        if (gt(file_age, limit)) {
            log("info", text("GeoLite2 database is ", file_age.attr("days"), " days old, updating..."),
                events::of("geolite2", "stale").set("age_days", file_age.attr("days")));
            needs_download = true;
        } else {
            log("debug", text("GeoLite2 database is fresh (", file_age.attr("days"), " days old)"));
        }
    }
    if (!needs_download) return db_path;

    log("info", text("Downloading GeoLite2-City database from ", global("GEOLITE2_URL"), "..."),
        events::of("geolite2", "downloading").set("host", events::host_of(global("GEOLITE2_URL"))));
    print_flush(Obj("Downloading GeoLite2-City database..."));

    try {
        return fetch_database(db_path);
    } catch (const Error&) {
        Obj e = caught();
        Obj request_exception = global("requests").attr("RequestException");
        if (matches(e, request_exception)) {
            return handling(e, [&]() -> Obj {
                Obj failure = events::classify(e, global("GEOLITE2_URL"));
                log("error", text("Failed to download GeoLite2 database: ", e), events::failure("geolite2", failure));
                if (truthy(db_path.call_method("exists"))) {
                    log("warning", Obj("Using existing (possibly outdated) GeoLite2 database"),
                        events::of("geolite2", "using_existing").update(failure));
                    return db_path;
                }
                events::raise_classified(PyExc_RuntimeError,
                    text("Failed to download GeoLite2 database and no local copy exists: ", e), failure);
            });
        }
        if (!matches(e, PyExc_Exception)) reraise(e);
        return handling(e, [&]() -> Obj {
            Obj failure = events::classify(e, global("GEOLITE2_URL"));
            events::attach(e, failure);
            log("error", text("Unexpected error downloading GeoLite2 database: ", e), events::failure("geolite2", failure));
            reraise(e);
        });
    }
}

// The module's download_geolite2_db as it is bound now.
Guard g_download_guard;

Obj ensure_geolite2_db_body(Obj install_dir, Obj force) {
    try {
        if (g_download_guard.holds()) return download_geolite2_db_body(install_dir, force);
        return global("download_geolite2_db")(install_dir, force);
    } catch (const Error&) {
        Obj e = except(PyExc_Exception);
        return handling(e, [&]() -> Obj {
            Obj failure = events::classify(e, global("GEOLITE2_URL"));
            log("warning", text("GeoLite2 database check failed: ", e), events::failure("geolite2", failure));
            Obj db_path = db_path_for(install_dir);
            if (path_exists(db_path)) {
                log("warning", Obj("Using existing GeoLite2 database despite update failure"),
                    events::of("geolite2", "using_existing").update(failure));
                return db_path;
            }
            events::raise_classified(PyExc_RuntimeError, text("GeoLite2 database not available: ", e), failure);
        });
    }
}

}  // namespace

void guard_geolite2(const Module& m) { g_download_guard.global(m, "download_geolite2_db"); }

const Def download_geolite2_db = def<download_geolite2_db_body>("download_geolite2_db",
    "(install_dir: Optional[Path] = None, force: bool = False) -> Path",
    "Download the GeoLite2-City database if missing, stale or forced.\n\n"
    "The database counts as stale once it is older than GEOLITE2_FRESHNESS_DAYS\n"
    "days.  The download replaces the database only once it is complete and\n"
    "holds the MaxMind DB metadata marker; a failed download keeps the existing\n"
    "copy when there is one.");
const Def ensure_geolite2_db = def<ensure_geolite2_db_body>("ensure_geolite2_db",
    "(install_dir: Optional[Path] = None, force: bool = False) -> Path",
    "Ensure the GeoLite2-City database is downloaded and up to date.");

}  // namespace freshen
