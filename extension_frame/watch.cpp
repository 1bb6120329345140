// The library's dictionary and type watchers (watch.h): subscriptions and their callbacks.
#include "watch.h"

#include <algorithm>
#include <vector>

namespace frame {

namespace {

struct Subscription {
    PyObject* object;  // a dictionary or a class, not owned
    Seen* seen;
    bool* summary;
};

// Lives as long as the process: a callback may still run while the
// interpreter finalises.
std::vector<Subscription>& subscriptions() {
    static auto* subs = new std::vector<Subscription>();
    return *subs;
}

constexpr int not_asked = -2;
int g_dict_watcher = not_asked;  // then an id, or -1: none was free
int g_type_watcher = not_asked;

void report(PyObject* changed) noexcept {
    for (const Subscription& s : subscriptions()) {
        if (s.object != changed) continue;
        *s.seen = Seen::stale;
        if (s.summary) *s.summary = false;
    }
}

int on_dict_change(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept {
    report(dict);
    if (event == PyDict_EVENT_DEALLOCATED) {
        // A new dictionary may take its address: it is not this one.
        auto& subs = subscriptions();
        subs.erase(std::remove_if(subs.begin(), subs.end(),
                                  [dict](const Subscription& s) { return s.object == dict; }),
                   subs.end());
    }
    return 0;
}

int on_type_change(PyTypeObject* type) noexcept {
    report(reinterpret_cast<PyObject*>(type));
    return 0;
}

// The library's watchers, registered at the first use; -1 when none was free.
int dict_watcher() {
    if (g_dict_watcher == not_asked) {
        g_dict_watcher = PyDict_AddWatcher(on_dict_change);
        if (g_dict_watcher < 0) PyErr_Clear();
    }
    return g_dict_watcher;
}

int type_watcher() {
    if (g_type_watcher == not_asked) {
        g_type_watcher = PyType_AddWatcher(on_type_change);
        if (g_type_watcher < 0) PyErr_Clear();
    }
    return g_type_watcher;
}

}  // namespace

bool watch_dict(PyObject* dict, Seen* seen, bool* summary) {
    int id = dict_watcher();
    if (id < 0) return false;
    subscriptions().push_back(Subscription{dict, seen, summary});
    if (PyDict_Watch(id, dict) < 0) throw_error();
    return true;
}

bool watch_type(PyTypeObject* type, Seen* seen, bool* summary) {
    int id = type_watcher();
    if (id < 0) return false;
    subscriptions().push_back(Subscription{reinterpret_cast<PyObject*>(type), seen, summary});
    if (PyType_Watch(id, reinterpret_cast<PyObject*>(type)) < 0) throw_error();
    return true;
}

bool rearm_type(PyTypeObject* type) {
    // Part of CPython's unstable API (public, documented; 3.12 to 3.15 alike).
    return PyUnstable_Type_AssignVersionTag(type) != 0;
}

}  // namespace frame
