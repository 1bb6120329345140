// Whether a file opens as a MaxMind DB: what the GeoLite2 download checks
// before its file replaces anything, and what `velmora doctor` checks of
// the database in place.
//
// A MaxMind DB is a binary search tree (node_count nodes, each two records
// of record_size bits), 16 zero bytes, the data section, then the metadata
// marker and the metadata map, in the file's last 128 KiB.  The check reads
// the metadata, checks that the tree and the data section fit in the file,
// and looks a few addresses up: each walk must end at "not found" or at a
// data record that decodes within the data section.  The lookups go through
// the maxminddb reader when it is installed (it is what reads the database
// later), otherwise through the walk and decoder below.  The metadata marker
// alone says little: a file cut to its first and last few hundred bytes
// keeps it.
//
// The file is mapped read-only (mmap), so a database of any size costs a
// few pages.
#include "freshen.h"

#include <cstdint>
#include <cstring>
#include <string>

using namespace frame;

namespace freshen {

namespace {

const unsigned char MARKER[] = "\xab\xcd\xefMaxMind.com";
constexpr std::size_t MARKER_LEN = sizeof MARKER - 1;
constexpr std::size_t METADATA_WINDOW = 128 * 1024;
constexpr std::size_t SEPARATOR = 16;  // zero bytes between the tree and the data section
constexpr int MAX_DEPTH = 64;          // nesting of maps and arrays in one record

// Addresses looked up: public resolvers and well-known hosts, and for an
// IPv6 database one IPv6 address.
const char* const PROBES_V4[] = {"1.1.1.1", "8.8.8.8", "81.2.69.160", "2.125.160.216", "89.160.20.112"};
const char* const PROBE_V6 = "2001:4860:4860::8888";

// A byte range of the mapped file, with checked reads.
struct Bytes {
    const unsigned char* p = nullptr;
    std::size_t n = 0;
};

// Thrown (and caught in this file only) when the data cannot be decoded.
struct Damaged {
    std::string why;
};

// The data-section decoder: values at offsets relative to `base`, none
// reaching past `end` (both offsets into the file).  Validates the value's
// whole structure; `take` gives the unsigned integers and strings the
// metadata needs.
class Decoder {
public:
    Decoder(Bytes file, std::size_t base, std::size_t end) : f_(file), base_(base), end_(end) {}

    enum Type { POINTER = 1, UTF8 = 2, DOUBLE = 3, BYTES = 4, UINT16 = 5, UINT32 = 6, MAP = 7, INT32 = 8,
                UINT64 = 9, UINT128 = 10, ARRAY = 11, CONTAINER = 12, END = 13, BOOL = 14, FLOAT = 15 };

    struct Field {
        int type;
        std::size_t size;     // payload bytes, or entries of a map or array
        std::size_t payload;  // file offset of the payload (or of the first entry)
    };

