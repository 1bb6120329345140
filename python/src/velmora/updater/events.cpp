// The fields of the updater's log records and the one classifier of its
// failures (see events.h for the vocabulary).
#include "events.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace frame;

namespace events {

namespace {

// The attribute a classified exception carries its fields in.
const char* const ATTACHED = "_velmora_failure";
// The thread's listener, while a caller listens: a list holding the failure
// noted last (None at first).  Kept in the thread state's dictionary, which
// buildbook's and freshen's copies of this file share.
const char* const LISTENER = "velmora.noted_failure";
// At most this many leading bytes are read by head_of and inspected by describe, so a large body
// is never scanned in full.
constexpr Py_ssize_t HEAD_BYTES = 512;

// Borrows CPython's per-thread dictionary, so each thread keeps its own listener and one thread's
// failures never reach another thread's caller.
Obj thread_dict() { return Obj::borrow(PyThreadState_GetDict()); }

// Every record of fields starts here: a "kind" string, plus "host" only when a url is given.
// Passing None, as kind() and os_failure do, leaves the host out.
Obj new_kind(const char* kind, const Obj& url) {
    Obj fields = new_dict();
    set_item(fields, Obj("kind"), Obj(kind));
    if (!url.is_none()) set_item(fields, Obj("host"), host_of(url));
    return fields;
}

// True only for a str URL whose query contains "apikey=" in any letter case, such as "?ApiKey=x".
// It decides whether a 401 or 403 blames the key or the access rights.
bool has_key(const Obj& url) {
    if (!is_str(url)) return false;
    Obj query = import_module("urllib.parse").attr("urlsplit")(url).attr("query");
    return contains(str(query).call_method("lower"), Obj("apikey="));
}

// The kind of an HTTP error status for `url`.
const char* kind_of_status(long long status, const Obj& url) {
    if (status == 401 || status == 403) return has_key(url) ? "key_refused" : "forbidden";
    if (status == 404 || status == 410) return "not_found";
    // Any status from 500 up, including non-standard ones, is server_error. Unlisted 4xx codes,
    // and anything below 400, fall to http_error.
    if (status >= 500) return "server_error";
    return "http_error";
}

// The kind is judged against the requested url, for the key check, while the host comes from
// host_url, which may be the host after redirects. The status object is stored unchanged.
Obj http_failure(const Obj& status, const Obj& url, const Obj& host_url) {
    Obj fields = new_kind(kind_of_status(to_ll(status), url), host_url);
    set_item(fields, Obj("http_status"), status);
    return fields;
}

// exc and the exceptions it stands on: causes, contexts, a MaxRetryError's
// reason and the exceptions among its arguments, breadth first, a few deep.
Obj chain_of(const Obj& exc) {
    // seen is both the queue and the visited set: i walks it while visit appends, so the walk is
    // breadth first. It stops expanding once 16 entries exist, though one entry's visits may push
    // the list past that.
    Obj seen = list({exc});
    for (Py_ssize_t i = 0; i < len(seen) && len(seen) < 16; ++i) {
        Obj e = seen[Obj(i)];
        auto visit = [&](const Obj& next) {
            // Only exception instances not yet collected are added, so a null cause, plain string
            // args and cause or context loops add nothing.
            if (next.valid() && !next.is_none() && PyExceptionInstance_Check(next.get()) && !contains(seen, next))
                append(seen, next);
        };
        visit(Obj::maybe(PyException_GetCause(e.get())));
        visit(Obj::maybe(PyException_GetContext(e.get())));
        // Wrapper exceptions keep the underlying error in reason or pass it as an argument, so
        // both are searched.
        if (e.has_attr("reason")) visit(e.attr("reason"));
        for_each(e.attr("args"), [&](Obj arg) {
            visit(arg);
            return true;
        });
    }
    return seen;
}

// The kind of a failure to connect or transfer, from the exceptions behind
// it; `detail` is "timed out" for a host that did not answer in time.
const char* kind_of_connection(const Obj& exc, const char*& detail) {
    // The tests run in a fixed order, and the first that matches anywhere in the chain wins. A
    // proxy error is reported as proxy even with a TLS error or timeout behind it, and a DNS
    // failure outranks a refused connection.
    Obj requests = import_module("requests").attr("exceptions");
    Obj urllib3 = import_module("urllib3").attr("exceptions");
    Obj chain = chain_of(exc);
    auto any = [&](const Obj& type) {
        bool found = false;
        for_each(chain, [&](Obj e) {
            // found is overwritten on each step, and returning !found stops for_each at the first
            // match, so found ends true only if something matched.
            found = matches(e, type);
            return !found;
        });
        return found;
    };
    if (any(tuple({requests.attr("ProxyError"), urllib3.attr("ProxyError")}))) return "proxy";
    if (any(import_module("socket").attr("gaierror"))) return "unresolvable";
    if (any(tuple({requests.attr("SSLError"), urllib3.attr("SSLError"), import_module("ssl").attr("SSLError")})))
        return "tls";
    if (any(Obj::borrow(PyExc_ConnectionRefusedError))) return "unreachable";
    if (any(tuple({requests.attr("ReadTimeout"), urllib3.attr("ReadTimeoutError")}))) return "stalled";
    if (any(tuple({requests.attr("ConnectTimeout"), urllib3.attr("ConnectTimeoutError"),
                   urllib3.attr("NewConnectionError")}))) {
        // A NewConnectionError anywhere means the connection failed outright, so detail stays
        // unset. Only a pure connect timeout adds "timed out".
        if (!any(urllib3.attr("NewConnectionError"))) detail = "timed out";
        return "unreachable";
    }
    if (any(tuple({requests.attr("ChunkedEncodingError"), requests.attr("ContentDecodingError"),
                   urllib3.attr("ProtocolError")})))
        return "cut";
    // This test looks at exc itself, not the chain: a requests Timeout with no recognised
    // exception behind it is still stalled. Anything else unmatched defaults to unreachable.
    if (matches(exc, requests.attr("Timeout"))) return "stalled";
    return "unreachable";
}

// Space and quota errors mean disk_full. Permission errors, a read-only filesystem or a path of
// the wrong type mean not_writable. Every other number is other.
const char* kind_of_errno(long long number) {
    switch (number) {
        case ENOSPC:
        case EDQUOT:
            return "disk_full";
        case EROFS:
        case EACCES:
        case EPERM:
        case ENOTDIR:
        case EISDIR:
        case EEXIST:
            return "not_writable";
        default:
            return "other";
    }
}

// An OSError without an errno is of kind other and gets no errno field. A filename, when present,
// is stored as a str path. No host is set, because a local file error has no URL.
Obj os_failure(const Obj& exc) {
    Obj number = exc.attr("errno");
    Obj fields = new_kind(number.is_none() ? "other" : kind_of_errno(to_ll(number)), none());
    if (!number.is_none()) set_item(fields, Obj("errno"), number);
    Obj filename = exc.attr("filename");
    if (!filename.is_none()) set_item(fields, Obj("path"), str(filename));
    return fields;
}

// What a body is, from its first bytes, when it is not `expected`.
Obj describe(const Obj& head, const char* expected) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    // A head that is not bytes fails here, and the error propagates.
    if (PyBytes_AsStringAndSize(head.get(), &data, &size) < 0) throw_error();
    std::string s(data, static_cast<size_t>(size < HEAD_BYTES ? size : HEAD_BYTES));
    if (s.empty()) return Obj("an empty file");
    // A three-byte UTF-8 byte order mark and leading whitespace are skipped only for the text
    // tests. s keeps them, so the PK test sees the raw first two bytes.
    size_t start = s.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
    while (start < s.size() && std::strchr(" \t\r\n", s[start])) ++start;
    std::string lower;
    // Lowercasing is ASCII only and goes byte by byte, so multibyte UTF-8 passes through untouched
    // while tags match in any case.
    for (size_t i = start; i < s.size(); ++i)
        lower += static_cast<char>(s[i] >= 'A' && s[i] <= 'Z' ? s[i] - 'A' + 'a' : s[i]);
    auto starts = [&](const char* prefix) { return lower.compare(0, std::strlen(prefix), prefix) == 0; };
    auto holds = [&](const char* part) { return lower.find(part) != std::string::npos; };
    // HTML is tested before the generic "<" test. "<?xml ...>" with no html tags is an XML
    // document, while "<!DOCTYPE HTML>" or a "<body" anywhere in the head is an HTML page.
    if (starts("<!doctype html") || holds("<html") || holds("<head") || holds("<body"))
        return Obj("an HTML page");
    if (starts("<")) return Obj("an XML document");
    // A body that begins with PK but failed to open as a zip is called damaged, not merely "not a
    // zip archive".
    if (std::strcmp(expected, "a zip archive") == 0 && s.compare(0, 2, "PK") == 0)
        return Obj("a damaged zip archive");
    // When JSON was expected, a leading { or [ proves nothing, so the body falls through to "not
    // JSON". With "a zip archive" expected, a body of "[1]" gives "a JSON document".
    if (std::strcmp(expected, "JSON") != 0 && (starts("{") || starts("[")))
        return Obj("a JSON document");
    // For example, this gives "not a zip archive" when a zip was expected and nothing above
    // matched.
    return text("not ", expected);
}

}  // namespace

