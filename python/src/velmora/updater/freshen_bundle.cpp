// Offline bundles: what an installation fetches, downloaded once into a
// directory (`_make_bundle`), and that directory as the source of the three
// items while VELMORA_BUNDLE names it.
//
// A bundle holds
//     bundle.json                 the record: format, version, build, made_at,
//                                 and every file with its size and SHA-256
//     manifest.json               the release manifest as the CDN sent it
//     <platform>/<archive name>   the browser archive of each platform asked for
//     fonts.zip                   the font pack
//     GeoLite2-City.mmdb          the database
// and never the CDN key nor a URL that carries it.  The record is written
// last, whole: files are downloaded into .download/ (kept for the next run
// when one is cut short, as any download is), moved in, then bundle.json
// replaced, then what it no longer lists removed.  A second run downloads
// only what changed: an archive whose source and published digest are those
// recorded, a font pack or database whose validators (ETag, Last-Modified,
// size) the server still gives, is kept when the file still matches.
//
// Installing from a bundle is the install from the CDN with another source
// of bytes: the same transactions (freshen_chromium.cpp, freshen_fonts.cpp,
// freshen_geolite2.cpp) and checks, no network.  Nothing is installed from a
// bundle before every file of it this machine uses matches bundle.json (a
// file's digest is computed once per process while its stat stays the same).
#include "freshen.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using namespace frame;

namespace freshen {

namespace {

constexpr long long FORMAT = 1;
constexpr long long MIB = 1048576;
const char* const RECORD = "bundle.json";
const char* const MANIFEST = "manifest.json";
const char* const FONTS = "fonts.zip";
const char* const GEOLITE2 = "GeoLite2-City.mmdb";
const char* const STAGING = ".download";

// ---- what the bundle's readers and its maker share ---------------------------

// A refusal of a bundle: a VelmoraError whose code is `kind` (not_a_bundle,
// not_in_bundle, bundle_damaged, older_than_installed), with the bundle or
// file as `path` and the message as `detail`.
[[noreturn]] void refuse(const char* kind, const Obj& path, const Obj& message) {
    Obj fields = events::kind(kind);
    set_item(fields, Obj("path"), str(path));
    set_item(fields, Obj("detail"), message);
    events::raise_classified(message, fields, none());
}

Obj read_json(const Obj& path) {
    return with(global("open")(path, "r", kw("encoding", "utf-8")),
                [](Obj f) { return import_module("json").attr("load")(f); });
}

// The JSON text of `data` written to `path` whole: a new file beside it,
// flushed and fsync'ed, renamed over it.
void write_atomically(const Obj& path, const Obj& data) {
    Obj os = global("os");
    Obj tmp = path.call_method("with_name", text(".", path.attr("name"), ".tmp-", os.attr("urandom")(6).call_method("hex")));
    Obj body = import_module("json").attr("dumps")(data, kw("indent", 2));
    try {
        with(global("open")(tmp, "x", kw("encoding", "utf-8")), [&](Obj f) {
            f.call_method("write", text(body, "\n"));
            f.call_method("flush");
            os.attr("fsync")(f.call_method("fileno"));
        });
        os.attr("replace")(tmp, path);
    } catch (const Error&) {
        Obj e = caught();
        handling(e, [&] { tmp.call_method("unlink", kw("missing_ok", true)); });
        reraise(e);
    }
}

Obj sha256_of(const Obj& path) {
    Obj hashlib = import_module("hashlib");
    return with(global("open")(path, "rb"),
                [&](Obj f) { return hashlib.attr("file_digest")(f, "sha256").call_method("hexdigest"); });
}

// A published digest as the archive check reads it ("sha256:" and upper case
// accepted); None when there is none.
Obj published_digest(const Obj& chromium, const Obj& platform) {
    Obj digests = get(chromium, Obj("sha256"), none());
    if (!is_dict(digests)) return none();
    Obj digest = get(digests, platform, none());
    if (!is_str(digest) || len(digest) == 0) return none();
    return digest.call_method("lower").call_method("removeprefix", "sha256:");
}

// The digests of files this process has read, by path, with the stat they
// had then: a file whose device, inode, size, modification and change times
// are the same is not read again.  Only touched with the interpreter's lock
// held; lives as long as the process.
struct Known {
    std::string stamp;
    std::string sha256;
};
std::map<std::string, Known>& known_digests() {
    static auto* digests = new std::map<std::string, Known>();
    return *digests;
}

std::string stamp_of(const Obj& st) {
    std::string s;
    for (const char* field : {"st_dev", "st_ino", "st_size", "st_mtime_ns", "st_ctime_ns"})
        s += std::to_string(to_ll(st.attr(field))) + ":";
    return s;
}

// The SHA-256 of the file at `path`, whose stat is `st`.
Obj digest_of(const Obj& path, const Obj& st) {
    std::string key = encode_surrogatepass(str(path));
    std::string stamp = stamp_of(st);
    auto& digests = known_digests();
    auto it = digests.find(key);
    if (it != digests.end() && it->second.stamp == stamp) return Obj(it->second.sha256);
    Obj digest = sha256_of(path);
    digests[key] = Known{stamp, utf8(digest)};
    return digest;
}

// The file's stat, None when it is not there.
Obj stat_or_none(const Obj& path) {
    try {
        return path.call_method("stat");
    } catch (const Error&) {
        except(tuple({Obj::borrow(PyExc_FileNotFoundError), Obj::borrow(PyExc_NotADirectoryError)}));
        return none();
    }
}

// Whether the file at `path` has the size and digest of `entry`.
bool file_matches(const Obj& path, const Obj& entry) {
    Obj st = stat_or_none(path);
    if (st.is_none() || !eq(st.attr("st_size"), get(entry, Obj("size"), none()))) return false;
    return eq(digest_of(path, st), get(entry, Obj("sha256"), none()));
}

// "v1.2.0 (build 7)", or "v1.2.0" without a build.
Obj release_label(const Obj& version, const Obj& build) {
    Text t;
    t << "v" << version;
    if (!build.is_none()) t << " (build " << build << ")";
    return t.build();
}

Obj this_platform(const Obj& vm) {
    return text(vm.call_method("detect_os"), "-", vm.call_method("detect_arch"));
}

// ---- reading a bundle -----------------------------------------------------------

struct Bundle {
    Obj dir;
    Obj version, build, made_at;
    Obj platform;
    Obj manifest;                // manifest.json
    Obj browser, fonts, geolite2;  // the entries of this machine's files
    Obj platforms;               // every platform it holds a browser for

