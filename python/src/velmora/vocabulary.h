// The vocabulary of the package's log records: every `item` and `event` a
// record carries (`extra=`), in one table.  The command line reads records
// by these names through its mirror, velmora/_cli/vocabulary.py, which
// tests/test_vocabulary.py keeps equal to this table.  A record is made with
// events::of(item::browser, event::waiting): a name outside the table does
// not compile.
#pragma once

#include "frame.h"

// The things a record is about.
#define VELMORA_ITEMS(X) \
    X(browser)           \
    X(bundle)            \
    X(fonts)             \
    X(geolite2)          \
    X(manifest)          \
    X(mitm)

// What happened (the items that say it, and the fields that come with it).
#define VELMORA_EVENTS(X)                                                                     \
    X(bundled)               /* a file went into a bundle (path, size); its record too */     \
    X(busy)                  /* browser: an install runs elsewhere; its files stay */         \
    X(cache_not_written)     /* manifest: the fetched manifest could not be cached */         \
    X(checking)              /* browser: the update check begins */                           \
    X(connecting)            /* browser: the download connects */                             \
    X(continuing)            /* a cut transfer goes on (kept, continuation) */                \
    X(counted)               /* fonts: font files of one OS type (os, files) */               \
    X(current)               /* browser: the installed build is the one wanted */             \
    X(downloaded)            /* a transfer ended (size) */                                    \
    X(downloading)           /* a download begins (archive; host) */                          \
    X(dropped)               /* bundle: a file it no longer holds was removed (path) */       \
    X(extracting)            /* browser: the archive is unpacked */                           \
    X(failed)                /* a failure, classified (kind, host, http_status, ...) */       \
    X(from_bundle)           /* it comes from a bundle (bundle, version, build, made_at) */   \
    X(installed)             /* what was downloaded is in place (version, build; files) */    \
    X(installed_by_another)  /* another caller put it in place meanwhile */                   \
    X(leftover_removed)      /* browser: a file an interrupted run left is gone */            \
    X(no_target)             /* browser: no target version could be found */                  \
    X(partial_removed)       /* a partial download that cannot be continued is gone */        \
    X(progress)              /* a progress line (size, total) */                              \
    X(record_repaired)       /* browser: the install record was mended */                     \
    X(record_unreadable)     /* browser: the install record could not be read */              \
    X(recorded)              /* browser: the install record was written */                    \
    X(repair_failed)         /* browser: leftovers of an interrupted run could not go */      \
    X(restarting)            /* the transfer starts afresh: it cannot be continued */         \
    X(resuming)              /* a partial download is continued (kept; total) */              \
    X(retrying)              /* a transient failure, tried again (host, http_status, left) */ \
    X(size)                  /* the size of what is downloaded (size) */                      \
    X(size_mismatch)         /* browser: the size differs from the announced one */           \
    X(size_unknown)          /* browser: the server announced no size */                      \
    X(skipped)               /* fonts: an archive member outside the pack */                  \
    X(stale)                 /* geolite2: older than its freshness (age_days) */              \
    X(target)                /* browser: the target version (version) */                      \
    X(unchanged)             /* bundle: a file is current, not downloaded again (path) */     \
    X(unlocked)              /* going on without the file lock (kind, errno, ...) */          \
    X(unpacked_size)         /* browser: what the archive unpacks to, read ahead (size) */    \
    X(unpacked_size_unknown) /* browser: the archive's directory could not be read ahead */   \
    X(update_due)            /* browser: a newer build is wanted (archive, version, ...) */   \
    X(update_failed)         /* browser: the update failed */                                 \
    X(updated)               /* browser: the update succeeded */                              \
    X(url)                   /* browser: where the archive comes from (host) */               \
    X(using_cache)           /* manifest: the cached manifest serves (fetched_at) */          \
    X(using_existing)        /* the copy on disk serves after a failure */                    \
    X(verified)              /* browser: the archive passed its checks */                     \
    X(verifying)             /* browser: the archive's checks begin */                        \
    X(waiting)               /* another caller holds the lock (install_lock; holder_pid) */  \
    X(warning)               /* the command line's own warning lines (JSON log format) */

namespace events {

struct Item {
    const char* name;
};
struct Event {
    const char* name;
};

namespace item {
#define VELMORA_ITEM(name) inline constexpr Item name{#name};
VELMORA_ITEMS(VELMORA_ITEM)
#undef VELMORA_ITEM
}  // namespace item

namespace event {
#define VELMORA_EVENT(name) inline constexpr Event name{#name};
VELMORA_EVENTS(VELMORA_EVENT)
#undef VELMORA_EVENT
}  // namespace event

// {"item": item, "event": event}
inline frame::Fields of(Item item, Event event) {
    return frame::Fields{{"item", frame::Obj::ref(frame::intern(item.name))},
                         {"event", frame::Obj::ref(frame::intern(event.name))}};
}

}  // namespace events
