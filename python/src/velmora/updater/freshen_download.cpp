// The one download (curl route and requests route, both resuming a partial
// file), the progress hook and the masking of the CDN key.
//
// The URL may carry the apiKey.  It never reaches a command line, where every
// local user could read it (curl reads it from a config file of mode 0600),
// and every text that may quote it is masked before it is logged.
#include "freshen.h"

#include <string>

using namespace frame;

namespace freshen {

namespace {

constexpr long long MIB = 1048576;
constexpr double POLL_SECONDS = 0.2;   // progress_hook interval while curl runs

// ---- keeping the CDN key out of the logs ---------------------------------

std::string to_bytes(const Obj& s) {
    Obj b = Obj::steal(PyUnicode_AsEncodedString(s.get(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
}

Obj from_bytes(const std::string& s) {
    return Obj::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
}

// Replaces the value of every "apiKey" query parameter in `s` with "***".
// A value ends at one of `stops` (or the end of the text).
std::string mask_api_key(std::string s, const char* stops) {
    static const std::string key = "apiKey=";
    size_t pos = 0;
    while ((pos = s.find(key, pos)) != std::string::npos) {
        size_t start = pos + key.size();
        if (pos > 0 && (s[pos - 1] == '?' || s[pos - 1] == '&')) {
            size_t end = s.find_first_of(stops, start);
            if (end == std::string::npos) end = s.size();
            s.replace(start, end - start, "***");
            start += 3;
        }
        pos = start;
    }
    return s;
}

// ---- progress ---------------------------------------------------------------

void report(const Download& d, long long done, const Obj& total) { report_progress(d.what, done, total); }

Obj known_total(const Download& d) {
    return (d.total.valid() && !d.total.is_none()) ? d.total : none();
}

// What to do with a partial file before a transfer: its size when it is to be
// continued, 0 when there is none, -1 when it is already complete.  A partial
// larger than the known total cannot be continued and is removed.
long long partial_to_continue(const Download& d) {
    long long have = file_size_or_zero(d.dest);
    Obj total = known_total(d);
    if (have > 0 && !total.is_none()) {
        long long want = to_ll(total);
        if (have == want) return -1;
        if (have > want) {
            d.dest.call_method("unlink", kw("missing_ok", true));
            return 0;
        }
    }
    return have;
}

void before_transfer(const Download& d, long long have) {
    if (have > 0 && d.announce_resume) print_flush(text("   Resuming from ", have / MIB, "MB..."));
    if (d.before_transfer) d.before_transfer();
}

// ---- curl route ---------------------------------------------------------------

// The text of a curl config file that sets the URL (a quoted string with
// curl's escapes).
Obj curl_config(const Obj& url) {
    std::string quoted;
    for (char c : to_bytes(str(url))) {
        switch (c) {
            case '\\': quoted += "\\\\"; break;
            case '"': quoted += "\\\""; break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            case '\t': quoted += "\\t"; break;
            default: quoted += c;
        }
    }
    return from_bytes("url = \"" + quoted + "\"\n");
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

// One run of curl; the hook sees the file grow while it runs.
CurlOutcome run_curl(const Download& d, const Obj& config_path) {
    Obj curl_cmd = list({Obj("curl"), Obj("-L"), Obj("-f"), Obj("--silent"), Obj("--show-error"),
                         Obj("--http1.1"), Obj("-C"), Obj("-"), Obj("--retry"), Obj("5"),
                         Obj("--retry-delay"), Obj("3"), Obj("--retry-max-time"), Obj("300"),
                         Obj("-o"), str(d.dest), Obj("--connect-timeout"), Obj("60"),
                         Obj("--max-time"), Obj("1800"), Obj("-K"), config_path});
    Obj subprocess = import_module("subprocess");
    Obj pass_fds = (d.keep_fd.valid() && !d.keep_fd.is_none()) ? tuple({d.keep_fd}) : tuple({});
    Obj proc = subprocess.attr("Popen")(curl_cmd, kw("stdin", subprocess.attr("DEVNULL")),
                                        kw("stdout", subprocess.attr("DEVNULL")),
                                        kw("stderr", subprocess.attr("PIPE")), kw("text", true),
                                        kw("pass_fds", pass_fds));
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

}  // namespace

void report_progress(const char* what, long long done, const Obj& total) {
    Obj hook = global("progress_hook");
    if (!hook.is_none()) hook(Obj(what), Obj(done), total);
}

Obj masked_url(const Obj& url) { return from_bytes(mask_api_key(to_bytes(str(url)), "&#")); }

Obj masked_error(const Obj& error) {
    return from_bytes(mask_api_key(to_bytes(str(error)), "&# \t\r\n'\")>,"));
}

long long file_size_or_zero(const Obj& path) {
    try {
        return to_ll(path.call_method("stat").attr("st_size"));
    } catch (const Error&) {
        except(PyExc_FileNotFoundError);
        return 0;
    }
}

// A partial that is already whole is not transferred again: its start and
// end are reported at once.  Returns its size.
static long long report_already_complete(const Download& d, const Obj& total) {
    long long size = file_size_or_zero(d.dest);
    report(d, size, total);
    report(d, size, total);
    return size;
}

CurlOutcome curl_download(const Download& d) {
    long long have = partial_to_continue(d);
    Obj total = known_total(d);
    if (have < 0) {
        report_already_complete(d, total);
        return CurlOutcome{Obj(0), Obj("")};
    }
    before_transfer(d, have);
    report(d, have, total);
    Obj config_path = write_curl_config(d);
    CurlOutcome outcome = try_finally(
        [&] {
            CurlOutcome r = run_curl(d, config_path);
            if (have > 0 && cannot_continue(r, have, file_size_or_zero(d.dest))) {
                log("info", text("The server cannot continue the partial download (", masked_error(
                                 r.stderr_text.call_method("strip")), "), starting afresh"));
                d.dest.call_method("unlink", kw("missing_ok", true));
                report(d, 0, total);
                r = run_curl(d, config_path);
            }
            return r;
        },
        [&] { global("os").attr("unlink")(config_path); });
    report(d, file_size_or_zero(d.dest), total);
    return outcome;
}

long long requests_download(const Download& d) {
    long long have = partial_to_continue(d);
    Obj total = known_total(d);
    if (have < 0) return report_already_complete(d, total);
    before_transfer(d, have);
    Obj timeout = d.timeout.valid() ? d.timeout : tuple({Obj(60), Obj(300)});
    for (int attempt = 0;; ++attempt) {
        Obj response;
        if (have > 0) {
            Obj headers = new_dict();
            set_item(headers, Obj("Range"), text("bytes=", have, "-"));
            response = global("requests").attr("get")(d.url, kw("stream", true), kw("timeout", timeout),
                                                      kw("headers", headers));
        } else {
            response = global("requests").attr("get")(d.url, kw("stream", true), kw("timeout", timeout));
        }
        // A streamed response holds its connection until closed, failures included.
        long long result = try_finally(
            [&]() -> long long {
                Obj status = response.attr("status_code");
                if (have > 0 && attempt == 0 && eq(status, Obj(416))) {
                    log("info", Obj("The server refused to continue the partial download, starting afresh"));
                    d.dest.call_method("unlink", kw("missing_ok", true));
                    have = 0;
                    return -1;
                }
                response.call_method("raise_for_status");
                bool append = have > 0 && eq(status, Obj(206));
                if (!append) have = 0;   // a whole body: the partial is replaced
                Obj expected = total;
                if (expected.is_none()) {
                    Obj length = get(response.attr("headers"), Obj("content-length"), none());
                    if (!length.is_none()) expected = add(py_int(length), Obj(have));
                }
                long long done = have;
                report(d, done, expected);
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
                report(d, done, expected);
                return done;
            },
            [&] { response.call_method("close"); });
        if (result >= 0) return result;
    }
}

}  // namespace freshen
