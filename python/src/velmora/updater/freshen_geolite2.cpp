// GeoLite2-City database refresh by age, with fallback to the copy on disk.
//
// The file's modification time is the only record of freshness.  A download
// streams into a uniquely named temporary file, forced to disk, and is moved
// over the database only once complete, so a failed download never touches
// the existing copy.
#include "freshen.h"

using namespace frame;

namespace freshen {

const char* const GEOLITE2_URL = "https://git.io/GeoLite2-City.mmdb";

namespace {

constexpr long long MIB = 1048576;
constexpr long long PROGRESS_STEP = 10 * MIB;

Obj db_path_for(const Obj& install_dir) {
    Obj home = install_dir.is_none() ? global("paths").attr("get_home")() : global("Path")(install_dir);
    return home / "data" / "GeoLite2-City.mmdb";
}

// Streams the database into `temp_path` (set as soon as the temporary file
// exists, so a failure can remove it) and moves it over `db_path`.
Obj fetch_database(const Obj& db_path, Obj& temp_path) {
    Obj response = global("requests").attr("get")(global("GEOLITE2_URL"), kw("timeout", 120),
                                                  kw("stream", true));
    long long downloaded = 0;
    // A streamed response holds its connection until closed, failures included.
    try_finally([&] {
        response.call_method("raise_for_status");
        Obj total_size = global("int")(get(response.attr("headers"), Obj("content-length"), Obj(0)));
        log("info", text("Downloading GeoLite2 database: ", floordiv(total_size, Obj(MIB)), "MB"));

        bool report_progress = gt(total_size, Obj(0));
        Obj temp_file = global("tempfile").attr("NamedTemporaryFile")(kw("delete", false),
                                                                      kw("suffix", ".mmdb"));
        with(temp_file, [&](Obj f) {
            temp_path = global("Path")(f.attr("name"));
            for_each(response.call_method("iter_content", kw("chunk_size", MIB)), [&](Obj chunk) {
                if (!truthy(chunk)) return true;
                f.call_method("write", chunk);
                downloaded += len(chunk);
                if (report_progress && downloaded % PROGRESS_STEP < MIB) {
                    Obj progress = mul(truediv(Obj(downloaded), total_size), Obj(100));
                    log("info", text("Download progress: ", global("format")(progress, ".1f"), "%"));
                }
                return true;
            });
            f.call_method("flush");
            global("os").attr("fsync")(f.call_method("fileno"));
        });
    }, [&] { response.call_method("close"); });

    global("shutil").attr("move")(str(temp_path), str(db_path));
    log("info", text("GeoLite2 database downloaded successfully (", downloaded / MIB, "MB)"));
    print_flush(text("GeoLite2 database downloaded (", downloaded / MIB, "MB)"));
    return db_path;
}

void remove_temp(const Obj& temp_path) {
    if (temp_path.valid() && truthy(temp_path.call_method("exists"))) temp_path.call_method("unlink");
}

Obj download_geolite2_db_body(Obj install_dir, Obj force_arg) {
    bool force = truthy(force_arg);
    Obj base = install_dir.is_none() ? global("paths").attr("get_home")() : global("Path")(install_dir);
    Obj data_dir = base / "data";
    path_mkdir_exist_ok(data_dir);
    Obj db_path = data_dir / "GeoLite2-City.mmdb";

    bool needs_download = force || !path_exists(db_path);
    if (!force && path_exists(db_path)) {
        Obj datetime = global("datetime");
        Obj mtime = path_mtime(db_path);
        Obj file_age = sub(datetime.attr("now")(), datetime.attr("fromtimestamp")(mtime));
        Obj limit = global("timedelta")(kw("days", global("GEOLITE2_FRESHNESS_DAYS")));
        if (gt(file_age, limit)) {
            log("info", text("GeoLite2 database is ", file_age.attr("days"), " days old, updating..."));
            needs_download = true;
        } else {
            log("debug", text("GeoLite2 database is fresh (", file_age.attr("days"), " days old)"));
        }
    }
    if (!needs_download) return db_path;

    log("info", text("Downloading GeoLite2-City database from ", global("GEOLITE2_URL"), "..."));
    print_flush(Obj("Downloading GeoLite2-City database..."));

    Obj temp_path;  // unset until the temporary file exists
    try {
        return fetch_database(db_path, temp_path);
    } catch (const Error&) {
        Obj e = caught();
        Obj request_exception = global("requests").attr("RequestException");
        if (matches(e, request_exception)) {
            return handling(e, [&]() -> Obj {
                log("error", text("Failed to download GeoLite2 database: ", e));
                remove_temp(temp_path);
                if (truthy(db_path.call_method("exists"))) {
                    log("warning", Obj("Using existing (possibly outdated) GeoLite2 database"));
                    return db_path;
                }
                raise(PyExc_RuntimeError,
                      text("Failed to download GeoLite2 database and no local copy exists: ", e));
            });
        }
        if (!matches(e, PyExc_Exception)) reraise(e);
        return handling(e, [&]() -> Obj {
            log("error", text("Unexpected error downloading GeoLite2 database: ", e));
            remove_temp(temp_path);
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
            log("warning", text("GeoLite2 database check failed: ", e));
            Obj db_path = db_path_for(install_dir);
            if (path_exists(db_path)) {
                log("warning", Obj("Using existing GeoLite2 database despite update failure"));
                return db_path;
            }
            raise(PyExc_RuntimeError, text("GeoLite2 database not available: ", e));
        });
    }
}

}  // namespace

void guard_geolite2(const Module& m) { g_download_guard.global(m, "download_geolite2_db"); }

const Def download_geolite2_db = def<download_geolite2_db_body>("download_geolite2_db",
    "(install_dir: Optional[Path] = None, force: bool = False) -> Path",
    "Download the GeoLite2-City database if missing, stale or forced.\n\n"
    "The database counts as stale once it is older than GEOLITE2_FRESHNESS_DAYS\n"
    "days.  A failed download keeps the existing copy when there is one.");
const Def ensure_geolite2_db = def<ensure_geolite2_db_body>("ensure_geolite2_db",
    "(install_dir: Optional[Path] = None, force: bool = False) -> Path",
    "Ensure the GeoLite2-City database is downloaded and up to date.");

}  // namespace freshen
