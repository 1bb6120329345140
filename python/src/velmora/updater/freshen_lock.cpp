// The one lock helper: a thread lock, then an advisory flock, whatever is
// locked (the browser install, the GeoLite2 download, the font pack).
//
// The two layers are taken in this order and released in reverse, so that
// threads of one process and separate processes wait for each other alike.
// Waits release the interpreter's lock (PyThread locks, Lock.acquire,
// fcntl.flock) and let signal handlers run.  Where the flock cannot be had (a
// file system without locks, a directory or file that cannot be opened) the
// caller goes on with the thread lock alone, after a warning.  While a body
// runs with the flock, this thread records it (`in_work_dir` reads that), so
// what only the holder of the flock may touch is told apart from what a
// caller without it must keep to itself.
#include "freshen.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

using namespace frame;

namespace freshen {

namespace {

std::map<std::string, PyThread_type_lock>& dir_locks() {
    // Lives as long as the process, like the module: never destroyed.
    static auto* locks = new std::map<std::string, PyThread_type_lock>();
    return *locks;
}

// The thread lock of a directory, made on first use.  Only touched with the
// interpreter's lock held.
PyThread_type_lock thread_lock_for(const Obj& key) {
    std::string k = encode_surrogatepass(key);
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

// The line a caller that waits sees; the record carries what is flocked (the
// directory, or the lock file in it) as `install_lock`, so the command line
// can name the holder, and, when one was seen holding the flock as the wait
// began, that process as `holder_pid` (it may have let go by the time the
// record is read).
void announce_wait(const Lock& l, long holder) {
    Obj line = text("Waiting for another ", l.waiting_for, " in ", l.dir, " to finish...");
    print_flush(line);
    Fields fields = events::of(l.item, event::waiting).set("install_lock", str(l.file ? l.dir / l.file : l.dir));
    if (holder > 0) fields.set("holder_pid", Obj(holder));
    log("info", line, fields);
}

// Threads of this process inside a named thread lock, by name: a plain wait
// for it is seen coming.  Only touched with the interpreter's lock held.
std::map<std::string, int>& named_holders() {
    static auto* holders = new std::map<std::string, int>();
    return *holders;
}

// The file open as descriptor `fd` (an int), as /proc/locks names it.
struct FileId {
    unsigned major = 0, minor = 0;
    unsigned long long ino = 0;
    bool known = false;
};

FileId file_id(const Obj& fd) {
    FileId id;
    long n = PyLong_AsLong(fd.get());
    struct stat st;
    if (n < 0 || ::fstat(static_cast<int>(n), &st) != 0) {
        PyErr_Clear();
        return id;
    }
    id.major = major(st.st_dev);
    id.minor = minor(st.st_dev);
    id.ino = st.st_ino;
    id.known = true;
    return id;
}

// What /proc/locks says of the flocks on one file (Linux lists every flock
// held, with the process that took it and the file's device and inode; a
// request blocked behind one follows it, marked "->").  Touches nothing of
// the interpreter.
struct FlockSeen {
    long holder = 0;            // the process that took the flock held on it; 0: none is held
    bool blocked_here = false;  // a request of this process waits for it
    bool readable = false;      // /proc/locks could be read at all
};

FlockSeen flocks_on(const FileId& id) {
    FlockSeen seen;
    FILE* f = std::fopen("/proc/locks", "re");
    if (!f) return seen;
    seen.readable = true;
    long self = static_cast<long>(::getpid());
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        const char* rest = std::strchr(line, ':');
        if (!rest) continue;
        char kind[16];
        long pid;
        unsigned major, minor;
        unsigned long long ino;
        bool blocked = std::sscanf(rest + 1, " -> %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &major, &minor, &ino) == 5;
        if (!blocked && std::sscanf(rest + 1, " %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &major, &minor, &ino) != 5)
            continue;
        if (std::strcmp(kind, "FLOCK") != 0 || ino != id.ino || major != id.major || minor != id.minor) continue;
        if (!blocked && !seen.holder) seen.holder = pid;
        if (blocked && pid == self) seen.blocked_here = true;
    }
    std::fclose(f);
    return seen;
}

// A plain flock() that no look at /proc/locks saw coming can still wait: the
// flock may be taken by another process between that look and the call.
// While the call runs (the interpreter's lock released), a thread of ours
// watches for this process's request blocked in it and says the wait then,
// with the holder seen in the same look.  The caller ends the watch once the
// call is over (finish(), with the interpreter's lock held), and the watcher
// says nothing after that; an exception out of the saying is the caller's.
class BlockedWatch {
public:
    BlockedWatch(const FileId& id, const std::function<void(long)>& waiting)
        : id_(id), waiting_(waiting), thread_([this] { watch(); }) {}
    BlockedWatch(const BlockedWatch&) = delete;
    BlockedWatch& operator=(const BlockedWatch&) = delete;
    // Only reached with the watch still running by an unwind that ends this
    // thread (the interpreter's lock is not held then); every other way out
    // calls finish().
    ~BlockedWatch() {
        if (thread_.joinable()) {
            stop();
            thread_.join();
        }
    }

    void finish() {
        stop();
        without_gil([&] { thread_.join(); });
        if (failure_.valid()) reraise(failure_);
    }

private:
    void stop() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopped_ = true;
        }
        wake_.notify_one();
    }

    bool stopped() {
        std::lock_guard<std::mutex> hold(mutex_);
        return stopped_;
    }

    void watch() {
        std::unique_lock<std::mutex> hold(mutex_);
        while (!stopped_) {
            hold.unlock();
            FlockSeen seen = flocks_on(id_);
            if (!seen.readable) return;  // nothing to watch with
            if (seen.blocked_here) {
                with_gil([&] {
                    if (!stopped() && entry_status([&] { waiting_(seen.holder); }) < 0)
                        failure_ = Obj::steal(PyErr_GetRaisedException());
                });
                return;
            }
            hold.lock();
            wake_.wait_for(hold, std::chrono::milliseconds(5), [&] { return stopped_; });
        }
    }

    const FileId id_;
    const std::function<void(long)>& waiting_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;  // the call is over: say nothing any more
    Obj failure_;           // written by the watcher with the interpreter's lock, read after the join
    std::thread thread_;    // last: starts once the rest is in place
};

// The thread layer: the directory's own lock, or the module's named one.
class ThreadLayer {
public:
    explicit ThreadLayer(const Lock& l) : l_(l) {}
    ThreadLayer(const ThreadLayer&) = delete;
    ThreadLayer& operator=(const ThreadLayer&) = delete;
    ~ThreadLayer() {
        if (own_) PyThread_release_lock(own_);  // an unwind that skipped release()
    }

    // False when another caller holds it and `wait` is never.
    bool take(Wait wait, const std::function<void(long)>& waiting) {
        if (l_.thread_lock) {
            Obj lock = global(l_.thread_lock);
            if (wait == Wait::plain) {
                if (named_holders()[l_.thread_lock] > 0) waiting(0);
                lock.call_method("acquire");
            } else if (!truthy(lock.call_method("acquire", false))) {
                if (wait == Wait::never) return false;
                waiting(0);
                lock.call_method("acquire");
            }
            named_ = lock;
            ++named_holders()[l_.thread_lock];
            return true;
        }
        Obj key;
        try {
            key = str(l_.dir.call_method("resolve"));
        } catch (const Error&) {
            except(PyExc_Exception);
            key = str(l_.dir.call_method("absolute"));
        }
        PyThread_type_lock lock = thread_lock_for(key);
        if (!PyThread_acquire_lock(lock, NOWAIT_LOCK)) {
            if (wait == Wait::never) return false;
            if (wait == Wait::announced) waiting(0);
            wait_for(lock);
        }
        own_ = lock;
        return true;
    }

    // The named lock's release() may raise, as a `finally` clause's would.
    void release() {
        if (own_) {
            PyThread_release_lock(own_);
            own_ = nullptr;
        }
        if (named_.valid()) {
            Obj lock = named_;
            named_ = Obj();
            --named_holders()[l_.thread_lock];
            lock.call_method("release");
        }
    }

private:
    const Lock& l_;
    PyThread_type_lock own_ = nullptr;
    Obj named_;
};

// This thread's flocks while their bodies run, innermost first (a chain
// through the bodies' stack frames: nothing here outlives them).
struct FlockHeld {
    FlockHeld(const Obj& dir_, const Obj& fd_) : dir(dir_), fd(fd_), outer(innermost) { innermost = this; }
    ~FlockHeld() { innermost = outer; }
    FlockHeld(const FlockHeld&) = delete;
    FlockHeld& operator=(const FlockHeld&) = delete;

    const Obj& dir;
    const Obj& fd;
    FlockHeld* outer;
    static thread_local FlockHeld* innermost;
};
thread_local FlockHeld* FlockHeld::innermost = nullptr;

// The flock layer of one call: the descriptor (and, for a lock file, the
// file object it belongs to) and its release.
struct Flock {
    Obj file = none();  // the lock file's object (the flock is taken on it), or None
    Obj fd = none();    // the descriptor, None while there is none

    Obj target() const { return file.is_none() ? fd : file; }

    // Opens what is locked; the descriptor is kept before anything else can fail.
    void open(const Lock& l) {
        if (l.file) {
            file = global("open")(l.dir / l.file, "w");
            fd = file.call_method("fileno");
        } else {
            Obj os = global("os");
            fd = os.attr("open")(str(l.dir), os.attr("O_RDONLY"));
        }
    }

    // True once the flock is held; false when it is busy and `wait` is never.
    bool take(const Lock& l, Wait wait, const std::function<void(long)>& waiting) {
        Obj fcntl = global("fcntl");
        if (wait == Wait::plain) {
            if (l.acquiring) log("debug", Obj(l.acquiring));
            FileId id = file_id(fd);
            FlockSeen seen = id.known ? flocks_on(id) : FlockSeen{};
            if (seen.holder) waiting(seen.holder);
            if (seen.holder || !id.known) {
                fcntl.attr("flock")(target(), fcntl.attr("LOCK_EX"));  // waits with the GIL released
            } else {
                BlockedWatch watch(id, waiting);
                try {
                    fcntl.attr("flock")(target(), fcntl.attr("LOCK_EX"));
                } catch (const Error&) {
                    watch.finish();
                    throw;
                } catch (const std::exception&) {
                    watch.finish();
                    throw;
                }
                watch.finish();
            }
            if (l.acquired) log("debug", Obj(l.acquired));
            return true;
        }
        try {
            fcntl.attr("flock")(target(), Obj::steal(PyNumber_Or(fcntl.attr("LOCK_EX").get(),
                                                                  fcntl.attr("LOCK_NB").get())));
        } catch (const Error&) {
            except(PyExc_BlockingIOError);
            if (wait == Wait::never) return false;
            FileId id = file_id(fd);
            waiting(id.known ? flocks_on(id).holder : 0);
            fcntl.attr("flock")(target(), fcntl.attr("LOCK_EX"));
        }
        return true;
    }

    // Closes what open() opened (errors of a close are swallowed).
    void close() {
        Obj file_ = file, fd_ = fd;
        file = none();
        fd = none();
        try {
            if (!file_.is_none())
                file_.call_method("close");
            else if (!fd_.is_none())
                global("os").attr("close")(fd_);
        } catch (const Error&) {
            except(PyExc_Exception);
        }
    }

    // Releases the flock (errors swallowed) and closes.
    void release() {
        if (fd.is_none()) return;
        try {
            Obj fcntl = global("fcntl");
            fcntl.attr("flock")(target(), fcntl.attr("LOCK_UN"));
        } catch (const Error&) {
            except(PyExc_Exception);
        }
        close();
    }
};

// The body with the flock held; the flock is released however it ends.
Obj locked_body(const Lock& l, Flock& flock, bool waited, const std::function<Obj(const Held&)>& body) {
    Obj fd = flock.fd;
    return try_finally([&] {
                           FlockHeld held(l.dir, fd);
                           return body(Held{waited, fd});
                       },
                       [&] { flock.release(); });
}

// The flock layer and the body, with the thread layer held.
Obj flocked(const Lock& l, Wait wait, bool& waited, const std::function<void(long)>& waiting,
            const Obj& mkdir_error, const std::function<Obj(const Held&)>& body) {
    Flock flock;
    Obj failure;
    try {
        if (mkdir_error.valid()) reraise(mkdir_error);
        flock.open(l);
        if (!flock.take(l, wait, waiting)) {
            flock.close();
            return Obj();
        }
        if (l.fallback) return locked_body(l, flock, waited, body);
    } catch (const Error&) {
        failure = caught();
        flock.close();
        if (!matches(failure, PyExc_OSError)) reraise(failure);
    }
    if (!failure.valid()) return locked_body(l, flock, waited, body);
    auto unlocked = [&] {
        log("warning", l.unlocked_line(l.dir, mask_secrets(failure)),
            events::of(l.item, event::unlocked).update(events::classify(failure, none())));
        return body(Held{waited, none()});
    };
    return l.fallback ? handling(failure, unlocked) : unlocked();
}

}  // namespace

// A child made by fork() has only the forking thread: a lock another thread
// held stays held for ever.  The child starts with none; the old locks are
// left as they are (the forking thread may still release one it holds).
void forget_dir_locks() {
    dir_locks().clear();
    named_holders().clear();
}

Lock directory_lock(const Obj& dir, events::Item item, const char* waiting_for, const char* purpose) {
    Lock l;
    l.dir = dir;
    l.item = item;
    l.waiting_for = waiting_for;
    l.unlocked_line = [purpose](const Obj& locked, const Obj& error) {
        return text("Could not lock ", locked, " for ", purpose, " (", error, "), going on without the lock");
    };
    return l;
}

Obj with_lock(const Lock& l, Wait wait, const std::function<Obj(const Held&)>& body) {
    bool waited = false;
    std::function<void(long)> waiting = [&](long holder) {
        if (!waited) announce_wait(l, holder);
        waited = true;
    };

    // A directory that is locked itself is made first, the thread lock's key
    // resolved with it in place.
    Obj mkdir_error;
    if (!l.file) {
        try {
            l.dir.call_method("mkdir", kw("parents", true), kw("exist_ok", true));
        } catch (const Error&) {
            mkdir_error = except(PyExc_OSError);
        }
    }

    ThreadLayer thread(l);
    if (!thread.take(wait, waiting)) return Obj();
    return try_finally(
        [&]() -> Obj {
            if (l.between) {
                Obj early = l.between();
                if (early.valid()) return early;
            }
            if (l.file) l.dir.call_method("mkdir", kw("parents", true), kw("exist_ok", true));
            return flocked(l, wait, waited, waiting, mkdir_error, body);
        },
        [&] { thread.release(); });
}

Obj in_work_dir(const Obj& dir, const char* own_prefix, const std::function<Obj(const Obj&, const Obj&)>& body) {
    for (FlockHeld* h = FlockHeld::innermost; h; h = h->outer)
        if (eq(h->dir, dir)) return body(dir, h->fd);
    Obj own_dir = global("Path")(global("tempfile").attr("mkdtemp")(kw("prefix", own_prefix), kw("dir", str(dir))));
    return try_finally([&] { return body(own_dir, none()); }, [&] { remove_path(own_dir); });
}

}  // namespace freshen