// Builds the failed-event record for item and merges the classification fields into it.
Fields failure(Item item, const Obj& fields) {
    Fields f = of(item, event::failed);
    f.update(fields);
    return f;
}

Obj kind(const char* kind) { return new_kind(kind, none()); }

// Taking the last part of rpartition("@") drops any user:password part and keeps the port. A
// netloc without "@" comes back whole. A non-str url, or one that urlsplit rejects, gives "".
Obj host_of(const Obj& url) {
    if (!is_str(url)) return Obj("");
    try {
        Obj netloc = import_module("urllib.parse").attr("urlsplit")(url).attr("netloc");
        return netloc.call_method("rpartition", "@")[Obj(2)];
    } catch (const Error&) {
        except(PyExc_ValueError);
        return Obj("");
    }
}

Obj classify(const Obj& exc, const Obj& url) {
    // Fields already attached to the exception are returned as a copy, so callers can add keys
    // without changing what the exception holds. A non-dict value there is ignored, and
    // classification carries on.
    if (exc.has_attr(ATTACHED)) {
        Obj fields = exc.attr(ATTACHED);
        if (is_dict(fields)) return fields.call_method("copy");
    }
    Obj requests = import_module("requests").attr("exceptions");
    // This test comes before the RequestException branch, so a JSON decode error is reported as
    // not_expected even when its type also derives from a requests exception.
    if (matches(exc, import_module("json").attr("JSONDecodeError")))
        return not_expected_because(url, "not JSON");
    if (matches(exc, requests.attr("RequestException"))) {
        // The host that answered (after redirects), else the one asked.
        Obj host_url = url;
        Obj response = exc.attr("response");
        Obj request = exc.attr("request");
        // An empty response url is skipped and falls back to the request's url, then to the url
        // passed in.
        if (!response.is_none() && is_str(response.attr("url")) && len(response.attr("url")) > 0)
            host_url = response.attr("url");
        else if (!request.is_none() && is_str(request.attr("url")))
            host_url = request.attr("url");
        // An HTTPError with no response has no status to judge. It falls through to the later
        // tests and ends as other unless one of them matches.
        if (matches(exc, requests.attr("HTTPError")) && !response.is_none())
            return http_failure(response.attr("status_code"), url, host_url);
        if (matches(exc, tuple({requests.attr("InvalidSchema"), requests.attr("MissingSchema"),
                                requests.attr("InvalidURL")})))
            return new_kind("unsupported_url", host_url);
        if (matches(exc, tuple({requests.attr("ConnectionError"), requests.attr("Timeout"),
                                requests.attr("ChunkedEncodingError"), requests.attr("ContentDecodingError")}))) {
            const char* detail = nullptr;
            Obj fields = new_kind(kind_of_connection(exc, detail), host_url);
            if (detail) set_item(fields, Obj("detail"), Obj(detail));
            return fields;
        }
        return new_kind("other", host_url);
    }
    // requests exceptions derive from OSError, so this test must stay after the RequestException
    // branch, or network failures would be classed by errno.
    if (matches(exc, PyExc_OSError)) return os_failure(exc);
    if (matches(exc, import_module("zipfile").attr("BadZipFile")))
        return not_expected_because(url, "a damaged zip archive");
    return new_kind("other", url);
}

