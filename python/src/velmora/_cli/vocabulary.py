"""The vocabulary of the library's log records: the `item` and `event` every
record that matters carries (`extra=`), mirrored from the one table of
velmora/vocabulary.h, which the C++ makes its records with
(tests/test_vocabulary.py keeps the two the same).  The command line reads
records by these names, never by literals of its own."""

from __future__ import annotations

from typing import Final


class Item:
    """What a record is about."""

    BROWSER: Final = "browser"
    BUNDLE: Final = "bundle"
    FONTS: Final = "fonts"
    GEOLITE2: Final = "geolite2"
    MANIFEST: Final = "manifest"
    MITM: Final = "mitm"


class Event:
    """What happened (see velmora/vocabulary.h for what each means)."""

    BUNDLED: Final = "bundled"
    BUSY: Final = "busy"
    CACHE_NOT_WRITTEN: Final = "cache_not_written"
    CHECKING: Final = "checking"
    CONNECTING: Final = "connecting"
    CONTINUING: Final = "continuing"
    COUNTED: Final = "counted"
    CURRENT: Final = "current"
    DOWNLOADED: Final = "downloaded"
    DOWNLOADING: Final = "downloading"
    DROPPED: Final = "dropped"
    EXTRACTING: Final = "extracting"
    FAILED: Final = "failed"
    FROM_BUNDLE: Final = "from_bundle"
    INSTALLED: Final = "installed"
    INSTALLED_BY_ANOTHER: Final = "installed_by_another"
    LEFTOVER_REMOVED: Final = "leftover_removed"
    NO_TARGET: Final = "no_target"
    PARTIAL_REMOVED: Final = "partial_removed"
    PROGRESS: Final = "progress"
    RECORD_REPAIRED: Final = "record_repaired"
    RECORD_UNREADABLE: Final = "record_unreadable"
    RECORDED: Final = "recorded"
    REPAIR_FAILED: Final = "repair_failed"
    RESTARTING: Final = "restarting"
    RESUMING: Final = "resuming"
    RETRYING: Final = "retrying"
    SIZE: Final = "size"
    SIZE_MISMATCH: Final = "size_mismatch"
    SIZE_UNKNOWN: Final = "size_unknown"
    SKIPPED: Final = "skipped"
    STALE: Final = "stale"
    TARGET: Final = "target"
    UNCHANGED: Final = "unchanged"
    UNLOCKED: Final = "unlocked"
    UNPACKED_SIZE: Final = "unpacked_size"
    UNPACKED_SIZE_UNKNOWN: Final = "unpacked_size_unknown"
    UPDATE_DUE: Final = "update_due"
    UPDATE_FAILED: Final = "update_failed"
    UPDATED: Final = "updated"
    URL: Final = "url"
    USING_CACHE: Final = "using_cache"
    USING_EXISTING: Final = "using_existing"
    VERIFIED: Final = "verified"
    VERIFYING: Final = "verifying"
    WAITING: Final = "waiting"
    WARNING: Final = "warning"