    Obj path(const Obj& entry) const { return dir / get(entry, Obj("path"), Obj("")); }
    Obj entry(events::Item item) const {
        std::string name = item.name;
        return name == "browser" ? browser : name == "fonts" ? fonts : geolite2;
    }
};

// A path of bundle.json: relative, without "." or ".." parts.
bool plain_relative(const Obj& path) {
    if (!is_str(path) || len(path) == 0 || startswith(path, "/")) return false;
    bool plain = true;
    for_each(path.call_method("split", "/"), [&](Obj part) {
        plain = len(part) > 0 && !eq(part, Obj(".")) && !eq(part, Obj(".."));
        return plain;
    });
    return plain;
}

// The record of the bundle at `dir`, its files checked for shape.
Obj read_record(const Obj& dir) {
    Obj path = dir / RECORD;
    Obj record;
    try {
        record = read_json(path);
    } catch (const Error&) {
        Obj e = caught();
        if (matches(e, tuple({Obj::borrow(PyExc_FileNotFoundError), Obj::borrow(PyExc_NotADirectoryError)})))
            refuse("not_a_bundle", dir, text(dir, " is not a bundle: it holds no ", RECORD));
        if (matches(e, PyExc_ValueError))
            refuse("not_a_bundle", dir, text(dir, " is not a bundle: its ", RECORD, " is not JSON (", e, ")"));
        reraise(e);  // unreadable: the OSError says why
    }
    auto damaged = [&](const char* what) {
        refuse("not_a_bundle", dir, text(dir, " is not a bundle: its ", RECORD, " ", what));
    };
    if (!is_dict(record)) damaged("holds no record");
    Obj format = get(record, Obj("format"), none());
    if (!is_int(format)) damaged("names no format");
    if (to_ll(format) != FORMAT)
        refuse("not_a_bundle", dir,
               text(dir, " holds a bundle of format ", format, ", which this velmora does not read (it reads ",
                    Obj(FORMAT), ")"));
    Obj files = get(record, Obj("files"), none());
    if (!PyList_CheckExact(files.get()) || !is_str(get(record, Obj("version"), none()))) damaged("is damaged");
    for_each(files, [&](Obj entry) {
        if (!is_dict(entry) || !plain_relative(get(entry, Obj("path"), none())) ||
            !is_str(get(entry, Obj("item"), none())) || !is_int(get(entry, Obj("size"), none())) ||
            !is_str(get(entry, Obj("sha256"), none())))
            damaged("is damaged");
        return true;
    });
    return record;
}

// The entry of `item` (and `platform`, for the browser), None when there is none.
Obj find_entry(const Obj& files, const char* item, const Obj& platform) {
    Obj found = none();
    for_each(files, [&](Obj entry) {
        if (!eq(get(entry, Obj("item"), none()), Obj(item))) return true;
        if (!platform.is_none() && !eq(get(entry, Obj("platform"), none()), platform)) return true;
        found = entry;
        return false;
    });
    return found;
}

// The file of `entry` against its record: there, of its size, of its digest.
void check_file(const Bundle& b, const Obj& entry) {
    Obj path = b.path(entry);
    Obj rel = get(entry, Obj("path"), none());
    Obj st = stat_or_none(path);
    if (st.is_none())
        refuse("bundle_damaged", path, text(rel, " is listed in ", b.dir / RECORD, " but missing"));
    Obj size = st.attr("st_size"), recorded = get(entry, Obj("size"), none());
    if (!eq(size, recorded))
        refuse("bundle_damaged", path,
               text(rel, " in the bundle ", b.dir, " has ", size, " bytes, ", RECORD, " records ", recorded));
    Obj actual = digest_of(path, st);
    Obj want = get(entry, Obj("sha256"), none());
    if (!eq(actual, want))
        refuse("bundle_damaged", path,
               text(rel, " in the bundle ", b.dir, " differs from ", RECORD, " (SHA-256 ", actual, ", recorded ",
                    want, ")"));
}

// The bundle at `dir` as this machine (`platform`) reads it: its record, its
// manifest (checked against the record), and the entries of its files for
// this machine.  Cheap: only manifest.json is read whole.
Bundle open_bundle(const Obj& dir, const Obj& platform) {
    Bundle b;
    b.dir = dir;
    b.platform = platform;
    Obj record = read_record(dir);
    Obj files = record[Obj("files")];
    b.version = record[Obj("version")];
    b.build = get(record, Obj("build"), none());
    b.made_at = get(record, Obj("made_at"), none());
    b.platforms = new_list();
    for_each(files, [&](Obj entry) {
        if (eq(get(entry, Obj("item"), none()), Obj("browser"))) append(b.platforms, str(get(entry, Obj("platform"), none())));
        return true;
    });

    Obj manifest = find_entry(files, "manifest", none());
    if (manifest.is_none())
        refuse("not_a_bundle", dir, text(dir, " is not a bundle: its ", RECORD, " lists no ", MANIFEST));
    check_file(b, manifest);
    b.manifest = read_json(b.path(manifest));
    Obj chromium = is_dict(b.manifest) ? get(b.manifest, Obj("chromium"), none()) : none();
    if (!is_dict(chromium) || !eq(str(get(chromium, Obj("version"), none())), b.version))
        refuse("bundle_damaged", b.path(manifest),
               text("The release manifest of the bundle ", dir, " does not name v", b.version, " as ", RECORD, " does"));

    b.browser = find_entry(files, "browser", platform);
    if (b.browser.is_none()) {
        Obj held = len(b.platforms) > 0 ? Obj(", ").call_method("join", b.platforms) : Obj("none");
        refuse("not_in_bundle", dir,
               text("The bundle ", dir, " holds no browser build for ", platform, " (it holds: ", held, ")"));
    }
    Obj published = published_digest(chromium, platform);
    if (!published.is_none() && !eq(published, get(b.browser, Obj("sha256"), none())))
        refuse("bundle_damaged", b.path(b.browser),
               text("The SHA-256 of ", get(b.browser, Obj("path"), none()), " in ", RECORD,
                    " is not the one the bundle's release manifest publishes"));
    b.fonts = find_entry(files, "fonts", none());
    if (b.fonts.is_none()) refuse("not_in_bundle", dir, text("The bundle ", dir, " holds no font pack"));
    b.geolite2 = find_entry(files, "geolite2", none());
    if (b.geolite2.is_none()) refuse("not_in_bundle", dir, text("The bundle ", dir, " holds no GeoLite2 database"));
    return b;
}

// Every file of the bundle this machine uses against bundle.json.
void check_files(const Bundle& b, events::Item item) {
    log("info", text("Checking the bundle ", b.dir, " against ", RECORD, "..."), events::of(item, event::verifying));
    for (const Obj& entry : {b.browser, b.fonts, b.geolite2}) check_file(b, entry);
    log("info", text("The bundle's files match ", RECORD), events::of(item, event::verified));
}

// Bundle.open_bundle for the machine the module runs on.
Bundle open_for_this_machine(const Obj& dir) {
    return open_bundle(dir, this_platform(global("VersionManager")(dir)));
}

// ---- the order of releases ------------------------------------------------------

// Version texts compared part by part (split at ".", "-", "+", "_"): parts
// of digits as numbers, others as text, a missing part first.
int compare_versions(const std::string& a, const std::string& b) {
    auto parts = [](const std::string& v) {
        std::vector<std::string> out(1);
        for (char c : v) {
            if (c == '.' || c == '-' || c == '+' || c == '_')
                out.emplace_back();
            else
                out.back() += c;
        }
        return out;
    };
    auto number = [](const std::string& p) { return !p.empty() && p.find_first_not_of("0123456789") == std::string::npos; };
    std::vector<std::string> pa = parts(a), pb = parts(b);
    for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
        if (i >= pa.size()) return -1;
        if (i >= pb.size()) return 1;
        std::string x = pa[i], y = pb[i];
        if (number(x) && number(y)) {
            x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
            y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        }
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// The bundle's release comes before the installed one: an older version, or
// the same version with a lower build.
bool older_than(const Bundle& b, const Obj& version, const Obj& build) {
    if (!is_str(version)) return false;
    int order = compare_versions(utf8(b.version), utf8(version));
    if (order != 0) return order < 0;
    return is_int(b.build) && is_int(build) && lt(b.build, build);
}

// ---- making a bundle ------------------------------------------------------------

// requests' answer to a HEAD of `url` (redirects followed): the validators
// {"etag", "last_modified", "size"}, None when it fails or names no version.
Obj validators_of(const Obj& url) {
    try {
        Obj resp = global("requests").attr("head")(url, kw("timeout", 30), kw("allow_redirects", true));
        if (!eq(resp.attr("status_code"), Obj(200))) return none();
        Obj headers = resp.attr("headers");
        Obj found = new_dict();
        set_item(found, Obj("etag"), get(headers, Obj("etag"), none()));
        set_item(found, Obj("last_modified"), get(headers, Obj("last-modified"), none()));
        Obj length = get(headers, Obj("content-length"), none());
        set_item(found, Obj("size"), length.is_none() ? none() : py_int(length));
        if (found[Obj("etag")].is_none() && found[Obj("last_modified")].is_none()) return none();
        return found;
    } catch (const Error&) {
        Obj e = except(PyExc_Exception);
        log("debug", text("Could not ask for the validators of ", events::host_of(url), ": ", mask_secrets(e)));
        return none();
    }
}

// The failure of one download of the bundle, raised with its classification:
// `body` raised (`e`) or returned false after noting why (`noted`).
[[noreturn]] void download_failed(const Obj& what, const Obj& url, const Obj& e, const Obj& noted) {
    Obj cause = e.valid() ? e : noted;
    if (cause.is_none())
        events::raise_classified(text("Could not download ", what), events::kind("other"), none());
    events::raise_classified(text("Could not download ", what, ": ", mask_secrets(cause)),
                             events::classify(cause, url), cause);
}

// One bundle run, under the bundle's lock.
struct Maker {
    Obj dir;        // the bundle
    Obj staging;    // where downloads go before they are moved in
    Obj fd;         // the flock's descriptor (curl holds it too), None without
    Obj previous;   // the bundle's record before this run, None when there is none
    Obj files = new_list();      // the new record's files
    Obj summary = new_list();    // the same, with "state"
    Obj now;

    // The previous record's entry at `path`, None when there is none.
    Obj before(const Obj& path) const {
        if (previous.is_none()) return none();
        Obj found = none();
        for_each(previous[Obj("files")], [&](Obj entry) {
            if (eq(get(entry, Obj("path"), none()), path)) found = entry;
            return found.is_none();
        });
        return found;
    }

    // The previous entry at `path`, when every key of `same` has the same
    // value in it and the file in the bundle still matches it.
    Obj current(const Obj& path, const Obj& same) const {
        Obj entry = before(path);
        if (entry.is_none()) return none();
        bool alike = true;
        for_each(same.call_method("items"), [&](Obj pair) {
            alike = eq(get(entry, pair[Obj(0)], none()), pair[Obj(1)]);
            return alike;
        });
        return alike && file_matches(dir / path, entry) ? entry : none();
    }

    void add(const Obj& entry, const char* state, events::Item item) {
        append(files, entry);
        Obj shown = entry.call_method("copy");
        set_item(shown, Obj("state"), Obj(state));
        append(summary, shown);
        Obj path = entry[Obj("path")], size = entry[Obj("size")];
        if (std::string(state) == "unchanged")
            log("info", text(path, " in the bundle is current, not downloaded again"),
                events::of(item, event::unchanged).set("path", path).set("size", size));
        else
            log("info", text(path, " is in the bundle (", floordiv(size, Obj(MIB)), "MB)"),
                events::of(item, event::bundled).set("path", path).set("size", size));
    }

    // A new entry for the staged file at `path` (its digest computed unless given).
    Obj staged_entry(const Obj& path, const char* item, const Obj& digest) const {
        Obj file = staging / path;
        Obj entry = new_dict();
        set_item(entry, Obj("path"), path);
        set_item(entry, Obj("item"), Obj(item));
        set_item(entry, Obj("size"), file.call_method("stat").attr("st_size"));
        set_item(entry, Obj("sha256"), digest.is_none() ? sha256_of(file) : digest);
        set_item(entry, Obj("fetched_at"), now);
        return entry;
    }

    void downloading(events::Item item, const Obj& what, const Obj& path) const {
        log("info", text("Downloading ", what, " into the bundle..."),
            events::of(item, event::downloading).set("path", path));
    }

    // manifest.json: the manifest as the CDN sent it.
    void manifest(const Obj& manifest_obj) {
        Obj path = Obj(MANIFEST);
        Obj body = text(import_module("json").attr("dumps")(manifest_obj, kw("indent", 2)), "\n");
        Obj digest = import_module("hashlib").attr("sha256")(body.call_method("encode", "utf-8")).call_method("hexdigest");
        Obj same = new_dict();
        set_item(same, Obj("sha256"), digest);
        Obj kept = current(path, same);
        if (!kept.is_none()) return add(kept, "unchanged", item::manifest);
        with(global("open")(staging / path, "w", kw("encoding", "utf-8")), [&](Obj f) {
            f.call_method("write", body);
        });
        add(staged_entry(path, "manifest", digest), "downloaded", item::manifest);
    }

    // <platform>/<name>: the archive the manifest lists for `platform`.
    void archive(const Obj& chromium, const Obj& platform, const Obj& version, const Obj& build, bool same_release) {
        Obj rel = get(get(chromium, Obj("files"), new_dict()), platform, none());
        Obj name = rel.call_method("split", "/")[Obj(-1)];
        Obj path = text(platform, "/", name);
        Obj published = published_digest(chromium, platform);
        Obj same = new_dict();
        set_item(same, Obj("item"), Obj("browser"));
        set_item(same, Obj("platform"), platform);
        set_item(same, Obj("source"), rel);
        if (!published.is_none()) set_item(same, Obj("sha256"), published);
        Obj kept = same_release ? current(path, same) : none();
        if (!kept.is_none()) return add(kept, "unchanged", item::browser);

        downloading(item::browser, text(name, " (", platform, ")"), path);
        Obj url = text(import_module("velmora.updater.buildbook").attr("SPACES_BASE_URL"), "/", rel);
        Obj file_info = new_dict();
        set_item(file_info, Obj("name"), name);
        set_item(file_info, Obj("version"), version);
        set_item(file_info, Obj("downloadUrl"), url);
        if (!build.is_none()) set_item(file_info, Obj("build"), build);
        if (!published.is_none()) set_item(file_info, Obj("sha256"), published);
        Obj zip_path = staging / path;
        zip_path.attr("parent").call_method("mkdir", kw("parents", true), kw("exist_ok", true));
        bool good = false;
        Obj noted = none();
        try {
            noted = events::listening([&] { good = download_archive(file_info, zip_path, fd); });
        } catch (const Error&) {
            Obj e = except(PyExc_Exception);
            handling(e, [&] { download_failed(name, url, e, none()); });
        }
        if (!good) download_failed(name, url, Obj(), noted);
        // A published digest was checked by the download; else it is computed.
        Obj entry = staged_entry(path, "browser", published);
        set_item(entry, Obj("platform"), platform);
        set_item(entry, Obj("source"), rel);
        add(entry, "downloaded", item::browser);
    }

    // A file whose versions the server names by its validators (the font
    // pack, the database): kept while they are those recorded, else
    // downloaded by `fetch` into its staged path.
    template <class F>
    void validated(events::Item item, const char* path_text, const char* item_name, const Obj& what,
                   const Obj& url, F&& fetch) {
        Obj path = Obj(path_text);
        Obj validators = validators_of(url);
        if (!validators.is_none()) {
            Obj same = new_dict();
            set_item(same, Obj("etag"), validators[Obj("etag")]);
            set_item(same, Obj("last_modified"), validators[Obj("last_modified")]);
            if (!validators[Obj("size")].is_none()) set_item(same, Obj("size"), validators[Obj("size")]);
            Obj kept = current(path, same);
            if (!kept.is_none()) return add(kept, "unchanged", item);
        }
        downloading(item, what, path);
        try {
            fetch(staging / path);
        } catch (const Error&) {
            Obj e = except(PyExc_Exception);
            handling(e, [&] { download_failed(what, url, e, none()); });
        }
        Obj entry = staged_entry(path, item_name, none());
        set_item(entry, Obj("etag"), validators.is_none() ? none() : validators[Obj("etag")]);
        set_item(entry, Obj("last_modified"), validators.is_none() ? none() : validators[Obj("last_modified")]);
        add(entry, "downloaded", item);
    }

    void fonts() {
        validated(item::fonts, FONTS, "fonts", Obj("the font pack"), fonts_url(), [&](const Obj& zip_path) {
            download_font_pack(zip_path, fd);
            Obj bad = none();
            try {
                bad = with(global("zipfile").attr("ZipFile")(zip_path),
                           [](Obj zf) { return zf.call_method("testzip"); });
            } catch (const Error&) {
                Obj e = except(global("zipfile").attr("BadZipFile"));
                handling(e, [&] { discard_download(zip_path); });
                events::raise_classified(text("The font pack is not a zip archive: ", e),
                                         events::not_expected(fonts_url(), events::head_of(zip_path), "a zip archive"),
                                         e);
            }
            if (!bad.is_none()) {
                discard_download(zip_path);
                events::raise_classified(text("The font pack is damaged: ", bad, " fails its CRC"),
                                         events::not_expected_because(fonts_url(), "a damaged zip archive"), none());
            }
        });
    }

    void geolite2() {
        Obj url = global("GEOLITE2_URL");
        validated(item::geolite2, GEOLITE2, "geolite2", Obj("the GeoLite2-City database"), url, [&](const Obj& db_path) {
            download_geolite2(db_path, staging / text(GEOLITE2, ".download"), !fd.is_none());
        });
    }

    // The staged files moved in, the record written, what it no longer lists removed.
    Obj settle(const Obj& version, const Obj& build) {
        Obj os = global("os");
        for_each(summary, [&](Obj entry) {
            if (!eq(entry[Obj("state")], Obj("downloaded"))) return true;
            Obj path = entry[Obj("path")];
            Obj target = dir / path;
            target.attr("parent").call_method("mkdir", kw("parents", true), kw("exist_ok", true));
            os.attr("replace")(staging / path, target);
            discard_download(staging / path);  // what the download kept beside it
            return true;
        });
        Obj record = new_dict();
        set_item(record, Obj("format"), Obj(FORMAT));
        set_item(record, Obj("made_at"), now);
        set_item(record, Obj("version"), version);
        set_item(record, Obj("build"), build);
        set_item(record, Obj("files"), files);
        write_atomically(dir / RECORD, record);
        log("info", text("Wrote ", dir / RECORD, ": ", release_label(version, build), ", ", Obj(len(files)), " files"),
            events::of(item::bundle, event::bundled).set("path", str(dir / RECORD)).set("version", version).set("build", build));

        Obj removed = new_list();
        if (!previous.is_none()) {
            Obj kept_paths = new_list();
            for_each(files, [&](Obj entry) {
                append(kept_paths, entry[Obj("path")]);
                return true;
            });
            for_each(previous[Obj("files")], [&](Obj entry) {
                Obj path = entry[Obj("path")];
                if (contains(kept_paths, path)) return true;
                Obj gone = dir / path;
                gone.call_method("unlink", kw("missing_ok", true));
                if (!eq(gone.attr("parent"), dir)) {
                    try {
                        gone.attr("parent").call_method("rmdir");
                    } catch (const Error&) {
                        except(PyExc_OSError);  // not empty: another platform's files stay
                    }
                }
                log("info", text("Removed ", path, ": the bundle no longer holds it"),
                    events::of(item::bundle, event::dropped).set("path", path));
                append(removed, path);
                return true;
            });
        }
        Obj result = new_dict();
        set_item(result, Obj("bundle"), str(dir));
        set_item(result, Obj("version"), version);
        set_item(result, Obj("build"), build);
        set_item(result, Obj("made_at"), now);
        set_item(result, Obj("files"), summary);
        set_item(result, Obj("removed"), removed);
        return result;
    }
};

// The release manifest from the CDN; a failure raised with its classification.
Obj release_manifest(const Obj& vm) {
    Obj manifest = none();
    Obj noted = events::listening([&] { manifest = vm.call_method("_fetch_manifest_from_cdn"); });
    if (truthy(manifest)) return manifest;
    Obj url = import_module("velmora.updater.buildbook").attr("MANIFEST_URL");
    Obj line = text("Could not fetch the release manifest from ", mask_secrets(str(url)));
    if (noted.is_none())
        events::raise_classified(text(line, ": the CDN sent an empty one"),
                                 events::not_expected_because(url, "an empty manifest"), none());
    events::raise_classified(text(line, ": ", mask_secrets(noted)), events::classify(noted, url), noted);
}

// The record a bundle holds, None when it has none that this version reads.
Obj previous_record(const Obj& dir) {
    try {
        return read_record(dir);
    } catch (const Error&) {
        except(PyExc_Exception);
        return none();
    }
}

Obj make_bundle_body(Obj to, Obj platforms) {
    Obj dir = global("Path")(to).call_method("expanduser").call_method("absolute");
    Obj vm = global("VersionManager")(dir);
    Obj manifest = release_manifest(vm);
    Obj chromium = get(manifest, Obj("chromium"), new_dict());
    Obj files = is_dict(chromium) ? get(chromium, Obj("files"), new_dict()) : none();
    Obj listed = is_dict(chromium) ? get(chromium, Obj("version"), none()) : none();
    Obj manifest_url = import_module("velmora.updater.buildbook").attr("MANIFEST_URL");
    if (!is_dict(files) || !truthy(listed))
        events::raise_classified(Obj("The release manifest names no browser build"),
                                 events::not_expected_because(manifest_url, "a manifest without a browser build"),
                                 none());
    Obj version = str(listed);
    Obj build = get(chromium, Obj("build"), none());

    // The platforms asked for, in order, once each; this machine's by default.
    if (is_str(platforms)) raise(PyExc_TypeError, Obj("platforms is a list of platform keys, not a str"));
    Obj wanted = new_list();
    for_each(platforms.is_none() ? list({this_platform(vm)}) : platforms, [&](Obj platform) {
        if (!is_str(platform)) raise(PyExc_TypeError, text("a platform is a str, not ", type_name(platform)));
        if (!contains(wanted, platform)) append(wanted, platform);
        return true;
    });
    for_each(wanted, [&](Obj platform) {
        Obj rel = get(files, platform, none());
        if (!is_str(rel) || len(rel) == 0) {
            Obj keys = Obj::steal(PySequence_List(files.get()));
            Obj held = len(keys) > 0 ? Obj(", ").call_method("join", keys) : Obj("none");
            Obj message = text("The release manifest lists no browser build for ", platform, " (it lists: ", held, ")");
            Obj fields = events::kind("not_in_release");
            set_item(fields, Obj("detail"), message);
            events::raise_classified(message, fields, none());
        }
        return true;
    });

    dir.call_method("mkdir", kw("parents", true), kw("exist_ok", true));
    Lock lock = directory_lock(dir, item::bundle, "bundle download", "the bundle download");
    return with_lock(lock, Wait::announced, [&](const Held&) {
        return in_work_dir(dir, ".download-", [&](const Obj& work_dir, const Obj& fd) {
            Maker m;
            m.dir = dir;
            m.fd = fd;
            // With the flock, downloads cut short stay in .download/ for the next run.
            m.staging = fd.is_none() ? work_dir : dir / STAGING;
            m.staging.call_method("mkdir", kw("exist_ok", true));
            m.previous = previous_record(dir);
            m.now = global("datetime").attr("now")().call_method("astimezone").call_method("isoformat",
                                                                                             kw("timespec", "seconds"));
            bool same_release = !m.previous.is_none() && eq(get(m.previous, Obj("version"), none()), version) &&
                                eq(get(m.previous, Obj("build"), none()), build);

            m.manifest(manifest);
            for_each(wanted, [&](Obj platform) {
                m.archive(chromium, platform, version, build, same_release);
                return true;
            });
            m.fonts();
            m.geolite2();
            Obj result = m.settle(version, build);
            if (!fd.is_none()) remove_path(m.staging);  // all of it moved in, or stale
            return result;
        });
    });
}

}  // namespace

// ---- installing from a bundle -------------------------------------------------

Obj bundle_in_use() {
    Obj value = get(global("os").attr("environ"), Obj("VELMORA_BUNDLE"), none());
    if (value.is_none() || !truthy(value.call_method("strip"))) return Obj();
    return global("Path")(value.call_method("strip")).call_method("expanduser").call_method("absolute");
}

Obj check_with_bundle(const Obj& self, const Obj& os_type, bool force, const Obj& dir) {
    Obj buildbook = self.attr("buildbook");
    Obj platform = text(os_type, "-", buildbook.call_method("detect_arch"));
    Bundle b = open_bundle(dir, platform);
    Obj target = release_label(b.version, b.build);
    log("info", text("Bundle ", dir, ": ", target, " for ", platform, ", made ", b.made_at),
        events::of(item::browser, event::from_bundle)
            .set("bundle", str(dir))
            .set("version", b.version)
            .set("build", b.build)
            .set("made_at", b.made_at)
            .set("platform", platform));

    Obj pin = get(global("os").attr("environ"), Obj("MURKPANE_BUILD_VERSION"), Obj("")).call_method("strip");
    if (truthy(pin) && ne(pin, b.version))
        refuse("not_in_bundle", dir,
               text("MURKPANE_BUILD_VERSION pins v", pin, ", but the bundle ", dir, " holds v", b.version));

    Obj installed = buildbook.call_method("get_installed_version");
    bool have_installed = truthy(installed);
    Obj installed_version = have_installed ? get(installed, Obj("version"), none()) : none();
    Obj installed_build = have_installed ? get(installed, Obj("build"), none()) : none();
    if (!force && have_installed) {
        bool same = eq(installed_version, b.version) && (b.build.is_none() || eq(installed_build, b.build));
        if (same && path_exists(self.attr("chromium_dir")) &&
            path_exists(buildbook.call_method("_get_expected_chrome_binary", os_type))) {
            log("debug", text("Already on the bundle's version: ", target),
                events::of(item::browser, event::current).set("version", b.version).set("build", b.build));
            return py_false();
        }
        if (!same && older_than(b, installed_version, installed_build))
            refuse("older_than_installed", dir,
                   text("The bundle ", dir, " holds ", target, ", older than the installed ",
                        release_label(installed_version, installed_build)));
    }

    check_files(b, item::browser);  // a bundle that is refused is refused before anything is said of it
    Obj name = b.browser[Obj("path")].call_method("split", "/")[Obj(-1)];
    Obj file_info = new_dict();
    set_item(file_info, Obj("name"), name);
    set_item(file_info, Obj("version"), b.version);
    set_item(file_info, Obj("downloadUrl"), b.path(b.browser).call_method("as_uri"));
    if (!b.build.is_none()) set_item(file_info, Obj("build"), b.build);
    set_item(file_info, Obj("sha256"), b.browser[Obj("sha256")]);

    Obj installed_label = have_installed ? release_label(installed_version, installed_build) : Obj("none");
    log("info", text("Update available: ", name),
        events::of(item::browser, event::update_due)
            .set("archive", name)
            .set("version", b.version)
            .set("build", b.build)
            .set("installed_version", installed_version)
            .set("installed_build", installed_build));
    return install_update(self, file_info, target, installed_label, text("the bundle ", dir));
}

Obj bundled_archive(const Obj& dir, const Obj& platform, const Obj& name, const Obj& version, const Obj& build,
                    const Obj& digest) {
    Bundle b = open_bundle(dir, platform);
    Obj entry = b.browser;
    Obj held = entry[Obj("path")].call_method("split", "/")[Obj(-1)];
    bool same = eq(name, held) && eq(version, b.version) && (build.is_none() || eq(build, b.build)) &&
                (digest.is_none() || eq(str(digest).call_method("lower").call_method("removeprefix", "sha256:"),
                                        entry[Obj("sha256")]));
    if (!same)
        refuse("not_in_bundle", dir,
               text("The bundle ", dir, " holds ", held, " ", release_label(b.version, b.build), ", not ", name, " ",
                    release_label(version, build)));
    check_files(b, item::browser);
    Obj archive = b.path(entry);
    if (!truthy(global("zipfile").attr("is_zipfile")(str(archive))))
        events::raise_classified(text(entry[Obj("path")], " in the bundle ", dir, " is not a zip archive"),
                                 events::not_expected(none(), events::head_of(archive), "a zip archive"), none());
    return archive;
}

Obj bundled_file(const Obj& dir, events::Item item) {
    Bundle b = open_for_this_machine(dir);
    check_files(b, item);
    return b.path(b.entry(item));
}

long long copy_bundled(const Obj& dir, events::Item item, const Obj& dest) {
    Bundle b = open_for_this_machine(dir);
    check_files(b, item);
    Obj entry = b.entry(item);
    Obj source = b.path(entry);
    Obj total = entry[Obj("size")];
    Obj digest = import_module("hashlib").attr("sha256")();
    long long done = 0;
    with(global("open")(source, "rb"), [&](Obj src) {
        with(global("open")(dest, "wb"), [&](Obj out) {
            for (;;) {
                Obj chunk = src.call_method("read", MIB);
                if (len(chunk) == 0) break;
                out.call_method("write", chunk);
                digest.call_method("update", chunk);
                done += static_cast<long long>(len(chunk));
                report_progress(item.name, done, total);
            }
            out.call_method("flush");
            global("os").attr("fsync")(out.call_method("fileno"));
        });
    });
    Obj actual = digest.call_method("hexdigest");
    if (!eq(actual, entry[Obj("sha256")]))
        refuse("bundle_damaged", source,
               text(entry[Obj("path")], " in the bundle ", dir, " changed while it was copied (SHA-256 ", actual,
                    ", recorded ", entry[Obj("sha256")], ")"));
    return done;
}

const Def make_bundle = def<make_bundle_body>("_make_bundle",
    "(to: Path, platforms: Optional[List[str]] = None) -> Dict[str, Any]",
    "Download what an installation fetches into the bundle directory `to`.\n\n"
    "The release manifest, the browser archive of each platform asked for\n"
    "(default: this machine's), the font pack and the GeoLite2-City database,\n"
    "each checked as an installation checks it, and bundle.json, the record of\n"
    "every file with its size and SHA-256.  Files that did not change since the\n"
    "last run are not downloaded again.  With VELMORA_BUNDLE naming the\n"
    "directory, ensure_latest_chromium, ensure_fonts and ensure_geolite2_db\n"
    "install from it without the network.  Returns the bundle's version,\n"
    "build, made_at, its files (each with its state: downloaded or unchanged)\n"
    "and the files it no longer holds (removed).");

}  // namespace freshen