// Maps a curl exit code to the same kinds classify uses, refining some codes from curl's stderr
// text. Unlisted codes stay other, and curl_exit always records the raw code.
Obj classify_curl(const Obj& returncode, const Obj& stderr_text, const Obj& url, const Obj& dest_dir) {
    long long rc = to_ll(returncode);
    std::string said = is_str(stderr_text) ? utf8(stderr_text) : std::string();
    auto says = [&](const char* words) { return said.find(words) != std::string::npos; };
    const char* kind = "other";
    const char* detail = nullptr;
    Obj status = none();
    switch (rc) {
        case 1: case 3:
            kind = "unsupported_url";
            break;
        case 5: case 97:
            kind = "proxy";
            break;
        case 6:
            kind = "unresolvable";
            break;
        case 7:
            kind = "unreachable";
            break;
        case 18: case 52: case 56: case 92:
            kind = "cut";
            break;
        case 28:
            // curl's time limits: no byte for the stall time, or no connection.
            if (says("Failed to connect") || says("Connection timed out") || says("Resolving timed out")) {
                kind = "unreachable";
                detail = "timed out";
            } else {
                kind = "stalled";
            }
            break;
        case 35: case 51: case 58: case 59: case 60: case 77: case 80: case 83: case 90: case 91: case 98:
            kind = "tls";
            break;
        case 23: {
            // curl says only that it could not write: a full disk when no room is left.
            bool full = says("No space left on device") || says("Disk quota exceeded");
            // Without that message, the free space at the destination decides. Under 1 MiB
            // available (f_bavail times f_frsize) counts as full: 200 blocks of 4096 bytes is
            // 819200, which is less than 1048576. If statvfs fails, full stays false and the kind
            // is not_writable.
            if (!full && !dest_dir.is_none()) {
                try {
                    Obj st = import_module("os").attr("statvfs")(dest_dir);
                    full = to_ll(st.attr("f_bavail")) * to_ll(st.attr("f_frsize")) < 1048576;
                } catch (const Error&) {
                    except(PyExc_OSError);
                }
            }
            kind = full ? "disk_full" : "not_writable";
            break;
        }
        case 22: {
            // "The requested URL returned error: 404"
            size_t at = said.find("returned error: ");
            if (at != std::string::npos) {
                // atoll reads the digits after the marker, so "returned error: 404" yields 404 and
                // then not_found through kind_of_status, as for a requests HTTPError. A missing or
                // non-numeric code leaves status None.
                long long code = std::atoll(said.c_str() + at + std::strlen("returned error: "));
                if (code > 0) {
                    status = Obj(code);
                    kind = kind_of_status(code, url);
                }
            }
            if (status.is_none()) kind = "http_error";
            break;
        }
        default:
            break;
    }
    // Only the requested url is known here, so the host never reflects redirects.
    Obj fields = new_kind(kind, url);
    if (!status.is_none()) set_item(fields, Obj("http_status"), status);
    if (detail) set_item(fields, Obj("detail"), Obj(detail));
    set_item(fields, Obj("curl_exit"), returncode);
    // The destination is recorded as path only for the two write-failure kinds, matching the path
    // os_failure gives for local errors.
    if (!dest_dir.is_none() && (std::strcmp(kind, "disk_full") == 0 || std::strcmp(kind, "not_writable") == 0))
        set_item(fields, Obj("path"), str(dest_dir));
    return fields;
}

