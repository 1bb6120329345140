// The one download (curl route and requests route), the progress hook and
// the package's masking rule with the CDN key.
//
// A download goes on from what an earlier attempt left.  Beside a partial
// file <dest>.part.json names the release its bytes belong to and the
// server's validators (ETag, Last-Modified): a partial is continued only for
// the same release, and with If-Range where the server gave a validator, so
// the bytes of two releases never meet in one file.  A transfer cut mid-way,
// or stalled (no byte for VELMORA_STALL_TIMEOUT seconds), is continued from
// where it stopped, up to MAX_CONTINUATIONS times; on the curl route these
// continuations are the only ones (curl's own --retry would empty the file).
//
// The URL may carry the apiKey.  It never reaches a command line, where every
// local user could read it (curl reads it from a config file of mode 0600),
// and every text that may quote it is masked (mask_secrets) before it is
// logged, printed or raised.
#include "freshen.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

using namespace frame;

namespace freshen {

namespace {

constexpr long long MIB = 1048576;
constexpr double POLL_SECONDS = 0.2;   // progress_hook interval while curl runs
constexpr int MAX_CONTINUATIONS = 5;   // after cut or stalled transfers, per download
constexpr double PAUSE_SECONDS = 0.25; // before the n-th continuation: n times this
constexpr long long DEFAULT_STALL_SECONDS = 300;  // the read time-out of the archive and font downloads

// ---- progress ---------------------------------------------------------------

void report(const Download& d, long long done, const Obj& total) { report_progress(d.what, done, total); }

Obj known_total(const Download& d) {
    return (d.total.valid() && !d.total.is_none()) ? d.total : none();
}

// ---- what is kept beside a partial ------------------------------------------

Obj sidecar_path(const Obj& dest) { return dest.call_method("with_name", text(dest.attr("name"), ".part.json")); }

// Where curl writes the headers of the answer it is saving (-D), as they
// arrive: a run killed with its caller leaves them for the next one.
Obj headers_path(const Obj& dest) { return dest.call_method("with_name", text(dest.attr("name"), ".part.headers")); }

Obj wanted_release(const Download& d) { return d.release.valid() ? d.release : none(); }

// The record beside `dest` ({"release", "etag", "last_modified"}), or None
// when there is none or it cannot be read.
Obj read_sidecar(const Obj& dest) {
    try {
        Obj kept = with(global("open")(sidecar_path(dest), "r"),
                        [](Obj f) { return import_module("json").attr("load")(f); });
        return is_dict(kept) ? kept : none();
    } catch (const Error&) {
        except(tuple({Obj::borrow(PyExc_OSError), Obj::borrow(PyExc_ValueError)}));
        return none();
    }
}

void write_sidecar(const Obj& dest, const Obj& kept) {
    with(global("open")(sidecar_path(dest), "w"),
         [&](Obj f) { import_module("json").attr("dump")(kept, f); });
}

Obj fresh_sidecar(const Download& d) {
    Obj kept = new_dict();
    set_item(kept, Obj("release"), wanted_release(d));
    set_item(kept, Obj("etag"), none());
    set_item(kept, Obj("last_modified"), none());
    return kept;
}

// The validator for If-Range: a strong ETag, else Last-Modified; None without one.
Obj if_range(const Obj& kept) {
    Obj etag = get(kept, Obj("etag"), none());
    if (is_str(etag) && len(etag) > 0 && !startswith(etag, "W/")) return etag;
    Obj modified = get(kept, Obj("last_modified"), none());
    return (is_str(modified) && len(modified) > 0) ? modified : none();
}

// Takes the validators of a 200 or 206 answer (`headers`: a mapping with
// case-insensitive or lower-case keys); rewrites the sidecar when they changed.
void remember_validators(const Download& d, const Obj& kept, const Obj& headers) {
    Obj etag = get(headers, Obj("etag"), none());
    Obj modified = get(headers, Obj("last-modified"), none());
    if (eq(etag, get(kept, Obj("etag"), none())) && eq(modified, get(kept, Obj("last_modified"), none())))
        return;
    set_item(kept, Obj("etag"), etag);
    set_item(kept, Obj("last_modified"), modified);
    write_sidecar(d.dest, kept);
}

// The headers of the last answer in a file curl dumped them to (-D), with
// lower-case names; None unless that answer was a 200 or 206.
Obj dumped_headers(const Obj& path) {
    Obj content;
    try {
        content = with(global("open")(path, "r", kw("encoding", "latin-1")),
                       [](Obj f) { return f.call_method("read"); });
    } catch (const Error&) {
        except(PyExc_OSError);
        return none();
    }
    Obj headers = none();
    for_each(content.call_method("splitlines"), [&](Obj line) {
        if (startswith(line, "HTTP/")) {
            Obj parts = line.call_method("split");
            bool whole = len(parts) > 1 && (eq(parts[Obj(1)], Obj("200")) || eq(parts[Obj(1)], Obj("206")));
            headers = whole ? new_dict() : none();
        } else if (!headers.is_none() && contains(line, Obj(":"))) {
            Obj pair = line.call_method("partition", ":");
            set_item(headers, pair[Obj(0)].call_method("strip").call_method("lower"),
                     pair[Obj(2)].call_method("strip"));
        }
        return true;
    });
    return headers;
}

// The size of the whole file that the answer curl is saving announces, from
// the headers it has dumped so far: the total of its Content-Range, else its
// Content-Length (a whole answer); None while none is known.
Obj announced_total(const Obj& path) {
    Obj headers = dumped_headers(path);
    if (headers.is_none()) return none();
    Obj range = get(headers, Obj("content-range"), none());
    Obj whole = range.is_none() ? get(headers, Obj("content-length"), none())
                                : range.call_method("rpartition", "/")[Obj(2)].call_method("strip");
    return (!whole.is_none() && truthy(whole.call_method("isdigit"))) ? py_int(whole) : none();
}

// Takes the validators curl saw into the sidecar, and removes its headers file.
void take_dumped_validators(const Download& d, const Obj& kept) {
    Obj path = headers_path(d.dest);
    Obj headers = dumped_headers(path);
    if (!headers.is_none()) remember_validators(d, kept, headers);
    path.call_method("unlink", kw("missing_ok", true));
}

// One download's state between its attempts.
struct Attempts {
    Obj kept;                // the sidecar's content
    long long have = 0;      // bytes in dest
    bool resumed = false;    // some of them came from an earlier transfer
    bool restarted = false;  // dest was dropped once because the server could not continue it
    int continuations = 0;
};

// Looks at a partial `dest` before a transfer: one of another release goes
// (with an info line); one larger than a known total goes; one that equals
// it is complete (have = -1).  The sidecar is written before any byte moves.
Attempts begin(const Download& d) {
    Attempts a;
    a.have = file_size_or_zero(d.dest);
    if (path_exists(d.dest)) {
        Obj kept = read_sidecar(d.dest);
        Obj release = wanted_release(d);
        bool same = release.is_none() || (!kept.is_none() && eq(get(kept, Obj("release"), none()), release));
        if (same && !kept.is_none()) {
            a.kept = kept;
            take_dumped_validators(d, a.kept);  // of a curl killed with its caller
            if (d.validated_resume && if_range(a.kept).is_none()) {
                if (a.have > 0)
                    log("info", text("Removing the partial download ", d.dest.attr("name"),
                                     ": the server named no version of it"),
                        events::of(item_of(d.what), event::partial_removed));
                discard_download(d.dest);
                a.kept = Obj();
                a.have = 0;
            }
        } else if (!same) {
            discard_other_release(d.dest, item_of(d.what));
            a.have = 0;
        }
    }
    if (!a.kept.valid()) {
        a.kept = fresh_sidecar(d);
        headers_path(d.dest).call_method("unlink", kw("missing_ok", true));  // of no partial kept
    }
    Obj total = known_total(d);
    if (a.have > 0 && !total.is_none()) {
        long long want = to_ll(total);
        if (a.have == want) {
            a.have = -1;
            a.resumed = true;
            return a;
        }
        if (a.have > want) {
            d.dest.call_method("unlink", kw("missing_ok", true));
            a.have = 0;
        }
    }
    a.resumed = a.have > 0;
    write_sidecar(d.dest, a.kept);
    return a;
}

// A partial that is already whole is not transferred again: its start and
// end are reported at once.
Transfer already_complete(const Download& d, const Attempts& a) {
    long long size = file_size_or_zero(d.dest);
    Obj total = known_total(d);
    report(d, size, total);
    report(d, size, total);
    return Transfer{Obj(0), Obj(""), size, a.resumed};
}

void before_transfer(const Download& d, long long have) {
    if (have > 0) {
        if (d.announce_resume) print_flush(text("   Resuming from ", have / MIB, "MB..."));
        log("info", text("Resuming from ", have / MIB, "MB"),
            events::of(item_of(d.what), event::resuming).set("kept", Obj(have)).set("total", known_total(d)));
    }
    if (d.before_transfer) d.before_transfer();
}

// ---- cuts and stalls ------------------------------------------------------------

// VELMORA_STALL_TIMEOUT in seconds; 0 when unset or not a positive number.
long long stall_setting() {
    Obj value = get(global("os").attr("environ"), Obj("VELMORA_STALL_TIMEOUT"), none());
    if (value.is_none()) return 0;
    try {
        long long seconds = to_ll(py_int(value.call_method("strip")));
        return seconds > 0 ? seconds : 0;
    } catch (const Error&) {
        except(PyExc_ValueError);
        return 0;
    }
}

// Seconds without a byte that count as a stall: the setting, else the
// download's own read time-out, else DEFAULT_STALL_SECONDS.
long long stall_seconds(const Download& d) {
    long long setting = stall_setting();
    if (setting > 0) return setting;
    return d.read_timeout > 0 ? d.read_timeout : DEFAULT_STALL_SECONDS;
}

// requests' timeout argument: (60, <stall>), so (60, 300) by default; with
// the download's own read time-out, that alone (for connecting and each
// read) unless the setting changes the reads.
Obj requests_timeout(const Download& d) {
    if (d.read_timeout > 0 && stall_setting() == 0) return Obj(d.read_timeout);
    return tuple({Obj(d.read_timeout > 0 ? d.read_timeout : 60), Obj(stall_seconds(d))});
}

void say_stalled(const Download& d) {
    long long seconds = stall_seconds(d);
    Obj stalled = events::kind("stalled");
    set_item(stalled, Obj("host"), events::host_of(d.url));
    set_item(stalled, Obj("stall_seconds"), Obj(seconds));
    set_item(stalled, Obj("kept"), Obj(file_size_or_zero(d.dest)));
    log("error", text(events::host_of(d.url), " sent nothing for ", seconds, " s"),
        events::failure(item_of(d.what), stalled));
}

// How a transfer ended short of the whole file.
enum class Broke { cut, stalled };

// Whether another continuation is allowed; if so, says it (a cut: the
// connection was lost; a stall: the host sent nothing) and pauses first.
bool continue_after(const Download& d, Attempts& a, Broke how) {
    if (a.continuations >= MAX_CONTINUATIONS) return false;
    ++a.continuations;
    a.have = file_size_or_zero(d.dest);
    a.resumed = a.resumed || a.have > 0;
    Fields fields = events::of(item_of(d.what), event::continuing)
                        .set("kept", Obj(a.have))
                        .set("continuation", Obj(a.continuations));
    if (how == Broke::stalled) {
        long long seconds = stall_seconds(d);
        Obj host = events::host_of(d.url);
        log("info", text(host, " sent nothing for ", seconds, " s: continuing from ", a.have / MIB, " MB"),
            fields.set("host", host).set("stall_seconds", Obj(seconds)));
    } else {
        log("info", text("Connection lost at ", a.have / MIB, "MB, continuing..."), fields);
    }
    import_module("time").attr("sleep")(PAUSE_SECONDS * a.continuations);
    return true;
}

// ---- curl route ---------------------------------------------------------------

struct CurlOutcome {
    Obj returncode;     // int: curl's exit status
    Obj stderr_text;    // str: curl's standard error ("" when none)
};

// curl's --speed-time for a stall time of `seconds`.  curl judges the speed
// over its last five seconds, sampled once a second: once bytes have come, a
// transfer that stops reads as below --speed-limit only about 6 s later (7 s
// at the earliest), before the first byte at once.  The setting less 7 s (at
// least 1) finds a stall in mid-transfer within the setting.
long long curl_speed_time(long long seconds) { return seconds > 8 ? seconds - 7 : 1; }

// Failures curl's own --retry would try again (a name that did not resolve,
// no connection within the connect time-out, HTTP 408, 429, 500, 502, 503,
// 504).  curl is not given --retry: its retry of a time-out empties the
// output file and asks for it whole, without Range or If-Range, which would
// throw a partial away.  They are retried here instead, as curl's options
// said: up to RETRIES times, RETRY_DELAY seconds apart, none after
// RETRY_WINDOW seconds from the first attempt.  Cuts and stalls are not
// among them: those are continued.
constexpr int RETRIES = 5;
constexpr long long RETRY_DELAY = 3;
constexpr double RETRY_WINDOW = 300;

struct Retries {
    int done = 0;
    double started = to_double(import_module("time").attr("monotonic")());
};

long long http_status_of(const CurlOutcome& r) {
    std::string said = utf8(r.stderr_text);
    size_t at = said.find("returned error: ");
    return at == std::string::npos ? 0 : std::atoll(said.c_str() + at + std::strlen("returned error: "));
}

bool transient(const CurlOutcome& r) {
    long long rc = to_ll(r.returncode);
    if (rc == 6 || rc == 28) return true;  // 28 here: no connection in time (a stall is continued)
    if (rc != 22) return false;
    switch (http_status_of(r)) {
        case 408: case 429: case 500: case 502: case 503: case 504: return true;
        default: return false;
    }
}

// Whether a transient failure is tried again; if so, says it and waits first.
bool retry_transient(const Download& d, Retries& retries, const CurlOutcome& r) {
    if (!transient(r) || retries.done >= RETRIES) return false;
    Obj time = import_module("time");
    if (to_double(time.attr("monotonic")()) - retries.started >= RETRY_WINDOW) return false;
    ++retries.done;
    Obj said = r.stderr_text.call_method("strip");
    Obj what = truthy(said) ? mask_secrets(said) : text("curl exit code ", r.returncode);
    log("info", text("Transient problem (", what, "), trying again in ", Obj(RETRY_DELAY), " s: ",
                     RETRIES - retries.done, " retries left"),
        events::of(item_of(d.what), event::retrying).set("host", events::host_of(d.url))
            .set("curl_exit", r.returncode)
            .set("http_status", http_status_of(r) > 0 ? Obj(http_status_of(r)) : none())
            .set("retry", Obj(retries.done)));
    time.attr("sleep")(RETRY_DELAY);
    return true;
}

// The text of a curl config file that sets the URL (a quoted string with
// curl's escapes).
Obj curl_config(const Obj& url) {
    std::string quoted;
    for (char c : encode_surrogatepass(str(url))) {
        switch (c) {
            case '\\': quoted += "\\\\"; break;
            case '"': quoted += "\\\""; break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            case '\t': quoted += "\\t"; break;
            default: quoted += c;
        }
    }
    return decode_surrogatepass("url = \"" + quoted + "\"\n");
}

// Writes the config file beside `dest` (mkstemp: mode 0600, a fresh name).
Obj write_curl_config(const Download& d) {
    Obj os = global("os");
    Obj made = global("tempfile").attr("mkstemp")(kw("prefix", ".curl-"), kw("suffix", ".conf"),
                                                   kw("dir", str(d.dest.attr("parent"))));
    Obj fd = made[Obj(0)], path = made[Obj(1)];
    try_finally([&] { os.attr("write")(fd, curl_config(d.url).call_method("encode", "utf-8")); },
                [&] { os.attr("close")(fd); });
    return path;
}

// ---- curl ends with its caller ------------------------------------------------
//
// A curl left running by a caller that was killed would go on downloading
// for up to its --max-time, holding the install lock and surprising whoever
// killed the caller.  Its child process asks the kernel, before it runs curl,
// for SIGKILL when the process that started it dies (PR_SET_PDEATHSIG, as
// subprocess's preexec_fn, so that curl still starts through subprocess.run
// or Popen).  The partial stays, and the next run continues it.

std::atomic<long> g_starter{0};  // the pid of the process that starts curl, read in its child
Obj& g_end_with_parent = *new Obj();  // the preexec_fn (kept for the process)

Obj end_with_parent_body() {
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the line above sends no signal any more.
    if (::getppid() != static_cast<pid_t>(g_starter.load())) ::raise(SIGKILL);
#endif
    return none();
}

// subprocess's preexec_fn for curl; call right before starting it.
Obj curl_preexec() {
    g_starter.store(static_cast<long>(::getpid()));
    return g_end_with_parent;
}

// One run of curl.  With no progress_hook bound, curl runs through
// subprocess.run (which kills it when interrupted); with one, through Popen
// so the hook sees the file grow while it runs.
CurlOutcome run_curl(const Download& d, const Obj& config_path, const Obj& headers_path,
                     const Obj& validator) {
    Obj curl_cmd = list({Obj("curl"), Obj("-L"), Obj("-f"), Obj("--silent"), Obj("--show-error"),
                         Obj("--http1.1"), Obj("-C"), Obj("-"), Obj("-o"), str(d.dest),
                         Obj("--connect-timeout"), Obj("60"), Obj("--max-time"), Obj("1800"),
                         Obj("--speed-limit"), Obj("1"), Obj("--speed-time"),
                         str(Obj(curl_speed_time(stall_seconds(d)))), Obj("-D"), headers_path});
    if (!validator.is_none()) {
        append(curl_cmd, Obj("-H"));
        append(curl_cmd, text("If-Range: ", validator));
    }
    append(curl_cmd, Obj("-K"));
    append(curl_cmd, config_path);
    Obj subprocess = import_module("subprocess");
    bool keep = d.keep_fd.valid() && !d.keep_fd.is_none();
    Obj pass_fds = keep ? tuple({d.keep_fd}) : tuple({});
    if (global("progress_hook").is_none()) {
        Obj done = keep ? subprocess.attr("run")(curl_cmd, kw("capture_output", true), kw("text", true),
                                                 kw("pass_fds", pass_fds), kw("preexec_fn", curl_preexec()))
                        : subprocess.attr("run")(curl_cmd, kw("capture_output", true), kw("text", true),
                                                 kw("preexec_fn", curl_preexec()));
        Obj stderr_text = done.attr("stderr");
        return CurlOutcome{done.attr("returncode"), stderr_text.is_none() ? Obj("") : stderr_text};
    }
    Obj proc = subprocess.attr("Popen")(curl_cmd, kw("stdin", subprocess.attr("DEVNULL")),
                                        kw("stdout", subprocess.attr("DEVNULL")),
                                        kw("stderr", subprocess.attr("PIPE")), kw("text", true),
                                        kw("pass_fds", pass_fds), kw("preexec_fn", curl_preexec()));
    Obj total = known_total(d);
    Obj stderr_text;
    try {
        Obj timeout_expired = subprocess.attr("TimeoutExpired");
        for (;;) {
            try {
                stderr_text = proc.call_method("communicate", kw("timeout", POLL_SECONDS))[Obj(1)];
                break;
            } catch (const Error&) {
                except(timeout_expired);
                // A size the server announces shows as soon as its headers are in.
                if (total.is_none()) total = announced_total(headers_path);
                report(d, file_size_or_zero(d.dest), total);
            }
        }
    } catch (const Error&) {
        // Interrupted (the hook raised, a signal): curl goes too, the partial stays.
        Obj e = caught();
        handling(e, [&] {
            proc.call_method("kill");
            proc.call_method("wait");
        });
        reraise(e);
    }
    if (stderr_text.is_none()) stderr_text = Obj("");
    // A transfer over before the first look: its size, now that its headers are in.
    if (total.is_none()) {
        total = announced_total(headers_path);
        if (!total.is_none()) report(d, file_size_or_zero(d.dest), total);
    }
    return CurlOutcome{proc.attr("returncode"), stderr_text};
}

// The server does not serve ranges (33) or refuses this one (416).  curl
// 7 fails a refused range with 22; curl 8 takes it for a file already
// whole and succeeds having appended nothing (a partial of a known size
// that is whole never reaches curl).
bool cannot_continue(const CurlOutcome& r, long long have, long long now) {
    if (eq(r.returncode, Obj(33))) return true;
    if (eq(r.returncode, Obj(0))) return now == have;
    return eq(r.returncode, Obj(22)) && contains(r.stderr_text, Obj("error: 416"));
}

// ---- requests route -------------------------------------------------------------

// A read that waited the whole stall time (requests raises the read time-out
// as a ReadTimeout, or inside the body as a ConnectionError wrapping urllib3's);
// not a connection that could not be made in time.
bool is_stall(const Obj& e) {
    if (matches(e, global("requests").attr("ReadTimeout"))) return true;
    Obj args = e.attr("args");
    return len(args) > 0 &&
           isinstance(args[Obj(0)], import_module("urllib3.exceptions").attr("ReadTimeoutError"));
}

enum class Step { done, again };

}  // namespace

events::Item item_of(const char* what) {
    if (std::strcmp(what, "chromium") == 0) return item::browser;
    return std::strcmp(what, "fonts") == 0 ? item::fonts : item::geolite2;
}

void bind_downloads(const Module& m) {
    g_end_with_parent = make_function(def<end_with_parent_body>("_end_with_parent", "()"), nullptr, m.name(),
                                      m.dict());
}

void ensure_room(const Obj& dir, long long need) {
    if (need <= 0) return;
    Obj os = global("os");
    long long free;
    try {
        Obj st = os.attr("statvfs")(str(dir));
        free = to_ll(st.attr("f_bavail")) * to_ll(st.attr("f_frsize"));
    } catch (const Error&) {
        except(PyExc_OSError);
        return;  // the writes will tell
    }
    if (need <= free) return;
    Obj room = events::kind("disk_full");
    set_item(room, Obj("errno"), Obj(ENOSPC));
    set_item(room, Obj("path"), str(dir));
    set_item(room, Obj("need"), Obj(need));
    set_item(room, Obj("free"), Obj(free));
    Obj megabytes = global("format");
    Obj reason = text(os.attr("strerror")(ENOSPC), " (", megabytes(Obj(need / double(MIB)), ".1f"), " MB needed, ",
                      megabytes(Obj(free / double(MIB)), ".1f"), " MB free)");
    Obj exc = Obj::borrow(PyExc_OSError)(Obj(ENOSPC), reason, str(dir));
    events::attach(exc, room);
    reraise(exc);
}

bool transfer_cut(const Obj& e) {
    Obj requests = global("requests");
    return matches(e, tuple({requests.attr("exceptions").attr("ChunkedEncodingError"),
                             requests.attr("ConnectionError"), requests.attr("Timeout")}));
}

void report_progress(const char* what, long long done, const Obj& total) {
    Obj hook = global("progress_hook");
    if (!hook.is_none()) hook(Obj(what), Obj(done), total);
}

Obj key_in_query(const Obj& key) {
    return import_module("urllib.parse").attr("quote")(str(key), kw("safe", ""));
}

Obj mask_secrets(const Obj& text) {
    // The configured key, as it is and as it goes into URLs.
    Obj key = global("API_KEY");
    if (!is_str(key)) return masking::mask(text);
    return masking::mask(text, {key, key_in_query(key)});
}

static Obj mask_secrets_body(Obj text) { return mask_secrets(text); }

const Def mask_secrets_entry = def<mask_secrets_body>("_mask_secrets", "(text: str) -> str",
    "The text with its secrets masked, as everything the package shows has it.\n\n"
    "The value of every apiKey or token query parameter (also percent-encoded,\n"
    "as apiKey%3D..., inside another URL) becomes ***, as do the password of a\n"
    "URL's user info (user:***@host) and the configured key API_KEY wherever it\n"
    "appears, as it is or percent-encoded as URLs carry it, unless it is shorter\n"
    "than 4 characters.");

long long file_size_or_zero(const Obj& path) {
    try {
        return to_ll(path.call_method("stat").attr("st_size"));
    } catch (const Error&) {
        except(PyExc_FileNotFoundError);
        return 0;
    }
}

bool continuable(const Obj& dest) {
    Obj kept = read_sidecar(dest);
    return file_size_or_zero(dest) > 0 && !kept.is_none() && !if_range(kept).is_none();
}

Obj partial_release(const Obj& dest) {
    Obj kept = read_sidecar(dest);
    return kept.is_none() ? none() : get(kept, Obj("release"), none());
}

void discard_download(const Obj& dest) {
    dest.call_method("unlink", kw("missing_ok", true));
    sidecar_path(dest).call_method("unlink", kw("missing_ok", true));
    headers_path(dest).call_method("unlink", kw("missing_ok", true));
}

bool kept_beside(const Obj& path) {
    Obj name = path.attr("name");
    return truthy(name.call_method("endswith", ".part.json")) || truthy(name.call_method("endswith", ".part.headers"));
}

Obj download_of(const Obj& kept) {
    Obj name = kept.attr("name");
    Obj stem = name.call_method("removesuffix", ".part.json").call_method("removesuffix", ".part.headers");
    return kept.call_method("with_name", stem);
}

void discard_other_release(const Obj& dest, events::Item item) {
    if (file_size_or_zero(dest) > 0)
        log("info", text("Removing the partial download ", dest.attr("name"), " of another release"),
            events::of(item, event::partial_removed));
    discard_download(dest);
}

Transfer curl_download(const Download& d) {
    Attempts a = begin(d);
    if (a.have < 0) return already_complete(d, a);
    Obj total = known_total(d);
    if (!total.is_none()) ensure_room(d.dest.attr("parent"), to_ll(total) - a.have + d.room_beside);
    before_transfer(d, a.have);
    report(d, a.have, total);
    Obj config_path = write_curl_config(d);
    Obj headers = str(headers_path(d.dest));
    Retries retries;
    CurlOutcome outcome = try_finally(
        [&] {
            for (;;) {
                long long start = file_size_or_zero(d.dest);
                CurlOutcome r = try_finally(
                    [&] { return run_curl(d, config_path, headers, start > 0 ? if_range(a.kept) : none()); },
                    [&] { take_dumped_validators(d, a.kept); });
                if (start > 0 && !a.restarted && cannot_continue(r, start, file_size_or_zero(d.dest))) {
                    log("info", text("The server cannot continue the partial download (", mask_secrets(
                                     r.stderr_text.call_method("strip")), "), starting afresh"),
                        events::of(item_of(d.what), event::restarting));
                    d.dest.call_method("unlink", kw("missing_ok", true));
                    a.restarted = true;
                    a.resumed = false;
                    report(d, 0, total);
                    continue;
                }
                if (eq(r.returncode, Obj(0))) return r;
                bool received = file_size_or_zero(d.dest) > start;
                bool stalled = eq(r.returncode, Obj(28)) && contains(r.stderr_text, Obj("too slow"));
                bool cut = eq(r.returncode, Obj(18)) || eq(r.returncode, Obj(56)) ||
                           (eq(r.returncode, Obj(28)) && received && !stalled);
                if (stalled) {
                    if (continue_after(d, a, Broke::stalled)) continue;
                    say_stalled(d);
                    return r;
                }
                if (cut && continue_after(d, a, Broke::cut)) continue;
                if (!cut && retry_transient(d, retries, r)) continue;
                return r;
            }
        },
        [&] { global("os").attr("unlink")(config_path); });
    long long size = file_size_or_zero(d.dest);
    report(d, size, total);
    return Transfer{outcome.returncode, outcome.stderr_text, size, a.resumed};
}

Transfer requests_download(const Download& d) {
    Attempts a = begin(d);
    if (a.have < 0) return already_complete(d, a);
    Obj total = known_total(d);
    if (!total.is_none()) ensure_room(d.dest.attr("parent"), to_ll(total) - a.have + d.room_beside);
    before_transfer(d, a.have);
    Obj timeout = requests_timeout(d);
    Obj requests = global("requests");
    long long done = 0;
    for (;;) {
        long long start = a.have;
        Obj response;
        try {
            if (start > 0) {
                Obj headers = new_dict();
                set_item(headers, Obj("Range"), text("bytes=", start, "-"));
                Obj validator = if_range(a.kept);
                if (!validator.is_none()) set_item(headers, Obj("If-Range"), validator);
                response = requests.attr("get")(d.url, kw("stream", true), kw("timeout", timeout),
                                                kw("headers", headers));
            } else {
                response = requests.attr("get")(d.url, kw("stream", true), kw("timeout", timeout));
            }
        } catch (const Error&) {
            Obj e = caught();
            if (!matches(e, requests.attr("RequestException")) || !is_stall(e)) reraise(e);
            // No answer within the stall time: continued like a stall in the body.
            if (continue_after(d, a, Broke::stalled)) continue;
            handling(e, [&] { say_stalled(d); });
            reraise(e);
        }
        // A streamed response holds its connection until closed, failures included.
        Step step = try_finally(
            [&]() -> Step {
                Obj status = response.attr("status_code");
                if (start > 0 && !a.restarted && eq(status, Obj(416))) {
                    log("info", Obj("The server refused to continue the partial download, starting afresh"),
                        events::of(item_of(d.what), event::restarting));
                    d.dest.call_method("unlink", kw("missing_ok", true));
                    a.have = 0;
                    a.restarted = true;
                    a.resumed = false;
                    return Step::again;
                }
                response.call_method("raise_for_status");
                bool append = start > 0 && eq(status, Obj(206));
                if (!append) {  // a whole body: the partial is replaced
                    a.have = 0;
                    a.resumed = false;
                }
                remember_validators(d, a.kept, response.attr("headers"));
                Obj expected = total;
                if (expected.is_none()) {
                    Obj length = get(response.attr("headers"), Obj("content-length"), none());
                    if (!length.is_none()) expected = add(py_int(length), Obj(a.have));
                }
                done = a.have;
                if (d.on_body) d.on_body(expected);
                report(d, done, expected);
                try {
                    with(global("open")(d.dest, append ? "ab" : "wb"), [&](Obj f) {
                        for_each(response.call_method("iter_content", kw("chunk_size", MIB)), [&](Obj chunk) {
                            if (!truthy(chunk)) return true;
                            f.call_method("write", chunk);
                            done += static_cast<long long>(len(chunk));
                            if (d.on_chunk) d.on_chunk(done);
                            report(d, done, expected);
                            return true;
                        });
                        f.call_method("flush");
                        global("os").attr("fsync")(f.call_method("fileno"));
                    });
                } catch (const Error&) {
                    Obj e = caught();
                    if (!transfer_cut(e)) reraise(e);
                    bool stalled = is_stall(e);
                    if (continue_after(d, a, stalled ? Broke::stalled : Broke::cut)) return Step::again;
                    if (stalled) handling(e, [&] { say_stalled(d); });
                    reraise(e);
                }
                report(d, done, expected);
                return Step::done;
            },
            [&] { response.call_method("close"); });
        if (step == Step::done) return Transfer{Obj(0), Obj(""), done, a.resumed};
    }
}

}  // namespace freshen
