// The callables of velmora.updater.freshen, defined in the files named after
// their subsystem and bound by freshen.cpp in the module's order, and the
// mechanisms those subsystems share (directory replacement, one caller at a
// time per directory, download, masking of the CDN key).
#pragma once

#include "events.h"
#include "frame.h"
#include "masking.h"
#include "records.h"

#include <cstdint>
#include <functional>
#include <string>

namespace freshen {

// The names of the log records' vocabulary: events::of(item::fonts, event::installed).
namespace item = events::item;
namespace event = events::event;

// freshen_chromium.cpp: update orchestration, archive download, installation.
extern const frame::Def AutoUpdater_methods[];
extern const std::size_t AutoUpdater_method_count;
extern const frame::Def ensure_latest_chromium;
// Captures the originals of the checked browser path's fast path (after binding).
void guard_chromium(const frame::Module& m);

// Says the update ("Version Update Detected:", the target and installed
// versions, "Installing TARGET from SOURCE...") and installs file_info's
// build through self.download_and_extract; logs the outcome and returns it.
frame::Obj install_update(const frame::Obj& self, const frame::Obj& file_info, const frame::Obj& target,
                          const frame::Obj& installed_label, const frame::Obj& source);

// The download of file_info's archive into `zip_path` with every check of
// an update (size, zip test, the published SHA-256; a continued transfer
// that fails its digest once more from the start): true when `zip_path`
// holds a good archive, false (logged and noted) otherwise.  `lock_fd` as
// Download.keep_fd.
bool download_archive(const frame::Obj& file_info, const frame::Obj& zip_path, const frame::Obj& lock_fd);

// freshen_fonts.cpp: font pack provisioning.
extern const frame::Def fonts_are_cached;
extern const frame::Def do_download_fonts;
extern const frame::Def download_fonts;
extern const frame::Def ensure_fonts;
// The font pack's URL, with the key.
frame::Obj fonts_url();
// The font pack downloaded into `zip_path` (curl or requests, continuing a
// partial); its size.  Raises as _do_download_fonts does.
long long download_font_pack(const frame::Obj& zip_path, const frame::Obj& keep_fd);

// freshen_geolite2.cpp: GeoLite2 database refresh.
extern const frame::Def download_geolite2_db;
extern const frame::Def ensure_geolite2_db;
// The database downloaded into `partial` and, once it is a MaxMind DB, moved
// over `db_path`; a failure removes `partial` unless `keep_cut` and the
// transfer was cut with bytes the next call can continue.
frame::Obj download_geolite2(const frame::Obj& db_path, const frame::Obj& partial, bool keep_cut);

// freshen_bundle.cpp: offline bundles.
//
// A bundle is a directory that `_make_bundle` (`velmora download`) filled
// with what an installation fetches: the release manifest (manifest.json),
// the browser archive of each platform asked for (<platform>/<name>), the
// font pack (fonts.zip), the GeoLite2 database, and bundle.json, the record
// of every file with its size and SHA-256 (no key, no URL with a key).
// While VELMORA_BUNDLE names one (os.environ, read at each call), the three
// items are installed from it by the same transactions as from the CDN, and
// nothing goes to the network.  An item is installed from a bundle only once
// the bundle's files for this machine match bundle.json.
extern const frame::Def make_bundle;
// The bundle VELMORA_BUNDLE names (an absolute Path); an invalid Obj when it
// is unset or blank.
frame::Obj bundle_in_use();
// check_and_update from the bundle, for the OS type `os_type`: the bundle's
// build is installed when it is not the one installed (or `force`); a bundle
// older than the installed build is refused unless `force`.
frame::Obj check_with_bundle(const frame::Obj& self, const frame::Obj& os_type, bool force, const frame::Obj& bundle);
// The bundle's archive of `platform`, once it is the release named (archive
// name, version, build, and the digest when not None) and the bundle's files
// for this machine match bundle.json.  Refusals are raised as classified
// VelmoraErrors (not_a_bundle, not_in_bundle, bundle_damaged).
frame::Obj bundled_archive(const frame::Obj& bundle, const frame::Obj& platform, const frame::Obj& name,
                           const frame::Obj& version, const frame::Obj& build, const frame::Obj& digest);
// The bundle's font pack (events::item::fonts), checked as bundled_archive's.
frame::Obj bundled_file(const frame::Obj& bundle, events::Item item);
// The bundle's file of `item` copied to `dest` (events::item::geolite2),
// its SHA-256 checked on the way; its size.
long long copy_bundled(const frame::Obj& bundle, events::Item item, const frame::Obj& dest);

// freshen_mmdb.cpp: whether a file opens as a MaxMind DB.
struct MmdbCheck {
    bool marker;          // the metadata marker is there (else it is no MaxMind DB at all)
    frame::Obj problem;   // None when the file opens, else what is wrong (a str)
};
// Reads the metadata, checks that the search tree and the data section fit
// in the file, and looks a few addresses up (through the maxminddb reader
// when it is installed, else through our own walk): each must end at a valid
// record or at none.  Raises OSError when the file cannot be read.
MmdbCheck check_mmdb(const frame::Obj& path);
extern const frame::Def mmdb_problem_entry;  // _mmdb_problem(path), for `velmora doctor`

// freshen_unzip.cpp: native extraction of ordinary archives.
// zipfile.ZipFile(archive).extractall(target) on both cores for an ordinary
// archive and an empty or missing target (names with no suffix or ".so" get mode 0755);
// false when it did nothing and zipfile must run.
bool extract_zip(const frame::Obj& archive, const frame::Obj& target);
// The bytes the archive's members take once unpacked:
// sum(i.file_size for i in zipfile.ZipFile(archive).infolist()), read from
// the central directory natively where extract_zip would take the archive.
long long unpacked_size(const frame::Obj& archive);
// The archive's file members as (name, unpacked size, CRC-32) tuples, in
// their order, from its central directory: read natively where extract_zip
// would take the archive, through zipfile otherwise.
frame::Obj file_entries(const frame::Obj& archive);
// An archive not yet downloaded, from its last bytes: where its central
// directory lies (the end record, also zip64's when it is within `tail`),
// given the archive's `size` and its last bytes `tail`; false when the end
// record is not there.
bool central_directory_place(const std::string& tail, uint64_t size, uint64_t& offset, uint64_t& length);
// The bytes the entries of the central directory `cd` (all of it) take
// unpacked; -1 when it does not read as one.
long long entries_unpacked_size(const std::string& cd);
// The installer's executable rule, on both routes and on every release: a
// file name (or a member path's last part) without a suffix, or with ".so".
// The suffix runs from the last dot to the end unless that dot is the first
// or the last character ("a.", ".hidden", "chrome" have none) -- pathlib's
// reading before 3.14, which changed it for leading and trailing dots.
bool executable_name(const std::string& path);
bool executable_name(const frame::Obj& name);
void guard_unzip(const frame::Module& m);

// ---- freshen_swap.cpp: crash-safe replacement of a directory ---------------
//
// A directory <parent>/<name> (the browser tree "chromium", the font pack
// "fonts") is only ever replaced whole: the new tree is built beside it in
// <parent>/.<name>-new-<random>, the old one is renamed aside to
// <parent>/.<name>-old-<random>, the new one renamed in, and only then the old
// one removed.  A process killed at any instant leaves either the old or the
// new tree at <name>, plus leftovers that `repair` clears.  Every rename and
// removal goes through the module's names (os.replace, shutil.rmtree, Path
// methods).  Callers hold their own lock around all three calls.

// Clears what an interrupted replacement left: removes every .<name>-new-*;
// when <name> is missing, renames the newest .<name>-old-* back to <name>;
// removes the other .<name>-old-*.  Does nothing when `parent` is missing.
void repair(const frame::Obj& parent, const char* name);

// Makes and returns a new empty directory <parent>/.<name>-new-<random>
// (a Path), on the file system of <parent>, which must exist.
frame::Obj stage(const frame::Obj& parent, const char* name);

// Whether <parent>/<name> can be replaced: missing, a directory or a symlink.
bool replaceable(const frame::Obj& parent, const char* name);

// Puts the directory `tree` (a Path on the file system of `parent`, normally
// `stage`'s directory or one below it) in place as <parent>/<name>: the old
// <name> (directory or symlink) is renamed aside, `tree` renamed in,
// `in_place` called (what must follow the new tree at once, such as its
// record: removing a large old tree takes a while), then the old one removed
// (also when `in_place` raises; a symlink is unlinked, its target left alone;
// a failure to remove is only logged, `repair` finishes the job).  Raises
// NotADirectoryError, before changing anything, when <name> is some other
// kind of file.
void swap_in(const frame::Obj& parent, const char* name, const frame::Obj& tree,
             const std::function<void()>& in_place = nullptr);

// Removes a directory tree, a symlink or a file (shutil.rmtree / Path.unlink).
void remove_path(const frame::Obj& path);

// ---- freshen_lock.cpp: one caller at a time --------------------------------
//
// Every lock of the module is the same two layers, taken in this order and
// released in reverse: a thread lock (the threads of this process), then an
// advisory flock (processes).  The browser install (its install directory)
// and the GeoLite2 download (the data directory) lock their directory
// itself, with a thread lock per resolved directory kept here; the font pack
// locks with the module's `_fonts_thread_lock` and the file
// .fonts_download.lock beside the fonts directory.

enum class Wait {
    announced,  // try first; a caller that has to wait says so once, at default verbosity:
                // "Waiting for another <waiting_for> in <dir> to finish..." (printed, and
                // logged at info as event "waiting" with the directory as `install_lock`)
    plain,      // block on both layers with the plain calls (acquire(), flock(LOCK_EX)) and
                // nothing else on the lock objects; a wait seen coming (a thread of this
                // process inside the same lock, another process's flock on the file in
                // /proc/locks) is said as announced ones are
    never,      // when another caller holds either layer, give up: the body does not run
};

struct Lock {
    frame::Obj dir;                    // the directory the lock is about
    events::Item item;                 // the item of the log records about the lock
    const char* waiting_for = "";      // announced waits: what is said to be in progress
    // The thread layer: one per resolved `dir`, kept here; or, when named, the
    // module-level threading.Lock of that name (looked up at each call, taken
    // with acquire()).
    const char* thread_lock = nullptr;
    // The flock layer: on `dir` itself, which is made with its parents first
    // (a failure leaves the caller without the flock); or on the file of this
    // name in `dir` (opened "w", never written nor removed), `dir` made once
    // the thread lock is held (a failure travels on to the caller).
    const char* file = nullptr;
    const char* acquiring = nullptr;   // debug lines around a plain flock
    const char* acquired = nullptr;
    // The warning a caller gets without the flock (event "unlocked"), from
    // `dir` and the error's text, masked.
    std::function<frame::Obj(const frame::Obj& dir, const frame::Obj& error)> unlocked_line;
    // Runs once the thread lock is held, before the flock: a valid result
    // is the call's, and nothing more is locked.
    std::function<frame::Obj()> between;
    // (A Lock is made for one call and lives no longer than it; its callables
    // hold no objects of their own, by reference or not at all: libc++'s
    // std::function wants callables whose destruction cannot throw, and an
    // Obj's can, see object.h.)
    // false: without the flock the body runs after the warning.  true: the
    // flock's failure, or an OSError out of the body run with the flock, is
    // handled as `except OSError` around the locked part: once the flock is
    // released and its file closed, the warning, then the body runs again
    // without the flock, as that clause.
    bool fallback = false;
};

// The lock of one caller at a time per directory (browser install, GeoLite2
// download): "Waiting for another <waiting_for> in <dir> to finish...";
// "Could not lock <dir> for <purpose> (<error>), going on without the lock".
Lock directory_lock(const frame::Obj& dir, events::Item item, const char* waiting_for, const char* purpose);

// What the body of with_lock holds.
struct Held {
    bool waited;       // another caller held either layer first (announced waits)
    frame::Obj fd;     // the descriptor (int) the flock is held on; None without the flock
};

// Runs body(held) while this thread holds `lock`; with Wait::never, an
// invalid Obj when another caller holds it.  Both layers are released
// however the body ends.
frame::Obj with_lock(const Lock& lock, Wait wait, const std::function<frame::Obj(const Held&)>& body);

// Runs body(work_dir, fd) where a download into `dir` may keep its files:
// `dir` itself while this thread holds a flock on `dir` (fd: its
// descriptor, for a curl that must hold it too); else, so that nothing is
// shared without the flock, a directory of this call alone made in `dir`
// (<own_prefix><random>) and removed afterwards (fd None).
frame::Obj in_work_dir(const frame::Obj& dir, const char* own_prefix,
                       const std::function<frame::Obj(const frame::Obj& work_dir, const frame::Obj& fd)>& body);

// In a child made by fork(): drops the directories' thread locks.
void forget_dir_locks();


// ---- freshen_download.cpp: the one download and the masking of the key ----

// str(text) with its secrets masked by the package's one rule (masking.h),
// the configured key API_KEY among the known ones (as it is, and as
// key_in_query encodes it into URLs).  For every text the package shows: the
// library's log lines, prints and exception texts, and, through the module's
// _mask_secrets (`mask_secrets_entry`), the command line's.
frame::Obj mask_secrets(const frame::Obj& text);
extern const frame::Def mask_secrets_entry;

// The key as it goes into a URL's query: urllib.parse.quote(str(key),
// safe=""), every character but the unreserved ones (letters, digits,
// "-._~") percent-encoded, so a key with "&", "+", "%" or "=" arrives whole.
frame::Obj key_in_query(const frame::Obj& key);

// Makes what the downloads keep for the process (curl's preexec_fn).
void bind_downloads(const frame::Module& m);

// One download of `url` into the file `dest`, continuing a partial `dest`
// left by an interrupted attempt when it belongs to the same release.  Each
// caller keeps its own prints and log lines; these are only the mechanics.
struct Download {
    Download(const char* what_, frame::Obj url_, frame::Obj dest_, frame::Obj total_)
        : what(what_), url(std::move(url_)), dest(std::move(dest_)), total(std::move(total_)) {}