// head is expected to be the bytes from head_of. describe turns them into what the body looked
// like instead.
Obj not_expected(const Obj& url, const Obj& head, const char* expected) {
    Obj fields = new_kind("not_expected", url);
    set_item(fields, Obj("detail"), describe(head, expected));
    return fields;
}

// For callers that already know what was wrong, with no body to inspect.
Obj not_expected_because(const Obj& url, const char* detail) {
    Obj fields = new_kind("not_expected", url);
    set_item(fields, Obj("detail"), Obj(detail));
    return fields;
}

void attach(const Obj& exc, const Obj& fields) {
    try {
        exc.set_attr(ATTACHED, fields);
    } catch (const Error&) {
        except(PyExc_Exception);  // an exception that takes no attributes goes unclassified
    }
}

// The code is the kind from fields, or other when fields is not a dict. Attaching the fields lets
// classify return them unchanged later. PyException_SetCause steals a reference, which is why
// new_ref is passed.
Obj error(const Obj& message, const Obj& fields, const Obj& cause) {
    Obj code = is_dict(fields) ? get(fields, Obj("kind"), Obj("other")) : Obj("other");
    Obj e = import_module("velmora.errors").attr("VelmoraError")(message, kw("code", code));
    if (!fields.is_none()) attach(e, fields);
    if (!cause.is_none()) PyException_SetCause(e.get(), cause.new_ref());  // also sets __suppress_context__
    return e;
}

