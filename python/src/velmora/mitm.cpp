// velmora.mitm: mitmproxy between the browser and the upstream proxy.
//
// Process control goes through the repository script devops/mitm.sh and the
// PID file it maintains; the CA trust side produces the SPKI pin of the
// mitmproxy CA, the browser switches built from it and the environment
// variables that make this process's HTTP clients trust the CA.
#include "frame.h"
#include "masking.h"
#include "vocabulary.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

using namespace frame;

namespace {

// The four stages of the SPKI pin: public key (PEM), DER, raw SHA-256, Base64.
// "{}" stands for the CA path.
constexpr const char* kSpkiPipeline =
    "openssl x509 -in {} -pubkey -noout | openssl pkey -pubin -outform der | "
    "openssl dgst -sha256 -binary | openssl enc -base64";

// The digest the pipeline prints when an early stage fails: the shell
// reports only the last stage's status, and the last two stages happily
// hash and encode the empty output of a failed x509 or pkey stage.
constexpr const char* kEmptyInputDigest = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

// The pipeline for one CA path, shell-quoted so that no path can split a
// stage or run anything.
Obj spki_shell_command(const Obj& ca_path) {
    Obj quoted = import_module("shlex").attr("quote")(str(ca_path));
    return Obj(kSpkiPipeline).call_method("replace", "{}", quoted);
}

// Where the user info of a URL lies: url[start:at] is "user[:password]",
// with at < 0 when there is none.  The authority begins after "://" (or at
// the start) and ends at the first "/", "?" or "#"; its last "@" ends the
// user info.
struct UserInfo {
    long long start;
    long long at;
};

UserInfo find_userinfo(const Obj& url) {
    Obj sep = url.call_method("find", "://");
    long long start = to_ll(sep) < 0 ? 0 : to_ll(sep) + 3;
    long long end = static_cast<long long>(len(url));
    for (const char* stop : {"/", "?", "#"}) {
        long long i = to_ll(url.call_method("find", stop, start));
        if (i >= 0 && i < end) end = i;
    }
    return {start, to_ll(url.call_method("rfind", "@", start, end))};
}

Obj slice(long long start, long long stop) { return global("slice")(start, stop); }
Obj slice_to(long long stop) { return global("slice")(none(), stop); }
Obj slice_from(long long start) { return global("slice")(start, none()); }

// The upstream URL as mitm.sh gets it on its command line (which every
// local user can read): without its user info.
Obj without_userinfo(const Obj& url) {
    UserInfo ui = find_userinfo(url);
    if (ui.at < 0) return url;
    return text(url[slice_to(ui.start)], url[slice_from(ui.at + 1)]);
}

// The user info as written in the URL (percent-encoding kept), or "".
Obj userinfo_of(const Obj& url) {
    UserInfo ui = find_userinfo(url);
    return ui.at < 0 ? Obj("") : url[slice(ui.start, ui.at)];
}

// ---- the web UI token ----------------------------------------------------
//
// Without VELMORA_MITM_WEB_PASSWORD the token is one of the package home's
// own: 32 random hex digits in <home>/.mitm_web_token, readable only by its
// owner, made by the first process that needs it and read by every later
// one (and by devops/mitm.sh run on its own).  This module imports neither
// paths nor config, so it finds the home by the rule paths.get_home()
// follows: $VELMORA_HOME, else ~/.velmora.  The file is written under a name
// of its own and hard-linked into place: it appears whole or not at all,
// and of processes that make it at the same moment the first link wins and
// every one of them reads that token.

constexpr const char* kTokenFile = ".mitm_web_token";

Obj package_home() {
    Obj home = get(global("os").attr("environ"), "VELMORA_HOME", "").call_method("strip");
    if (truthy(home)) return global("Path")(home).call_method("expanduser");
    return global("Path").attr("home")() / ".velmora";
}

Obj new_token() { return global("os").attr("urandom")(16).call_method("hex"); }

Obj read_token(const Obj& file) {
    Obj token = with(global("open")(file), [](Obj f) { return f.call_method("read"); }).call_method("strip");
    if (!truthy(token)) raise(PyExc_ValueError, text(file, " is empty"));
    return token;
}

Obj home_token(const Obj& file) {
    try {
        return read_token(file);
    } catch (const Error&) {
        except(global("FileNotFoundError"));
    }
    Obj os = global("os");
    Obj dir = file.attr("parent");
    dir.call_method("mkdir", kw("parents", true), kw("exist_ok", true));
    Obj draft = dir / text(kTokenFile, ".", os.attr("getpid")(), ".", new_token());
    Obj flags = Obj(to_ll(os.attr("O_WRONLY")) | to_ll(os.attr("O_CREAT")) | to_ll(os.attr("O_EXCL")));
    Obj fd = os.attr("open")(draft, flags, 0600);
    try_finally(
        [&] {
            with(global("open")(fd, "w"), [](Obj f) { f.call_method("write", text(new_token(), "\n")); });
            try {
                os.attr("link")(draft, file);
            } catch (const Error&) {
                except(global("FileExistsError"));   // another process made it first
            }
        },
        [&] { os.attr("unlink")(draft); });
    return read_token(file);
}

// The token in effect: the environment's, else the home's.  A home where it
// cannot be kept (read-only, not ours) leaves this process a token of its
// own, with a warning: a mitmproxy started by another process will not take it.
Obj web_password() {
    Obj given = get(global("os").attr("environ"), "VELMORA_MITM_WEB_PASSWORD", "");
    if (truthy(given)) return given;
    Obj file = none();
    try {
        file = package_home() / kTokenFile;
        return home_token(file);
    } catch (const Error&) {
        Obj e = except(tuple({global("OSError"), global("ValueError"), global("RuntimeError")}));
        log("warning", Obj("Could not keep the web UI token in %s (%s); this process uses one of its own"),
            file, e);
        return new_token();
    }
}

// ---- CA trust -----------------------------------------------------------

Obj get_mitmproxy_ca_spki_hash_body() {
    Obj ca = global("MITM_CA_CERT");
    if (!truthy(global("os").attr("path").attr("isfile")(ca))) {
        log("warning", Obj("mitmproxy CA cert not found at %s"), ca);
        return none();
    }
    try {
        Obj result = global("subprocess").attr("run")(
            spki_shell_command(ca), kw("shell", true), kw("capture_output", true),
            kw("text", true));
        Obj spki = result.attr("stdout").call_method("strip");
        if (eq(result.attr("returncode"), Obj(0)) && truthy(spki) &&
            ne(spki, Obj(kEmptyInputDigest))) {
            log("info", Obj("mitmproxy CA SPKI hash: %s"), spki);
            return spki;
        }
        log("warning", Obj("Failed to extract SPKI hash: %s"),
            result.attr("stderr").call_method("strip"));
        return none();
    } catch (const Error&) {
        Obj e = except(PyExc_Exception);
        log("warning", Obj("Error extracting mitmproxy CA SPKI hash: %s"), e);
        return none();
    }
}

Obj get_mitm_launch_args_body() {
    Obj spki = global("get_mitmproxy_ca_spki_hash")();
    if (is_str(spki) && truthy(spki)) {
        log("info", Obj("MITM: using SPKI-pinned cert trust for mitmproxy CA"));
        return list({text("--ignore-certificate-errors-spki-list=", spki)});
    }
    log("warning",
        Obj("MITM: could not extract mitmproxy CA hash, falling back to --ignore-certificate-errors"));
    return list({Obj("--ignore-certificate-errors")});
}

Obj setup_mitmproxy_ssl_trust_body() {
    Obj ca = global("MITM_CA_CERT");
    if (truthy(global("os").attr("path").attr("isfile")(ca))) {
        Obj environ = global("os").attr("environ");
        for (const char* var : {"REQUESTS_CA_BUNDLE", "SSL_CERT_FILE", "CURL_CA_BUNDLE"})
            set_item(environ, Obj(var), ca);
        log("info", Obj("SSL trust configured for mitmproxy CA: %s"), ca);
    } else {
        log("warning", Obj("mitmproxy CA cert not found at %s"), ca);
        log("warning", Obj("SSL verification may fail for requests through mitmproxy"));
    }
    return none();
}

// ---- trusting the script -------------------------------------------------

// st_mode bits (POSIX values).
constexpr long long kTypeMask = 0170000;
constexpr long long kDirectory = 0040000;
constexpr long long kSticky = 01000;
constexpr long long kOthersWrite = 0002;

constexpr const char* kRefusal = "Refusing to run %s: %s";

// Why one file-system entry cannot be trusted, or None: it must belong to
// root or to us, and no one else may write to it.  A sticky directory is
// the exception: others may add entries there, but not rename or remove
// ours.
Obj entry_distrust(const Obj& entry, const Obj& euid) {
    Obj st = global("os").attr("stat")(entry);
    Obj uid = st.attr("st_uid");
    if (ne(uid, Obj(0)) && ne(uid, euid))
        return text(str(entry), " is owned by another user (uid ", uid, ")");
    long long mode = to_ll(st.attr("st_mode"));
    bool sticky_dir = (mode & kTypeMask) == kDirectory && (mode & kSticky);
    if ((mode & kOthersWrite) && !sticky_dir) return text(str(entry), " is writable by others");
    return none();
}

// Why the script may not be run, or None.  Checked is everything that
// decides what runs: the script's real file and every directory above it,
// and the real directory of each directory its path names on the way (a
// symbolic link on the way lives there, and whoever may write there may
// point it elsewhere).
Obj script_distrust(const Obj& script) {
    Obj Path = global("Path");
    Obj euid = global("os").attr("geteuid")();
    Obj given = Path(script).call_method("absolute");
    Obj starts = list({given.call_method("resolve")});
    for_each(given.attr("parents"), [&](Obj dir) {
        append(starts, dir.call_method("resolve"));
        return true;
    });
    Obj seen = new_dict();   // a seen entry had its parents checked too
    Obj reason = none();
    for_each(starts, [&](Obj start) {
        Obj chain = list({start});
        for_each(start.attr("parents"), [&](Obj dir) { append(chain, dir); return true; });
        for_each(chain, [&](Obj entry) {
            if (contains(seen, entry)) return false;
            set_item(seen, entry, none());
            reason = entry_distrust(entry, euid);
            return reason.is_none();
        });
        return reason.is_none();
    });
    return reason;
}

// The refusal text for a script that may not be run, logged as an error;
// None when the script may run.
Obj refuse_untrusted(const Obj& script) {
    Obj reason = script_distrust(script);
    if (reason.is_none()) return reason;
    log("error", Obj(kRefusal), script, reason);
    return mod(Obj(kRefusal), tuple({script, reason}));
}

// ---- process control ----------------------------------------------------

// What is_mitmproxy_running() calls besides the PID file's name.
Guard g_running_guard;

void guard_is_running(const Module& m) {
    Obj os = global("os");
    Obj posixpath = os.attr("path");
    Obj genericpath = import_module("genericpath");
    g_running_guard.global(m, "os", "os")
        .global(m, "open", "_io")
        .global(m, "int", "builtins")
        .global(m, "ValueError", "builtins")
        .global(m, "ProcessLookupError", "builtins")
        .global(m, "PermissionError", "builtins")
        .global(m, "OverflowError", "builtins")
        .attr(os, "path", "posixpath")
        .attr(os, "stat", "posix")
        .attr(os, "kill", "posix")
        .attr(posixpath, "isfile", "genericpath")
        .namespace_of(genericpath)
        .attr(import_module("stat"), "S_ISREG", "_stat");
}

// The PID file test with direct system calls, for the plain cases: a regular
// file holding a decimal PID (surrounded by white space) of a process that
// exists or does not.  Anything else is left to the library route.
Answer running_fast(const Obj& path) {
    std::string p;
    if (!g_running_guard.holds() || !sys::fs_bytes(path, p)) return Answer::library;
    struct ::stat st;
    if (sys::stat(p, st) != 0 || !S_ISREG(st.st_mode)) return Answer::no;  // os.path.isfile
    std::string content;
    int err = sys::read_file(p, content, 64);
    if (err == EACCES || err == EPERM) return Answer::no;  // PermissionError from open()
    if (err != 0) return Answer::library;
    // str.strip() and int() on ASCII digits only.
    auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); };
    std::size_t b = 0, e = content.size();
    while (b < e && space(static_cast<unsigned char>(content[b]))) ++b;
    while (e > b && space(static_cast<unsigned char>(content[e - 1]))) --e;
    if (e == b || e - b > 9) return Answer::library;
    long pid = 0;
    for (std::size_t i = b; i < e; ++i) {
        char c = content[i];
        if (c < '0' || c > '9') return Answer::library;
        pid = pid * 10 + (c - '0');
    }
    if (pid == 0) return Answer::no;
    err = sys::kill(pid, 0);
    if (err == 0) return Answer::yes;
    if (err == ESRCH || err == EPERM) return Answer::no;
    return Answer::library;
}

