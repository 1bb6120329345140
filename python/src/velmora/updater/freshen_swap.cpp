// Crash-safe replacement of a directory: stage beside it, rename the old one
// aside, rename the new one in, remove the old one; repair leftovers of an
// interrupted run.  Renames within one directory are atomic, so at every
// instant <name> is either the whole old tree or the whole new one (or, for a
// moment between the two renames, missing with the old tree aside, which
// `repair` puts back).
#include "freshen.h"

#include <string>

using namespace frame;

namespace freshen {

namespace {

std::string new_prefix(const char* name) { return std::string(".") + name + "-new-"; }
std::string old_prefix(const char* name) { return std::string(".") + name + "-old-"; }

// <parent>/<prefix><12 random hex digits>
Obj random_sibling(const Obj& parent, const std::string& prefix) {
    Obj suffix = global("os").attr("urandom")(6).call_method("hex");
    return parent / text(prefix, suffix);
}

// A path that is there, as a symlink (even a dangling one) or anything else.
bool present(const Obj& path) {
    return truthy(path.call_method("is_symlink")) || truthy(path.call_method("exists"));
}

void rename(const Obj& from, const Obj& to) { global("os").attr("replace")(str(from), str(to)); }

}  // namespace

void remove_path(const Obj& path) {
    if (truthy(path.call_method("is_symlink")) || !truthy(path.call_method("is_dir")))
        path.call_method("unlink", kw("missing_ok", true));
    else
        global("shutil").attr("rmtree")(str(path));
}

void repair(const Obj& parent, const char* name) {
    if (!truthy(parent.call_method("is_dir"))) return;
    std::string fresh = new_prefix(name), aside = old_prefix(name);
    Obj olds = new_list();
    for_each(parent.call_method("iterdir"), [&](Obj entry) {
        std::string entry_name = utf8(entry.attr("name"));
        if (entry_name.compare(0, fresh.size(), fresh) == 0) {
            log("info", text("Removing ", entry, " left by an interrupted update"));
            remove_path(entry);
        } else if (entry_name.compare(0, aside.size(), aside) == 0) {
            append(olds, entry);
        }
        return true;
    });
    Obj target = parent / name;
    if (len(olds) > 0 && !present(target)) {
        // The newest one was renamed aside last (a rename sets the change time).
        Obj newest = none();
        long long newest_time = 0;
        for_each(olds, [&](Obj old) {
            long long t = to_ll(old.call_method("lstat").attr("st_ctime_ns"));
            if (newest.is_none() || t > newest_time) {
                newest = old;
                newest_time = t;
            }
            return true;
        });
        log("warning", text("Restoring ", target, " from ", newest.attr("name"),
                            " after an interrupted update"));
        rename(newest, target);
    }
    for_each(olds, [&](Obj old) {
        if (present(old)) {
            log("info", text("Removing ", old, " left by an interrupted update"));
            remove_path(old);
        }
        return true;
    });
}

Obj stage(const Obj& parent, const char* name) {
    for (;;) {
        Obj dir = random_sibling(parent, new_prefix(name));
        try {
            global("os").attr("mkdir")(str(dir));
            return dir;
        } catch (const Error&) {
            except(PyExc_FileExistsError);
        }
    }
}

bool replaceable(const Obj& parent, const char* name) {
    Obj target = parent / name;
    return !present(target) || truthy(target.call_method("is_symlink")) || truthy(target.call_method("is_dir"));
}

void swap_in(const Obj& parent, const char* name, const Obj& tree, const std::function<void()>& in_place) {
    Obj target = parent / name;
    Obj old = none();
    if (present(target)) {
        if (!replaceable(parent, name)) {
            Obj os = global("os");
            Obj enotdir = import_module("errno").attr("ENOTDIR");
            Obj error = global("NotADirectoryError")(enotdir, os.attr("strerror")(enotdir), str(target));
            reraise(error);
        }
        old = random_sibling(parent, old_prefix(name));
        rename(target, old);
    }
    rename(tree, target);
    try_finally(
        [&] {
            if (in_place) in_place();
        },
        [&] {
            if (old.is_none()) return;
            try {
                remove_path(old);
            } catch (const Error&) {
                Obj e = except(PyExc_OSError);
                log("warning", text("Could not remove ", old, " (", e, "); it goes at the next update"));
            }
        });
}

}  // namespace freshen