    // The field at file offset `at` (pointers followed once); `next` is set
    // to the offset after it in its own place.
    Field field(std::size_t at, std::size_t& next, bool follow = true) {
        if (--budget_ < 0) throw Damaged{"more values than a record holds"};
        unsigned ctrl = byte(at++);
        int type = static_cast<int>(ctrl >> 5);
        if (type == POINTER) {
            std::size_t ss = (ctrl >> 3) & 3, value = ctrl & 7;
            std::size_t target;
            if (ss == 0) {
                target = (value << 8) | byte(at);
            } else if (ss == 1) {
                target = ((value << 16) | (byte(at) << 8) | byte(at + 1)) + 2048;
            } else if (ss == 2) {
                target = ((value << 24) | (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2)) + 526336;
            } else {
                target = (static_cast<std::size_t>(byte(at)) << 24) | (byte(at + 1) << 16) |
                         (byte(at + 2) << 8) | byte(at + 3);
            }
            next = at + ss + 1;
            if (!follow) throw Damaged{"a pointer to a pointer"};
            std::size_t ignored;
            if (target >= end_ - base_) throw Damaged{"a pointer past the end of its section"};
            return field(base_ + target, ignored, false);
        }
        if (type == 0) {
            type = 7 + static_cast<int>(byte(at++));
            if (type < 8 || type > 15) throw Damaged{"an unknown field type"};
        }
        std::size_t size = ctrl & 0x1f;
        if (size == 29) {
            size = 29 + byte(at++);
        } else if (size == 30) {
            size = 285 + ((byte(at) << 8) | byte(at + 1));
            at += 2;
        } else if (size == 31) {
            size = 65821 + ((byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2));
            at += 3;
        }
        Field fld{type, size, at};
        switch (type) {
            case MAP: case ARRAY: next = at; break;  // the entries follow
            case BOOL: if (size > 1) throw Damaged{"a boolean of another size"}; next = at; break;
            case DOUBLE: if (size != 8) throw Damaged{"a double of another size"}; next = at + size; break;
            case FLOAT: if (size != 4) throw Damaged{"a float of another size"}; next = at + size; break;
            case UINT16: if (size > 2) throw Damaged{"a uint16 of more bytes"}; next = at + size; break;
            case UINT32: case INT32: if (size > 4) throw Damaged{"a 32-bit integer of more bytes"}; next = at + size; break;
            case UINT64: if (size > 8) throw Damaged{"a uint64 of more bytes"}; next = at + size; break;
            case UINT128: if (size > 16) throw Damaged{"a uint128 of more bytes"}; next = at + size; break;
            case UTF8: case BYTES: next = at + size; break;
            default: throw Damaged{"a field type that data may not hold"};
        }
        if (next > end_) throw Damaged{"a field past the end of its section"};
        return fld;
    }

    // Checks the whole value at `at`; returns the offset after it.
    std::size_t skip(std::size_t at, int depth = 0) {
        if (depth > MAX_DEPTH) throw Damaged{"values nested too deep"};
        std::size_t next;
        Field fld = field(at, next);
        if (fld.type == MAP || fld.type == ARRAY) {
            std::size_t inner = fld.payload;
            for (std::size_t i = 0; i < fld.size; ++i) {
                if (fld.type == MAP) {
                    std::size_t after;
                    if (field(inner, after).type != UTF8) throw Damaged{"a map key that is no string"};
                    inner = after;
                }
                inner = skip(inner, depth + 1);
            }
            // A pointed-to map or array was checked where it lies; the
            // pointer itself ends where `field` said.
            if (byte_is_pointer(at)) return next;
            return inner;
        }
        return next;
    }

    // An unsigned integer field.
    unsigned long long uint(const Field& fld) {
        if (fld.type != UINT16 && fld.type != UINT32 && fld.type != UINT64)
            throw Damaged{"a number of another type"};
        unsigned long long v = 0;
        for (std::size_t i = 0; i < fld.size; ++i) v = (v << 8) | byte(fld.payload + i);
        return v;
    }

    std::string str(const Field& fld) {
        if (fld.type != UTF8) throw Damaged{"a key that is no string"};
        return std::string(reinterpret_cast<const char*>(f_.p + fld.payload), fld.size);
    }

private:
    unsigned byte(std::size_t at) const {
        if (at >= end_) throw Damaged{"a field past the end of its section"};
        return f_.p[at];
    }
    bool byte_is_pointer(std::size_t at) const { return (f_.p[at] >> 5) == POINTER; }