Obj is_mitmproxy_running_body() {
    Obj path = global("MITM_PID_FILE");
    switch (running_fast(path)) {
        case Answer::yes: return py_true();
        case Answer::no: return py_false();
        case Answer::library: break;
    }
    // os.path.isfile: a PID file we may not even look at reads as absent.
    if (!truthy(global("os").attr("path").attr("isfile")(path))) return py_false();
    try {
        Obj content = with(global("open")(path), [](Obj f) { return f.call_method("read"); });
        Obj pid = global("int")(content.call_method("strip"));
        // Signal 0 to 0 or a negative number probes a process group, or every
        // process we may signal: never a proxy.
        if (!gt(pid, Obj(0))) return py_false();
        global("os").attr("kill")(pid, 0);
        return py_true();
    } catch (const Error&) {
        // OverflowError: a number beyond the platform's process ids.
        except(tuple({global("ValueError"), global("ProcessLookupError"), global("PermissionError"),
                      global("OverflowError")}));
        return py_false();
    }
}

Obj start_mitmproxy_body(Obj upstream_proxy, Obj port, Obj web_port) {
    Obj proxy_url = text("http://127.0.0.1:", port);
    Obj web_url = text("http://localhost:", web_port, "/?token=", global("MITM_WEB_PASSWORD"));

    if (truthy(global("is_mitmproxy_running")())) {
        log("info", Obj("mitmproxy already running — reusing"));
        return tuple({proxy_url, web_url});
    }

    Obj script = global("_MITM_SCRIPT");
    if (!truthy(global("Path")(script).call_method("exists")))
        raise(PyExc_FileNotFoundError,
              text("mitm.sh not found at: ", script,
                   "\nMake sure the devops/ directory is present in the repo root."));
    Obj refusal = refuse_untrusted(script);
    if (!refusal.is_none()) raise(PyExc_RuntimeError, refusal);
    // The script must be executable by itself: ours gets mode 0o755 (any
    // other bits replaced); another user's (root's, in a system install) is
    // not ours to change and runs as it is -- the trust check above has
    // vouched for it.
    Obj st = global("os").attr("stat")(script);
    if ((to_ll(st.attr("st_mode")) & 07777) != 0755 && eq(st.attr("st_uid"), global("os").attr("geteuid")()))
        global("os").attr("chmod")(script, 0755);

    log("info", Obj("Starting mitmproxy (upstream: %s)..."), masking::mask(upstream_proxy));

    // The secrets travel in the script's environment, which only its user
    // can read, never on its command line: the token in effect, and the
    // credentials written in the URL -- or, when it has none, the caller's
    // own VELMORA_MITM_UPSTREAM_AUTH, inherited as it is.
    Obj env = global("os").attr("environ").call_method("copy");
    set_item(env, Obj("VELMORA_MITM_WEB_PASSWORD"), global("MITM_WEB_PASSWORD"));
    Obj userinfo = userinfo_of(upstream_proxy);
    if (truthy(userinfo)) set_item(env, Obj("VELMORA_MITM_UPSTREAM_AUTH"), userinfo);

    Obj subprocess = global("subprocess");
    Obj timeout_expired = subprocess.attr("TimeoutExpired");
    Obj result;
    try {
        result = subprocess.attr("run")(
            list({str(script), Obj("--upstream-proxy"), without_userinfo(upstream_proxy),
                  Obj("--port"), str(port), Obj("--web-port"), str(web_port)}),
            kw("env", env), kw("capture_output", true), kw("text", true), kw("timeout", 60));
    } catch (const Error&) {
        Obj e = except(timeout_expired);
        raise_in_context(PyExc_RuntimeError, Obj("mitm.sh timed out"), e);
    }

    Obj out = result.attr("stdout");
    if (truthy(out)) {
        for_each(out.call_method("strip").call_method("split", "\n"), [](Obj line) {
            log("info", Obj("[mitm.sh] %s"), line);
            return true;
        });
    }
    Obj rc = result.attr("returncode");
    if (ne(rc, Obj(0))) {
        log("error", Obj("mitm.sh failed (rc=%s): %s"), rc, result.attr("stderr"),
            events::of(events::item::mitm, events::event::failed)
                .set("exit_status", rc)
                .set("stderr", result.attr("stderr")));
        raise(PyExc_RuntimeError, Obj("Failed to start mitmproxy"));
    }

    global("time").attr("sleep")(1);
    log("info", Obj("mitmproxy started — proxy: %s  web UI: %s"), proxy_url, masking::mask(web_url));
    return tuple({proxy_url, web_url});
}

