// Guarded fast paths: the one mechanism by which a hot path does its work
// with direct system calls while every name it stands for is still the
// original, and takes the ordinary (library) route otherwise.
//
// A module body builds one `Guard` per fast path at initialisation, naming
// what the library route would call: its own module-level names, attributes
// of other modules (`os.stat`), whole module namespaces (`pathlib`) and
// classes (`pathlib.PosixPath` with its MRO).  The guard keeps strong
// references to what it captured and checks once, at its first call (so
// imports stay cheap), that each really is the original (defined in the
// module it must come from), so a patch made before the import switches the
// fast path off just as one made after it.
//
// `holds()` is the check at each call:
//   - nothing watched has changed since it was last found to hold the
//     originals: one flag, which the library's watchers clear (watch.h) just
//     before a watched dictionary changes and when a watched class (or a
//     class of its MRO) is modified; after a change, the next call compares
//     the entries once, by identity, with what was captured (the class
//     dictionaries with the copies taken at capture) and remembers the
//     outcome until the next change;
//   - no audit hook is installed (with one, the library route runs and raises
//     exactly its own audit events; with none, the check costs a few loads).
// A library with no watcher (every id taken by other extensions) never
// trusts its captures: its guards always answer "library route".
// Any doubt means "take the library route".  A fast path must give the same
// results, exceptions and log records as the library route; where its direct
// calls meet anything unusual (an error, odd content, a number out of range)
// it stops before anything observable happened and runs the library route.
#pragma once

#include "object.h"
#include "watch.h"

#include <sys/stat.h>

#include <deque>
#include <string>
#include <vector>

namespace frame {

class Module;

class Guard {
public:
    Guard() = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // A module-level name of the module being initialised, resolved as
    // global() resolves it (the namespace, then the built-ins).  `origin`
    // names the module the bound value must come from ("posix", "_io",
    // "builtins", "pathlib", ...); nullptr accepts what is bound now (the
    // module's own definitions, captured right after they are made).
    Guard& global(const Module& m, const char* name, const char* origin = nullptr);
    // `owner.name` for a module `owner`: its namespace entry, from `origin`.
    Guard& attr(const Obj& owner, const char* name, const char* origin);
    // Every entry of a module's namespace; its functions must be its own.
    Guard& namespace_of(const Obj& module);
    // A class and its whole MRO, unchanged since now; its functions must be
    // defined in the classes' own modules.  With `namespaces`, the whole
    // namespaces of those modules too (where the methods find their globals;
    // for library classes -- a module of ours rebinds its own names).
    Guard& type(const Obj& cls, bool namespaces = false);

    // The check at each call (see the file comment).
    bool holds() {
        if (!st_.fresh && !refresh()) return false;
        return !audit_hooks_active();
    }

    static bool audit_hooks_active();

private:
    struct Entry {
        Obj key;
        Obj value;  // not valid(): the name must be absent
    };
    struct DictWatch {
        Obj dict;
        std::vector<Entry> entries;
        Obj copy;  // for a whole dictionary: its copy, taken at capture
        Seen seen = Seen::stale;
    };
    struct TypeWatch {
        Obj type;
        Obj mro;
        std::vector<DictWatch> dicts;  // copies of the MRO's class dictionaries
        Seen seen = Seen::stale;
    };

    DictWatch& watch(const Obj& dict);
    // Watches every entry of `dict` (once, however often it is named).
    void watch_whole(const Obj& dict);
    bool watches_whole(const Obj& dict) const;
    // Checks what changed since the last call; true when everything holds.
    bool refresh();
    static bool revalidate(DictWatch& d);
    static bool revalidate(TypeWatch& t);
    static bool holds_entries(const DictWatch& d);
    void require(bool ok) {
        if (!ok) st_.broken = true;
    }
    // What the captures found, checked by verify(): each must be an
    // original of the module it comes from.
    struct Origin {
        Obj value;           // with `each`: a dictionary copy, every value checked
        const char* origin;  // a module name, or nullptr: defined in `globals`
        Obj globals;
        bool each = false;
    };
    void verify();

    // Guards live in static storage; what they hold lives as long as the
    // process (never released after the interpreter is gone).  The watchers
    // keep pointers to the `seen` flags and to `fresh`: the watches stay
    // where they are made (deques).
    struct State {
        std::deque<DictWatch> dicts;
        std::deque<TypeWatch> types;
        bool fresh = false;   // every watch fresh: nothing to check
        bool broken = false;  // a capture found something that is not the original, or cannot be watched
        bool verified = false;
        std::vector<Origin> origins;
    };
    State& st_ = *new State();
};

// The system calls fast paths make, with the interpreter's lock released.
// Each returns 0 or the errno value.
namespace sys {

// The bytes the os module would pass to the kernel for `path`, an exact str
// (or the str a guarded path object's __fspath__ gave).  False for anything
// else (bytes, embedded NUL): take the library route.
bool fs_bytes(const Obj& path, std::string& out);
// os.fspath(path) of an object whose type the caller guards, as bytes.
bool fspath_bytes(const Obj& path, std::string& out);

int stat(const std::string& path, struct ::stat& st);
int mkdir(const std::string& path, unsigned mode);
// The whole content of a file of at most `limit` bytes (EFBIG when larger).
int read_file(const std::string& path, std::string& out, std::size_t limit);
// Whether a directory has an entry besides "." and "..": sets `found`.
int has_entry(const std::string& dir, bool& found);
// The same, for a caller that has released the interpreter's lock itself.
int has_entry_nogil(const std::string& dir, bool& found);
int kill(long pid, int sig);
// Errors that Path.exists() reads as "does not exist" (ENOENT, ENOTDIR,
// EBADF, ELOOP).
bool exists_ignores(int err);

}  // namespace sys

// A fast path's verdict: the answer, or "leave it to the library route".
enum class Answer { no, yes, library };

// pathlib.Path methods with a guarded fast path, used by module bodies in
// place of the method call: the same answer, exceptions and side effects as
// `path.<method>(...)`, which runs whenever `path` is not exactly a
// pathlib.PosixPath, pathlib or the os functions it calls are not the
// originals, or the direct call meets anything but the plain outcome.
bool path_exists(const Obj& path);            // path.exists()
void path_mkdir_exist_ok(const Obj& path);    // path.mkdir(parents=True, exist_ok=True)
Obj path_mtime(const Obj& path);              // path.stat().st_mtime
Obj path_join(const Obj& path, const char* part);  // path / part
// The file system bytes of a path object the path guard vouches for
// (exactly a PosixPath, pathlib untouched); false: use the path's methods.
bool guarded_path_bytes(const Obj& path, std::string& out);

// True when `path` is exactly a pathlib.PosixPath and pathlib is untouched:
// Path(path) would only make an equal copy of it.
bool guarded_path(const Obj& path);

// Captures pathlib's originals; the frame calls it while a module initialises.
void init_path_guard();

}  // namespace frame