    Bytes f_;
    std::size_t base_, end_;
    long budget_ = 1 << 20;  // fields one decoder reads (pointers can make a small record huge)
};

struct Metadata {
    unsigned long long node_count = 0, record_size = 0, ip_version = 0, major = 0;
};

// The metadata map after the marker at `marker`.
Metadata read_metadata(Bytes f, std::size_t marker) {
    std::size_t start = marker + MARKER_LEN;
    Decoder dec(f, start, f.n);
    std::size_t next;
    Decoder::Field map = dec.field(start, next);
    if (map.type != Decoder::MAP) throw Damaged{"its metadata is no map"};
    dec.skip(start);
    Metadata m;
    std::size_t at = map.payload;
    for (std::size_t i = 0; i < map.size; ++i) {
        std::string key = dec.str(dec.field(at, at));
        std::size_t value_at = at;
        Decoder::Field value = dec.field(value_at, at);
        at = dec.skip(value_at);
        if (key == "node_count") m.node_count = dec.uint(value);
        else if (key == "record_size") m.record_size = dec.uint(value);
        else if (key == "ip_version") m.ip_version = dec.uint(value);
        else if (key == "binary_format_major_version") m.major = dec.uint(value);
    }
    return m;
}

// The offset of the last metadata marker in the file's last 128 KiB.
bool find_marker(Bytes f, std::size_t& at) {
    if (f.n < MARKER_LEN) return false;
    std::size_t lowest = f.n > METADATA_WINDOW ? f.n - METADATA_WINDOW : 0;
    for (std::size_t i = f.n - MARKER_LEN + 1; i-- > lowest;) {
        if (std::memcmp(f.p + i, MARKER, MARKER_LEN) == 0) {
            at = i;
            return true;
        }
    }
    return false;
}

struct Tree {
    Bytes f;
    Metadata m;
    std::size_t data_start, data_end;