void raise_classified(const Obj& message, const Obj& fields, const Obj& cause) {
    Obj e = error(message, fields, cause);
    // As a raise statement: inside a handler the handled exception becomes its __context__.
    raise(reinterpret_cast<PyObject*>(e.type()), e);
}

// Only a VelmoraError with no cause yet is changed. Its code and attached fields are replaced by
// the classification of cause, so a later classify of exc reports the underlying failure.
void give_cause(const Obj& exc, const Obj& cause) {
    if (!isinstance(exc, import_module("velmora.errors").attr("VelmoraError"))) return;
    if (Obj::maybe(PyException_GetCause(exc.get())).valid()) return;
    Obj fields = classify(cause, none());
    exc.set_attr("code", get(fields, Obj("kind"), Obj("other")));
    attach(exc, fields);
    PyException_SetCause(exc.get(), cause.new_ref());
}

// Stores exc in slot 0 of the innermost listener, replacing the one noted before. With no
// listener, the call does nothing.
void note(const Obj& exc) {
    Obj listener = get(thread_dict(), Obj(LISTENER), none());
    if (!listener.is_none()) set_item(listener, Obj(0), exc);
}

// Runs body with a fresh listener. The finally step restores the outer listener, or removes the
// key, even if body throws, so nested calls see only their own notes. On return, this gives the
// last exception noted, or None.
Obj listening(const std::function<void()>& body) {
    Obj dict = thread_dict();
    Obj key = Obj(LISTENER);
    Obj outer = get(dict, key, none());  // a caller further out, listening too
    Obj listener = list({none()});
    set_item(dict, key, listener);
    try_finally(body, [&] {
        if (outer.is_none())
            dict.call_method("pop", key, none());
        else
            set_item(dict, key, outer);
    });
    return listener[Obj(0)];
}

// Reads at most HEAD_BYTES from the start of the file in binary mode. An OSError, such as a
// missing file, yields empty bytes, which describe reports as an empty file.
Obj head_of(const Obj& path) {
    try {
        return with(global("open")(path, "rb"), [](Obj f) { return f.call_method("read", HEAD_BYTES); });
    } catch (const Error&) {
        except(PyExc_OSError);
        return Obj::steal(PyBytes_FromStringAndSize("", 0));
    }
}

}  // namespace events