Obj stop_mitmproxy_body() {
    Obj script = global("_MITM_SCRIPT");
    if (!truthy(global("Path")(script).call_method("exists"))) return none();
    try {
        if (!refuse_untrusted(script).is_none()) return none();
        global("subprocess").attr("run")(list({str(script), Obj("--stop")}),
                                         kw("capture_output", true), kw("timeout", 10));
        log("info", Obj("mitmproxy stopped"));
    } catch (const Error&) {
        except(PyExc_Exception);
    }
    return none();
}

// ---- the module's names, bound in this order ---------------------------

const Def functions[] = {
    def<get_mitmproxy_ca_spki_hash_body>("get_mitmproxy_ca_spki_hash", "() -> Optional[str]",
        "Extract the SHA-256 SPKI hash of the mitmproxy CA certificate.\n\n"
        "For the browser's --ignore-certificate-errors-spki-list switch. Returns the\n"
        "Base64 hash, or None if extraction fails."),
    def<get_mitm_launch_args_body>("get_mitm_launch_args", "() -> List[str]",
        "Browser launch arguments that make the browser trust the mitmproxy CA.\n\n"
        "Prefers the SPKI-pinned switch, which overlooks certificate errors only for\n"
        "chains holding the mitmproxy CA key; falls back to --ignore-certificate-errors\n"
        "when no hash can be had."),
    def<setup_mitmproxy_ssl_trust_body>("setup_mitmproxy_ssl_trust", "() -> None",
        "Make the HTTP clients of this process trust the mitmproxy CA.\n\n"
        "Sets REQUESTS_CA_BUNDLE, SSL_CERT_FILE and CURL_CA_BUNDLE to the CA file;\n"
        "needed when this process itself makes HTTPS requests through the proxy."),
    def<is_mitmproxy_running_body>("is_mitmproxy_running", "() -> bool",
        "Check whether mitmproxy runs, judged by its PID file."),
    def<start_mitmproxy_body>("start_mitmproxy",
        "(upstream_proxy: str, *, port: int = MITM_PORT, web_port: int = MITM_WEB_PORT)"
        " -> Tuple[str, str]",
        "Start mitmproxy in front of the given upstream proxy.\n\n"
        "A proxy that already runs is reused. Returns (proxy URL, web UI URL).\n"
        "The web UI token (MITM_WEB_PASSWORD) and the upstream credentials reach\n"
        "devops/mitm.sh in its environment, not on its command line: those\n"
        "written in the URL, else the caller's own VELMORA_MITM_UPSTREAM_AUTH\n"
        "(user:password, percent-encoded as in a URL). Raises\n"
        "FileNotFoundError when devops/mitm.sh is missing and RuntimeError when\n"
        "the start fails or the script is not trusted: it and every directory on\n"
        "its path must belong to root or to this user and be writable by no one\n"
        "else (sticky directories excepted)."),
    def<stop_mitmproxy_body>("stop_mitmproxy", "() -> None",
        "Stop mitmproxy if it is running; a failed stop is ignored, and a script\n"
        "that is not trusted (see start_mitmproxy) is not run."),
};