    unsigned long long record(unsigned long long node, int bit) const {
        const unsigned char* p = f.p + node * m.record_size / 4;  // 2 * record_size / 8 bytes a node
        switch (m.record_size) {
            case 24: p += bit * 3; return (p[0] << 16) | (p[1] << 8) | p[2];
            case 28:
                if (bit == 0) return (static_cast<unsigned long long>(p[3] & 0xf0) << 20) | (p[0] << 16) | (p[1] << 8) | p[2];
                return (static_cast<unsigned long long>(p[3] & 0x0f) << 24) | (p[4] << 16) | (p[5] << 8) | p[6];
            default:
                p += bit * 4;
                return (static_cast<unsigned long long>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        }
    }

    // Walks the tree for `address` (`bits` long) and checks the record it ends at.
    void look_up(const unsigned char* address, int bits) const {
        unsigned long long node = 0;
        if (m.ip_version == 6 && bits == 32) {
            for (int i = 0; i < 96 && node < m.node_count; ++i) node = record(node, 0);
        }
        for (int i = 0; i < bits && node < m.node_count; ++i)
            node = record(node, (address[i / 8] >> (7 - i % 8)) & 1);
        if (node < m.node_count) throw Damaged{"walks off the end of the search tree"};
        if (node == m.node_count) return;  // not in the database
        unsigned long long offset = node - m.node_count - SEPARATOR;
        if (node - m.node_count < SEPARATOR || offset >= data_end - data_start)
            throw Damaged{"leads outside the data section"};
        Decoder(f, data_start, data_end).skip(data_start + offset);
    }
};

struct Checked {
    bool marker = false;  // the metadata marker was found
    Obj problem;          // None, or what is wrong
};

// The structure of the mapped file: metadata, tree and data section.
Checked check_layout(Bytes f, Tree& tree) {
    Checked c;
    std::size_t marker;
    if (!find_marker(f, marker)) {
        c.problem = Obj("no MaxMind DB metadata marker in its last 128 KiB");
        return c;
    }
    c.marker = true;
    try {
        tree.m = read_metadata(f, marker);
    } catch (const Damaged& d) {
        c.problem = text("its metadata cannot be read (", Obj(d.why.c_str()), ")");
        return c;
    }
    const Metadata& m = tree.m;
    if (m.major != 2) {
        c.problem = text("its format version is ", Obj(m.major), ", not 2");
    } else if (m.record_size != 24 && m.record_size != 28 && m.record_size != 32) {
        c.problem = text("its record size is ", Obj(m.record_size), " bits, not 24, 28 or 32");
    } else if (m.ip_version != 4 && m.ip_version != 6) {
        c.problem = text("its IP version is ", Obj(m.ip_version), ", not 4 or 6");
    } else if (m.node_count == 0 || m.node_count > (1ull << 32) ||
               m.node_count * m.record_size / 4 + SEPARATOR > marker) {
        c.problem = text("its search tree (", Obj(m.node_count), " nodes of ", Obj(m.record_size),
                         "-bit records) and data section do not fit in the file (", Obj(f.n), " bytes)");
    } else {
        tree.f = f;
        tree.data_start = m.node_count * m.record_size / 4 + SEPARATOR;
        tree.data_end = marker;
        c.problem = none();
    }
    return c;
}

// Our own lookups of the probe addresses.
Obj own_lookups(const Tree& tree) {
    Obj ipaddress = import_module("ipaddress");
    auto probe = [&](const char* address) -> Obj {
        Obj packed = ipaddress.attr("ip_address")(address).attr("packed");
        try {
            tree.look_up(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(packed.get())),
                         static_cast<int>(PyBytes_GET_SIZE(packed.get()) * 8));
        } catch (const Damaged& d) {
            return text("the lookup of ", address, " ", Obj(d.why.c_str()));
        }
        return none();
    };
    for (const char* address : PROBES_V4) {
        Obj problem = probe(address);
        if (!problem.is_none()) return problem;
    }
    return tree.m.ip_version == 6 ? probe(PROBE_V6) : none();
}

// The lookups through the maxminddb reader; an invalid Obj when it is not installed.
Obj reader_lookups(const Obj& path, const Tree& tree) {
    Obj maxminddb;
    try {
        maxminddb = import_module("maxminddb");
    } catch (const Error&) {
        except(PyExc_ImportError);
        return Obj();
    }
    try {
        Obj reader = maxminddb.attr("open_database")(str(path));
        return try_finally(
            [&] {
                for (const char* address : PROBES_V4) reader.call_method("get", address);
                if (tree.m.ip_version == 6) reader.call_method("get", PROBE_V6);
                return none();
            },
            [&] { reader.call_method("close"); });
    } catch (const Error&) {
        Obj e = except(PyExc_Exception);
        Obj said = str(e);
        return truthy(said) ? said : type_name(e);
    }
}

// RAII for a buffer exported by an object (the mmap).
struct Buffer {
    Py_buffer view{};
    explicit Buffer(const Obj& o) {
        if (PyObject_GetBuffer(o.get(), &view, PyBUF_SIMPLE) != 0) throw_error();
    }
    ~Buffer() { PyBuffer_Release(&view); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
};

Checked check(const Obj& path) {
    Obj mmap = import_module("mmap");
    return with(global("open")(path, "rb"), [&](Obj f) -> Checked {
        long long size = to_ll(global("os").attr("fstat")(f.call_method("fileno")).attr("st_size"));
        if (size == 0) return Checked{false, Obj("it is empty")};
        Tree tree;
        Checked c;
        with(mmap.attr("mmap")(f.call_method("fileno"), 0, kw("access", mmap.attr("ACCESS_READ"))), [&](Obj mapped) {
            Buffer buffer(mapped);
            Bytes bytes{static_cast<const unsigned char*>(buffer.view.buf), static_cast<std::size_t>(buffer.view.len)};
            c = check_layout(bytes, tree);
            if (c.problem.is_none()) {
                // Our own walk runs on the mapping; the reader maps the file itself.
                Obj by_reader = reader_lookups(path, tree);
                c.problem = by_reader.valid() ? by_reader : own_lookups(tree);
            }
            return none();
        });
        return c;
    });
}

Obj mmdb_problem_body(Obj path) { return check(path).problem; }

}  // namespace

MmdbCheck check_mmdb(const Obj& path) {
    Checked c = check(path);
    return MmdbCheck{c.marker, c.problem};
}

const Def mmdb_problem_entry = def<mmdb_problem_body>("_mmdb_problem", "(path: Path) -> Optional[str]",
    "What keeps the file at path from opening as a MaxMind DB, or None.\n\n"
    "The metadata is read, the search tree and the data section must fit in\n"
    "the file, and a few addresses are looked up (with the maxminddb reader\n"
    "when it is installed): each walk must end at a valid record or at none.");

}  // namespace freshen