    const char* what;          // "chromium", "fonts" or "geolite2": first argument of progress_hook
    frame::Obj url;            // may hold the apiKey: never put on a command line nor logged
    frame::Obj dest;           // Path of the output file; its directory must exist
    frame::Obj total;          // expected size in bytes (int), or None when unknown
    frame::Obj release;        // what names the release (JSON-able, compared with ==), kept beside
                               // a partial: a partial of another release is removed, not continued;
                               // unset/None: any partial is continued
    frame::Obj keep_fd;        // curl route: a descriptor curl inherits (unset/None: none), so a
                               // flock on it lasts while curl runs, even after its caller was killed
    bool announce_resume = true;   // print "   Resuming from <MB>MB..." before continuing a partial
    bool validated_resume = false; // a partial left by an earlier call is continued only with a
                                   // validator (If-Range); one without is removed first
    long long room_beside = 0;     // bytes that must fit beside what the transfer still needs (the
                                   // archive's unpacked files): checked before any byte moves
    long long read_timeout = 0;    // requests route: when set, requests.get's timeout (connecting and
                                   // each read), and the stall time unless VELMORA_STALL_TIMEOUT is set
    std::function<void()> before_transfer;             // caller's route lines, after the resume notice
    std::function<void(const frame::Obj& expected)> on_body;  // requests route: when an answer's body
                                   // starts, with the size of the whole file (None when unknown)
    std::function<void(long long done)> on_chunk;      // requests route: after each chunk written
};

// What a download left.
struct Transfer {
    frame::Obj returncode;     // int: curl's exit status (0 on the requests route)
    frame::Obj stderr_text;    // str: curl's standard error ("" when none)
    long long size;            // bytes in `dest`
    bool resumed;              // some of them came from an earlier transfer (a partial, a cut)
};

// Both routes: a partial of another release (or with nothing beside it,
// when `release` is set; or with no validator, when `validated_resume` is
// set) is removed first, with an info line; a partial
// whose size equals a known `total` is not transferred again; a partial is
// continued with a range request, and with If-Range when the server gave a
// validator (ETag, else Last-Modified) for it.  What a known `total` still
// needs, and `room_beside`, must fit on the file system of `dest` (ensure_room).  When the server cannot
// continue it (416, no ranges, a changed validator) the transfer starts
// afresh, once.  A transfer cut mid-way (curl exit 18, 56, or 28 with bytes
// received; on the requests route a ChunkedEncodingError, ConnectionError or
// Timeout while the body arrives) goes on from where it stopped, up to 5
// times, after "Connection lost at <MB>MB, continuing..." and a short pause
// that grows.  No byte for VELMORA_STALL_TIMEOUT seconds (default: the
// download's `read_timeout`, else 300) is a stall, continued the same way
// after "<host> sent nothing for <N> s: continuing from <MB> MB"; a stall
// that ends the download logs "<host> sent nothing for <N> s".  `dest` stays
// for the next attempt after any failure.

// The curl route: `curl -L -f --silent --show-error --http1.1 -C - -o <dest>
// --connect-timeout 60 --max-time 1800 --speed-limit 1 --speed-time <T>
// -D <headers> [-H "If-Range: <validator>"] -K <config>`, the URL only in
// the config file (mode 0600, beside `dest`, removed after the run); the
// headers go to <dest>.part.headers, whose validators are kept beside the
// partial.  <T> is the stall time less curl's speed window (see
// curl_speed_time).  curl gets no --retry (its retry of a time-out empties
// the file): what it would retry -- a name that does not resolve, no
// connection in time, HTTP 408, 429, 500, 502, 503, 504 -- is run again
// here, 5 times 3 s apart within 300 s, each said in an info line.
// curl ends with the process that started it (a parent-death signal set in
// the child).  With progress_hook None curl runs through
// subprocess.run(curl_cmd, capture_output=True, text=True); with a hook,
// through Popen, the hook given the size of `dest` about every 0.2 s.  An
// exception (from the hook, an interrupt) kills curl and travels on.
// Returns curl's last outcome.
Transfer curl_download(const Download& d);

// The requests route: GET with stream=True and timeout (60, <stall>), or
// `read_timeout`; the body is appended on 206 and replaces the partial on
// 200.  Raises what requests raises (raise_for_status included).  The file
// is flushed and fsync'ed.
Transfer requests_download(const Download& d);

// Whether the exception `e` of the requests route is one that continuing may
// mend: a cut or stalled transfer (ChunkedEncodingError, ConnectionError,
// Timeout).
bool transfer_cut(const frame::Obj& e);

// Removes `dest` and what is kept beside it.
void discard_download(const frame::Obj& dest);
// The same for a partial of a release other than the one wanted, with an
// info line about `item`.
void discard_other_release(const frame::Obj& dest, events::Item item);
// Whether `path` is a file kept beside a download (<dest>.part.*), and the
// download it belongs to.
bool kept_beside(const frame::Obj& path);
frame::Obj download_of(const frame::Obj& kept);
// Whether a partial `dest` holds bytes the next call can continue with a
// validator (what `validated_resume` asks for).
bool continuable(const frame::Obj& dest);
// The release a partial `dest` was downloaded for, None when unknown.
frame::Obj partial_release(const frame::Obj& dest);

// The item of the log records about a download of `what` ("chromium" is the
// browser).
events::Item item_of(const char* what);

// Raises OSError(ENOSPC) when `need` bytes will not fit in the directory
// `dir` (os.statvfs): a shortfall known in advance fails as a full disk
// would, only before anything is written.  Classified disk_full, with the
// bytes needed and free.
void ensure_room(const frame::Obj& dir, long long need);

// progress_hook(what, done, total), when one is bound: for a transfer that
// does not go through Download.
void report_progress(const char* what, long long done, const frame::Obj& total);

// Size of a file in bytes, 0 when it does not exist.
long long file_size_or_zero(const frame::Obj& path);

}  // namespace freshen