// Binds _REPO_ROOT (Path(__file__).resolve().parents[3]) and _MITM_SCRIPT
// (_REPO_ROOT / "devops" / "mitm.sh").  The C library resolves the file's
// path in one pass and the three directories above its folder are cut off
// the text: the same path pathlib computes for a file that exists.  A path
// pathlib would spell differently (not plain ASCII, not resolvable, too
// short) goes through pathlib.
void bind_repo_paths(const Module& m, const Obj& file) {
    if (PyUnicode_Check(file.get()) && PyUnicode_IS_ASCII(file.get())) {
        char resolved[PATH_MAX];
        if (::realpath(utf8(file).c_str(), resolved)) {
            std::string root = resolved;
            for (int up = 0; up < 4 && root.size() > 1; ++up)
                root.erase(root.rfind('/') == 0 ? 1 : root.rfind('/'));
            if (root.size() > 1 && root != resolved) {
                m.set("_REPO_ROOT", global("Path")(Obj(root)));
                m.set("_MITM_SCRIPT", global("Path")(Obj(root + "/devops/mitm.sh")));
                return;
            }
        }
    }
    Obj root = global("Path")(file).call_method("resolve").attr("parents")[Obj(3)];
    m.set("_REPO_ROOT", root);
    m.set("_MITM_SCRIPT", root / "devops" / "mitm.sh");
}

