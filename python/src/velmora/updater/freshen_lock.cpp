// One caller at a time per directory: the browser install and the GeoLite2
// download.
//
// A caller holds the directory's thread lock (kept here, not in the module
// namespace, one per resolved directory) and then an advisory flock on the
// directory itself, so threads of one process and separate processes wait
// for each other alike.  Whoever has to wait says so once, where a person
// sees it without any logging set up.  Where the flock cannot be had (a file
// system without locks, a directory that cannot be opened) the caller goes on
// with the thread lock alone, after a warning.
#include "freshen.h"

#include <map>
#include <string>

using namespace frame;

namespace freshen {

namespace {

std::string to_bytes(const Obj& s) {
    Obj b = Obj::steal(PyUnicode_AsEncodedString(s.get(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
}

std::map<std::string, PyThread_type_lock>& dir_locks() {
    // Lives as long as the process, like the module: never destroyed.
    static auto* locks = new std::map<std::string, PyThread_type_lock>();
    return *locks;
}

// The thread lock of a directory, made on first use.  Only touched with the
// interpreter's lock held.
PyThread_type_lock thread_lock_for(const Obj& key) {
    std::string k = to_bytes(key);
    auto& locks = dir_locks();
    auto it = locks.find(k);
    if (it != locks.end()) return it->second;
    PyThread_type_lock lock = PyThread_allocate_lock();
    if (!lock) raise(PyExc_MemoryError, Obj("cannot allocate the directory lock"));
    locks.emplace(k, lock);
    return lock;
}

// Blocks until `lock` is ours, with the interpreter's lock released; signal
// handlers run in between, and an exception they raise ends the wait.
void wait_for(PyThread_type_lock lock) {
    for (;;) {
        PyLockStatus r = without_gil([&] { return PyThread_acquire_lock_timed(lock, -1, 1); });
        if (r == PY_LOCK_ACQUIRED) return;
        if (Py_MakePendingCalls() < 0) throw_error();
    }
}

struct HeldThreadLock {
    PyThread_type_lock lock = nullptr;
    HeldThreadLock() = default;
    HeldThreadLock(const HeldThreadLock&) = delete;
    HeldThreadLock& operator=(const HeldThreadLock&) = delete;
    ~HeldThreadLock() {
        if (lock) PyThread_release_lock(lock);
    }
};

// The line a caller that waits sees; the record carries the locked directory
// as `install_lock`, so the command line can name the holder.
void announce_wait(const DirLock& l) {
    Obj line = text("Waiting for another ", l.waiting_for, " in ", l.dir, " to finish...");
    print_flush(line);
    log("info", line, events::of(l.item, "waiting").set("install_lock", str(l.dir)));
}

}  // namespace

// A child made by fork() has only the forking thread: a lock another thread
// held stays held for ever.  The child starts with none; the old locks are
// left as they are (the forking thread may still release one it holds).
void forget_dir_locks() { dir_locks().clear(); }

Obj with_dir_lock(const DirLock& l, bool wait, const std::function<Obj(bool, const Obj&)>& body) {
    bool waited = false;
    auto waiting = [&]() {
        if (!waited) announce_wait(l);
        waited = true;
    };

    // The directory is created first: the file lock is taken on it.
    Obj mkdir_error;
    try {
        l.dir.call_method("mkdir", kw("parents", true), kw("exist_ok", true));
    } catch (const Error&) {
        mkdir_error = except(PyExc_Exception);
    }
    Obj key;
    try {
        key = str(l.dir.call_method("resolve"));
    } catch (const Error&) {
        except(PyExc_Exception);
        key = str(l.dir.call_method("absolute"));
    }

    HeldThreadLock held;
    PyThread_type_lock lock = thread_lock_for(key);
    if (!PyThread_acquire_lock(lock, NOWAIT_LOCK)) {
        if (!wait) return Obj();
        waiting();
        wait_for(lock);
    }
    held.lock = lock;

    Obj os = global("os");
    Obj fd = none();
    auto close_fd = [&]() {
        try {
            os.attr("close")(fd);
        } catch (const Error&) {
            except(PyExc_Exception);
        }
        fd = none();
    };
    bool busy = false;
    try {
        if (mkdir_error.valid()) reraise(mkdir_error);
        fd = os.attr("open")(str(l.dir), os.attr("O_RDONLY"));
        Obj fcntl = global("fcntl");
        try {
            fcntl.attr("flock")(fd, Obj::steal(PyNumber_Or(fcntl.attr("LOCK_EX").get(),
                                                           fcntl.attr("LOCK_NB").get())));
        } catch (const Error&) {
            except(PyExc_BlockingIOError);
            if (!wait) {
                busy = true;
            } else {
                waiting();
                fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX"));  // waits with the GIL released
            }
        }
    } catch (const Error&) {
        Obj e = except(PyExc_Exception);
        if (!fd.is_none()) close_fd();
        log("warning", text("Could not lock ", l.dir, " for ", l.purpose, " (", e,
                            "), going on without the lock"),
            events::of(l.item, "unlocked").update(events::classify(e, none())));
    }
    if (busy) {
        close_fd();
        return Obj();
    }

    return try_finally([&]() { return body(waited, fd); },
                       [&]() {
                           if (fd.is_none()) return;
                           try {
                               Obj fcntl = global("fcntl");
                               fcntl.attr("flock")(fd, fcntl.attr("LOCK_UN"));
                           } catch (const Error&) {
                               except(PyExc_Exception);
                           }
                           close_fd();
                       });
}

}  // namespace freshen
