// GeoLite2-City database refresh by age, with fallback to the copy on disk.
//
// The file's modification time is the only record of freshness.  One caller
// per data directory downloads at a time (freshen_lock.cpp, on the data
// directory), and a caller that got the lock looks at the database again, so
// callers that found it stale together make one download between them.
//
// The download is the shared one (freshen_download.cpp): it streams into
// GeoLite2-City.mmdb.download next to the database, forced to disk, and goes
// on after a cut or stall; the database is replaced only once the file is
// complete and opens as a MaxMind DB (metadata, search tree and data section
// within the file, a few lookups to valid records: freshen_mmdb.cpp), so an
// error page, an empty body or a damaged file never takes its place.  A failed download
// removes its file, except after a cut or stall: the next call continues it
// where the server names the file's version (If-Range), since nothing else
// tells one version of the database from the next.  Without the lock the
// download goes into a directory of this call alone.  While VELMORA_BUNDLE
// names a bundle, the bundle's database is copied in instead
// (freshen_bundle.cpp), with the same check before it replaces anything.
#include "freshen.h"

using namespace frame;

namespace freshen {

namespace {

constexpr long long MIB = 1048576;
constexpr long long PROGRESS_STEP = 10 * MIB;
constexpr long long READ_TIMEOUT = 120;  // seconds, for connecting and for each read
const char* const PARTIAL = "GeoLite2-City.mmdb.download";

Obj db_path_for(const Obj& install_dir) {
    Obj home = install_dir.is_none() ? global("paths").attr("get_home")() : global("Path")(install_dir);
    return home / "data" / "GeoLite2-City.mmdb";
}

// Raises (classified not_expected) unless the downloaded file opens as a
// MaxMind DB (freshen_mmdb.cpp).
void check_downloaded(const Obj& partial, const Obj& url) {
    MmdbCheck checked = check_mmdb(partial);
    if (checked.problem.is_none()) return;
    if (!checked.marker)
        events::raise_classified(Obj("Downloaded file is not a MaxMind DB"),
                                 events::not_expected(url, events::head_of(partial), "a MaxMind DB"), none());
    Obj failure = events::kind("not_expected");
    set_item(failure, Obj("host"), events::host_of(url));
    set_item(failure, Obj("detail"), text("a damaged MaxMind DB: ", checked.problem));
    events::raise_classified(text("Downloaded file is a damaged MaxMind DB: ", checked.problem), failure, none());
}

Obj file_age(const Obj& db_path) {
    Obj datetime = global("datetime");
    return sub(datetime.attr("now")(), datetime.attr("fromtimestamp")(path_mtime(db_path)));
}

bool too_old(const Obj& age) {
    return gt(age, global("timedelta")(kw("days", global("GEOLITE2_FRESHNESS_DAYS"))));
}

// The database's identity (inode, modification time), None when it is missing.
Obj identity(const Obj& db_path) {
    try {
        Obj st = db_path.call_method("stat");
        return tuple({st.attr("st_ino"), st.attr("st_mtime_ns")});
    } catch (const Error&) {
        except(PyExc_FileNotFoundError);
        return none();
    }
}

// Looked at again under the lock: another caller put in place a database
// that serves this call.  Unforced: a fresh one.  Forced: any other than the
// one this call saw (`seen`) before it took the lock, since that one was
// fetched after this call began.
bool done_meanwhile(const Obj& db_path, bool force, const Obj& seen) {
    if (force) return !eq(identity(db_path), seen);
    return path_exists(db_path) && !too_old(file_age(db_path));
}

// Streams the database into `partial` and, once it is a MaxMind DB, moves it
// over `db_path`.  A failure removes `partial`, unless `keep_cut` and the
// transfer was cut or stalled with bytes the next call can continue.
Obj fetch_into(const Obj& db_path, const Obj& partial, bool keep_cut) {
    Obj url = global("GEOLITE2_URL");
    Download d("geolite2", url, partial, none());
    // What names the source beside a partial: the URL's digest (the URL may carry a key).
    d.release = import_module("hashlib").attr("sha256")(str(url).call_method("encode", "utf-8"))
                    .call_method("hexdigest");
    d.validated_resume = true;
    d.read_timeout = READ_TIMEOUT;
    Obj total_size;
    d.on_body = [&](const Obj& expected) {
        if (total_size.valid()) return;  // said once, not again after a cut
        total_size = expected.is_none() ? Obj(0) : expected;
        log("info", text("Downloading GeoLite2 database: ", floordiv(total_size, Obj(MIB)), "MB"),
            events::of(item::geolite2, event::size).set("size", total_size));
    };
    d.on_chunk = [&](long long downloaded) {
        if (gt(total_size, Obj(0)) && downloaded % PROGRESS_STEP < MIB) {
            Obj progress = mul(truediv(Obj(downloaded), total_size), Obj(100));
            log("info", text("Download progress: ", global("format")(progress, ".1f"), "%"),
                events::of(item::geolite2, event::progress).set("size", Obj(downloaded)).set("total", total_size));
        }
    };

    long long downloaded = 0;
    try {
        downloaded = requests_download(d).size;
        check_downloaded(partial, url);
        global("os").attr("replace")(partial, db_path);
        discard_download(partial);  // what was kept beside it
    } catch (const Error&) {
        Obj e = caught();
        handling(e, [&] {
            if (keep_cut && transfer_cut(e) && continuable(partial)) return;
            discard_download(partial);
        });
        reraise(e);
    }

    log("info", text("GeoLite2 database downloaded successfully (", downloaded / MIB, "MB)"),
        events::of(item::geolite2, event::installed).set("size", Obj(downloaded)));
    print_flush(text("GeoLite2 database downloaded (", downloaded / MIB, "MB)"));
    return db_path;
}

// The database of a bundle (freshen_bundle.cpp) instead of a download:
// copied into `partial`, checked as a downloaded one is, moved over db_path.
Obj copy_from_bundle(const Obj& db_path, const Obj& partial, const Obj& bundle) {
    long long size = 0;
    try {
        size = copy_bundled(bundle, item::geolite2, partial);
        MmdbCheck checked = check_mmdb(partial);
        if (!checked.problem.is_none())
            events::raise_classified(text(partial.attr("name"), " from the bundle is ",
                                          checked.marker ? text("a damaged MaxMind DB: ", checked.problem)
                                                         : Obj("not a MaxMind DB")),
                                     events::not_expected(none(), events::head_of(partial), "a MaxMind DB"), none());
        global("os").attr("replace")(partial, db_path);
        discard_download(partial);  // what an earlier download kept beside it
    } catch (const Error&) {
        Obj e = caught();
        handling(e, [&] { discard_download(partial); });
        reraise(e);
    }
    log("info", text("GeoLite2 database installed from the bundle (", size / MIB, "MB)"),
        events::of(item::geolite2, event::installed).set("bundle", str(bundle)));
    print_flush(text("GeoLite2 database installed (", size / MIB, "MB)"));
    return db_path;
}

// With the data directory's flock the download goes into
// GeoLite2-City.mmdb.download, which a cut leaves for the next call; without
// it, into a directory of this call alone that goes with the call.  From a
// bundle (`bundle` valid) the database is copied there instead.
Obj fetch_database(const Obj& db_path, const Obj& bundle) {
    return in_work_dir(db_path.attr("parent"), "GeoLite2-City.mmdb.download-",
                       [&](const Obj& work_dir, const Obj& fd) {
                           if (bundle.valid()) return copy_from_bundle(db_path, work_dir / PARTIAL, bundle);
                           return fetch_into(db_path, work_dir / PARTIAL, !fd.is_none());
                       });
}

// The download (or the copy from a bundle) and its failure handling.
Obj download(const Obj& db_path) {
    Obj bundle = bundle_in_use();
    if (bundle.valid()) {
        Obj line = text("Installing the GeoLite2-City database from the bundle ", bundle, "...");
        log("info", line, events::of(item::geolite2, event::from_bundle).set("bundle", str(bundle)));
        print_flush(line);
    } else {
        log("info", text("Downloading GeoLite2-City database from ", global("GEOLITE2_URL"), "..."),
            events::of(item::geolite2, event::downloading).set("host", events::host_of(global("GEOLITE2_URL"))));
        print_flush(Obj("Downloading GeoLite2-City database..."));
    }

    try {
        return fetch_database(db_path, bundle);
    } catch (const Error&) {
        Obj e = caught();
        Obj request_exception = global("requests").attr("RequestException");
        if (matches(e, request_exception)) {
            return handling(e, [&]() -> Obj {
                Obj failure = events::classify(e, global("GEOLITE2_URL"));
                // What of a cut download stays for the next call.
                set_item(failure, Obj("kept"), Obj(file_size_or_zero(db_path.attr("parent") / PARTIAL)));
                log("error", text("Failed to download GeoLite2 database: ", e), events::failure(item::geolite2, failure));
                if (truthy(db_path.call_method("exists"))) {
                    log("warning", Obj("Using existing (possibly outdated) GeoLite2 database"),
                        events::of(item::geolite2, event::using_existing).update(failure));
                    return db_path;
                }
                events::raise_classified(
                    text("Failed to download GeoLite2 database and no local copy exists: ", e), failure, e);
            });
        }
        if (!matches(e, PyExc_Exception)) reraise(e);
        return handling(e, [&]() -> Obj {
            Obj failure = events::classify(e, global("GEOLITE2_URL"));
            events::attach(e, failure);
            log("error", text("Unexpected error downloading GeoLite2 database: ", e),
                events::failure(item::geolite2, failure));
            reraise(e);
        });
    }
}

Obj download_geolite2_db_body(Obj install_dir, Obj force_arg) {
    bool force = truthy(force_arg);
    Obj base = install_dir.is_none() ? global("paths").attr("get_home")() : global("Path")(install_dir);
    Obj data_dir = path_join(base, "data");
    path_mkdir_exist_ok(data_dir);
    Obj db_path = path_join(data_dir, "GeoLite2-City.mmdb");

    bool needs_download = force || !path_exists(db_path);
    if (!force && path_exists(db_path)) {
        Obj age = file_age(db_path);
        if (too_old(age)) {
            log("info", text("GeoLite2 database is ", age.attr("days"), " days old, updating..."),
                events::of(item::geolite2, event::stale).set("age_days", age.attr("days")));
            needs_download = true;
        } else {
            log("debug", text("GeoLite2 database is fresh (", age.attr("days"), " days old)"));
        }
    }
    if (!needs_download) return db_path;

    // One download per data directory at a time; whoever got the lock looks again.
    Obj seen = force ? identity(db_path) : none();
    Lock lock = directory_lock(data_dir, item::geolite2, "GeoLite2 download", "the GeoLite2 download");
    return with_lock(lock, Wait::announced, [&](const Held&) {
        if (done_meanwhile(db_path, force, seen)) {
            log("info", Obj("GeoLite2 database was downloaded by another caller meanwhile, nothing to download"),
                events::of(item::geolite2, event::installed_by_another));
            return db_path;
        }
        return download(db_path);
    });
}

Obj ensure_geolite2_db_body(Obj install_dir, Obj force) {
    try {
        return global("download_geolite2_db")(install_dir, force);
    } catch (const Error&) {
        Obj e = except(PyExc_Exception);
        return handling(e, [&]() -> Obj {
            Obj failure = events::classify(e, global("GEOLITE2_URL"));
            log("warning", text("GeoLite2 database check failed: ", e), events::failure(item::geolite2, failure));
            Obj db_path = db_path_for(install_dir);
            if (path_exists(db_path)) {
                log("warning", Obj("Using existing GeoLite2 database despite update failure"),
                    events::of(item::geolite2, event::using_existing).update(failure));
                return db_path;
            }
            events::raise_classified(text("GeoLite2 database not available: ", e), failure, e);
        });
    }
}

}  // namespace

Obj download_geolite2(const Obj& db_path, const Obj& partial, bool keep_cut) {
    return fetch_into(db_path, partial, keep_cut);
}

const Def download_geolite2_db = def<download_geolite2_db_body>("download_geolite2_db",
    "(install_dir: Optional[Path] = None, force: bool = False) -> Path",
    "Download the GeoLite2-City database if missing, stale or forced.\n\n"
    "The database counts as stale once it is older than GEOLITE2_FRESHNESS_DAYS\n"
    "days.  One caller per data directory downloads at a time; the others wait\n"
    "and then find the new database in place.  The download replaces the\n"
    "database only once it is complete and opens as a MaxMind DB (its\n"
    "metadata, search tree and data section, a few lookups); a failed\n"
    "download keeps the existing copy when there is one.");
const Def ensure_geolite2_db = def<ensure_geolite2_db_body>("ensure_geolite2_db",
    "(install_dir: Optional[Path] = None, force: bool = False) -> Path",
    "Ensure the GeoLite2-City database is downloaded and up to date.");

}  // namespace freshen