void exec_mitm(const Module& m) {
    m.import("logging");
    m.import("os");
    m.import("subprocess");
    m.import("time");
    m.from_import("pathlib", {"Path"});
    m.from_import("typing", {"Optional", "Tuple", "List"});
    m.set("logger", global("logging").attr("getLogger")(global("__name__")));

    m.set("MITM_PORT", Obj(8089));
    m.set("MITM_WEB_PORT", Obj(8090));
    m.set("MITM_PID_FILE", Obj("/tmp/mitmproxy.pid"));
    m.set("MITM_CA_CERT",
          global("os").attr("path").attr("expanduser")("~/.mitmproxy/mitmproxy-ca-cert.pem"));
    m.set("MITM_WEB_PASSWORD", web_password());
    bind_repo_paths(m, global("__file__"));

    m.add_functions(functions);
    guard_is_running(m);
}

}  // namespace

FRAME_MODULE(mitm,
             "MITM proxy support for Velmora.\n\n"
             "Runs mitmproxy as a local intercepting proxy between the browser and the\n"
             "upstream (residential or datacenter) proxy: browser -> mitmproxy on this\n"
             "machine -> upstream proxy -> internet. The traffic can be inspected in the\n"
             "mitmweb UI. The browser trusts the mitmproxy CA through an SPKI-pinned\n"
             "switch.\n\n"
             "Usage:\n\n"
             "    from velmora import mitm\n\n"
             "    proxy_url, web_url = mitm.start_mitmproxy(\"http://user:pass@upstream:8000\")\n"
             "    args = [f\"--proxy-server={proxy_url}\", *mitm.get_mitm_launch_args()]\n"
             "    ...  # launch the browser with args, inspect the traffic at web_url\n"
             "    mitm.stop_mitmproxy()",
             exec_mitm)
