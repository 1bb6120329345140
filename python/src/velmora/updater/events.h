// What the updater's log records carry besides their text (buildbook and
// freshen each compile their own copy, as they do the frame).
//
// Every record about one of the things the updater provides names it and
// what happened, as fields of the record (`extra=`), so that a program reads
// outcomes from data instead of from the texts, which stay as they are: its
// `item` and `event`, from the one table of velmora/vocabulary.h.
//
// A failure is classified once, where it happens, into the fields below; the
// classification travels with the exception raised for it (`attach`), so a
// record further up about the same exception says the same:
//
//   kind         unsupported_url  the URL's scheme is not http(s), or the URL is malformed
//                unresolvable     the host name does not resolve
//                unreachable      nothing answers at the host's port (refused, no route, time-out)
//                proxy            the proxy failed or refused the connection
//                tls              the secure connection failed (certificate or TLS)
//                key_refused      HTTP 401/403 for a URL that carries the CDN key
//                forbidden        HTTP 401/403 for another URL
//                not_found        HTTP 404/410
//                server_error     HTTP 5xx
//                http_error       another HTTP error status
//                stalled          the server sent nothing for the stall time
//                cut              the transfer broke off (after the continuations)
//                not_expected     the body is not what was asked for (an HTML page, an
//                                 empty file, a damaged archive, a digest that differs)
//                disk_full        no space left (or not enough for what is announced)
//                not_writable     the file system refuses the write (read-only, permissions,
//                                 a file where a directory belongs)
//                other            anything else
//   host         host[:port] of the URL that failed (never its query, where the key is)
//   http_status  the server's error status
//   curl_exit    curl's exit status, on the curl route
//   errno        the OSError's number
//   path         the file or directory the OSError names
//   detail       for not_expected: what came instead ("an HTML page");
//                for unreachable: "timed out" when the host did not answer in time
//   need, free   for a disk_full found before writing: bytes needed and free
//   kept         bytes of a partial download that stay for the next run
#pragma once

#include "frame.h"
#include "vocabulary.h"

#include <functional>

namespace events {

// The classification of an exception met while fetching `url` (None when no
// URL is involved): the one attached to it, else by its type -- requests'
// exceptions (with the status of an HTTP error and the cause of a connection
// error), OSError by errno, zipfile.BadZipFile and a body that is no JSON
// as not_expected.
frame::Obj classify(const frame::Obj& exc, const frame::Obj& url);
// The classification of curl's failure from its exit status and standard
// error (the HTTP status it names); a failed write is disk_full when the
// directory `dest_dir` has (nearly) no space left, else not_writable.
frame::Obj classify_curl(const frame::Obj& returncode, const frame::Obj& stderr_text,
                         const frame::Obj& url, const frame::Obj& dest_dir);
// kind not_expected for a body from `url` that is not `expected` ("a zip
// archive", "JSON", "a MaxMind DB"), the detail read from its first bytes
// `head` (bytes).
frame::Obj not_expected(const frame::Obj& url, const frame::Obj& head, const char* expected);
// kind not_expected with the detail given.
frame::Obj not_expected_because(const frame::Obj& url, const char* detail);
// {"kind": kind}
frame::Obj kind(const char* kind);

// of(item, event::failed) with the classification `fields`.
frame::Fields failure(Item item, const frame::Obj& fields);

// The classification travels with `exc` (an attribute of the exception).
void attach(const frame::Obj& exc, const frame::Obj& fields);

// What the library raises for a failure it classified: velmora.errors.
// VelmoraError(message), a RuntimeError whose `code` is the kind of `fields`
// (None: unclassified, "other"), with `cause` (None: none) as its __cause__
// and the classification attached.
frame::Obj error(const frame::Obj& message, const frame::Obj& fields, const frame::Obj& cause);
// raise error(message, fields, cause)
[[noreturn]] void raise_classified(const frame::Obj& message, const frame::Obj& fields, const frame::Obj& cause);
// `raise exc from cause` for a VelmoraError `exc` raised without a cause:
// its code and classification become those of `cause`.  Anything else is
// left as it is.
void give_cause(const frame::Obj& exc, const frame::Obj& cause);

// A failure the library recovers from (answering from the disk, with None
// or False) is noted on this thread while a caller that may still have to
// fail listens: ensure_latest_chromium, whose update check turns every
// failure into a log record, raises with the last one noted as the cause
// when it then finds no browser.  `exc` is the exception behind the failure
// (classified, `attach`), or an `error` made for it; nothing is kept while
// no one listens.
void note(const frame::Obj& exc);
// Runs body() and returns the failure last noted on this thread meanwhile
// (None when none).
frame::Obj listening(const std::function<void()>& body);

// The first bytes of a file (b"" when it cannot be read), for not_expected.
frame::Obj head_of(const frame::Obj& path);

// host[:port] of a URL, without user info; "" when it has none.
frame::Obj host_of(const frame::Obj& url);

}  // namespace events
