// Native extraction of ordinary zip archives, on both cores.
//
// zipfile.ZipFile(archive).extractall(target) written out for the archives
// the browser builds come in: every member a plain relative name (no "." or
// ".." part, no absolute name, ASCII), stored or deflated (deflated only when
// the system's zlib can be loaded), not encrypted, no zip64 records, no
// duplicate members, each member's data between its local header and the
// next one, a central directory whose entries fill exactly its declared size
// and count, and an empty or missing target directory.  The archive is read
// with pread (no mapping: the process's resident set stays small whatever the
// archive's size); the directories are made first, then two threads write the
// files, each checked against its CRC-32 and size.  Files whose name has no
// suffix or ends in ".so" are written with mode 0755 (what the installer's
// chmod pass gives them), others as open() creates them.
//
// Anything else -- a patched zipfile, os or shutil, an audit hook, an
// archive out of the ordinary (whatever zipfile would refuse or read
// otherwise, in any of its releases), or any failure while writing (bad CRC,
// a full disk) -- leaves the target as it was and reports "not handled", and
// the caller runs zipfile as before, which raises its own errors.
#include "freshen.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

using namespace frame;

namespace freshen {

namespace {

// What zipfile.ZipFile(...).extractall(...) calls.
Guard g_zipfile_guard;

// The system's zlib, loaded at run time rather than linked: the interpreter's
// zlib module has normally loaded it already, and a module built without
// zlib's headers or a linkable zlib (the wheels' cross toolchain) inflates
// all the same.  The stream and the entry points as zlib's stable interface
// declares them (zlib 1.x; inflateInit2_ checks the version's major number
// and the stream's size).
struct ZStream {
    const unsigned char* next_in;
    unsigned avail_in;
    unsigned long total_in;
    unsigned char* next_out;
    unsigned avail_out;
    unsigned long total_out;
    const char* msg;
    void* state;
    void* (*zalloc)(void*, unsigned, unsigned);
    void (*zfree)(void*, void*);
    void* opaque;
    int data_type;
    unsigned long adler;
    unsigned long reserved;
};
constexpr int Z_OK = 0, Z_STREAM_END = 1, Z_NO_FLUSH = 0, MAX_WBITS = 15;

struct Zlib {
    int (*inflateInit2_)(ZStream*, int, const char*, int) = nullptr;
    int (*inflate)(ZStream*, int) = nullptr;
    int (*inflateEnd)(ZStream*) = nullptr;
};

// zlib's functions, or none of them (then only stored members are taken).  Looked up once, at the first extraction.
const Zlib& zlib() {
    static const Zlib z = [] {
        Zlib found;
        void* lib = ::dlopen("libz.so.1", RTLD_NOW | RTLD_NOLOAD);
        if (lib == nullptr) lib = ::dlopen("libz.so.1", RTLD_NOW);
        if (lib == nullptr) return found;
        auto sym = [lib](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            return fn != nullptr;
        };
        if (!(sym(found.inflateInit2_, "inflateInit2_") && sym(found.inflate, "inflate") &&
              sym(found.inflateEnd, "inflateEnd")))
            found = Zlib{};  // the handle stays open: nothing else to release
        return found;
    }();
    return z;
}

struct Member {
    std::string name;  // relative path, without a trailing "/" for directories
    bool dir = false;
    bool exec = false;  // written with mode 0755
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t csize = 0, size = 0;
    uint64_t data = 0;  // offset of the member's data in the archive
};

uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A name extractall() writes at exactly that place below the target.
bool plain_name(const std::string& name, bool dir) {
    std::string body = dir ? name.substr(0, name.size() - 1) : name;
    if (body.empty() || body[0] == '/') return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = body.find('/', start);
        std::string part = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// Reads n bytes at off; false on an error or a short file.
bool read_at(int fd, unsigned char* p, std::size_t n, uint64_t off) {
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

// The central directory of an ordinary archive, or false.  Every test below
// keeps to archives that zipfile (3.12 to 3.15) reads as written here: where
// it would refuse an archive, read it otherwise, or where its releases differ,
// the answer is false and zipfile decides.
bool read_members(int fd, uint64_t size, std::vector<Member>& out) {
    if (size < 22) return false;
    // The end of central directory record: zipfile takes the last signature
    // in the file's final 64 KiB (an archive comment holding one included),
    // and it must be complete, with its comment reaching the file's end.
    uint64_t tail_start = size > 22 + 65535 ? size - 22 - 65535 : 0;
    std::vector<unsigned char> tail(static_cast<std::size_t>(size - tail_start));
    if (!read_at(fd, tail.data(), tail.size(), tail_start)) return false;
    std::size_t found = tail.size() - 4;
    while (u32(&tail[found]) != 0x06054b50) {
        if (found-- == 0) return false;
    }
    if (found + 22 > tail.size()) return false;
    uint64_t eocd = tail_start + found;
    const unsigned char* e = &tail[found];
    if (eocd + 22 + u16(e + 20) != size) return false;
    unsigned char locator[4];
    if (eocd >= 20 && read_at(fd, locator, 4, eocd - 20) && u32(locator) == 0x07064b50)
        return false;  // zip64
    if (u16(e + 4) != 0 || u16(e + 6) != 0 || u16(e + 8) != u16(e + 10)) return false;
    uint64_t count = u16(e + 10), cd_size = u32(e + 12), cd_offset = u32(e + 16);
    if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) return false;
    if (cd_offset + cd_size != eocd) return false;  // data in front of the archive
    std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
    if (!read_at(fd, cd.data(), cd.size(), cd_offset)) return false;
    std::set<std::string> names, file_names;
    std::vector<std::pair<uint64_t, std::size_t>> locals;  // local header offset, member
    std::vector<unsigned char> l(30 + 65535);               // a local header and its name
    // zipfile reads entries for the directory's whole size, whatever the end
    // record counts: the count and the size must both be exact.
    uint64_t pos = cd_offset;
    for (uint64_t n = 0; n < count; ++n) {
        if (pos + 46 > eocd) return false;
        const unsigned char* c = cd.data() + (pos - cd_offset);
        if (u32(c) != 0x02014b50) return false;
        if (c[6] > 63) return false;  // zipfile: NotImplementedError
        uint16_t flags = u16(c + 8);
        if (flags & ~(0x0002 | 0x0004 | 0x0008 | 0x0800)) return false;  // encrypted, patched, ...
        Member m;
        m.method = u16(c + 10);
        if (m.method != 0 && !(m.method == 8 && zlib().inflate)) return false;
        m.crc = u32(c + 16);
        m.csize = u32(c + 20);
        m.size = u32(c + 24);
        uint16_t name_len = u16(c + 28), extra_len = u16(c + 30), comment_len = u16(c + 32);
        uint64_t local = u32(c + 42);
        if (m.csize == 0xFFFFFFFF || m.size == 0xFFFFFFFF || local == 0xFFFFFFFF || u16(c + 34) != 0)
            return false;
        if (pos + 46 + name_len + extra_len + comment_len > eocd) return false;
        std::string name(reinterpret_cast<const char*>(c + 46), name_len);
        for (unsigned char ch : name)
            if (ch == 0 || ch >= 0x80) return false;
        // Extra fields as zipfile reads them: whole records only, no zip64.
        const unsigned char* x = c + 46 + name_len;
        for (std::size_t i = 0; extra_len - i >= 4;) {
            uint16_t id = u16(x + i), len = u16(x + i + 2);
            // zip64 sizes and a Unicode name that would replace this one
            if (i + 4 + len > extra_len || id == 0x0001 || id == 0x7075) return false;
            i += 4 + len;
        }
        m.dir = !name.empty() && name.back() == '/';
        if (!plain_name(name, m.dir)) return false;
        if (m.dir) name.pop_back();
        if (m.method == 0 && m.csize != m.size) return false;
        if (!names.insert(name).second) return false;  // duplicates
        if (!m.dir) file_names.insert(name);
        // The local header: same name, data inside the archive.
        if (local + 30 + name_len > cd_offset) return false;
        if (!read_at(fd, l.data(), 30u + name_len, local)) return false;
        if (u32(&l[0]) != 0x04034b50 || u16(&l[26]) != name_len) return false;
        if (std::memcmp(&l[30], c + 46, name_len) != 0) return false;
        m.data = local + 30 + name_len + u16(&l[28]);
        m.exec = !m.dir && executable_name(name);
        m.name = std::move(name);
        locals.emplace_back(local, out.size());
        out.push_back(std::move(m));
        pos += 46 + name_len + extra_len + comment_len;
    }
    if (pos != eocd) return false;
    // A member's data ends before the next local header (or the central
    // directory) begins: zipfile 3.13 and later refuse overlapping entries.
    std::sort(locals.begin(), locals.end());
    for (std::size_t i = 0; i < locals.size(); ++i) {
        uint64_t limit = i + 1 < locals.size() ? locals[i + 1].first : cd_offset;
        const Member& m = out[locals[i].second];
        if (m.data + m.csize > limit) return false;
    }
    // No file may stand where another member needs a directory.
    for (const Member& m : out) {
        for (std::size_t s = m.name.find('/'); s != std::string::npos; s = m.name.find('/', s + 1))
            if (file_names.count(m.name.substr(0, s))) return false;
    }
    return true;
}

// CRC-32 as zip computes it: table-driven (eight bytes a step), and on x86-64
// processors with carry-less multiplication sixty-four bytes a step by
// folding (the constants are powers of x modulo the reflected polynomial).
uint32_t crc_table(uint32_t crc, const unsigned char* p, std::size_t n) {
    static const auto* table = [] {
        auto* t = new uint32_t[8][256];
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int j = 1; j < 8; ++j) t[j][i] = (t[j - 1][i] >> 8) ^ t[0][t[j - 1][i] & 0xFF];
        return t;
    }();
    crc = ~crc;
    for (; n >= 8; n -= 8, p += 8) {
        uint32_t lo = crc ^ (p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
        uint32_t hi = p[4] | (p[5] << 8) | (p[6] << 16) | (static_cast<uint32_t>(p[7]) << 24);
        crc = table[7][lo & 0xFF] ^ table[6][(lo >> 8) & 0xFF] ^ table[5][(lo >> 16) & 0xFF] ^
              table[4][lo >> 24] ^ table[3][hi & 0xFF] ^ table[2][(hi >> 8) & 0xFF] ^
              table[1][(hi >> 16) & 0xFF] ^ table[0][hi >> 24];
    }
    while (n--) crc = (crc >> 8) ^ table[0][(crc ^ *p++) & 0xFF];
    return ~crc;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELMORA_FOLD __attribute__((target("pclmul,sse4.1")))
__m128i load(const unsigned char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); }

// x folded forward over 128 bits by the constants k, plus the next block.
VELMORA_FOLD __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)),
                         next);
}

// n a multiple of 16, at least 64; crc not inverted in or out.
VELMORA_FOLD uint32_t crc_fold(uint32_t crc, const unsigned char* p, std::size_t n) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
    }
    x1 = fold(fold(fold(x1, k3k4, x2), k3k4, x3), k3k4, x4);
    for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, k3k4, load(p));
    // 128 bits to 64, then Barrett reduction to 32.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5k0, 0x00), x2);
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, low32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x2), 1));
}

// Asked of the processor at the first archive, not when the library loads:
// under a hypervisor each CPUID instruction costs microseconds, and the
// compiler's own feature probe would run a dozen of them at every import.
bool can_fold() {
    static const bool can = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL) && (c & bit_SSE4_1);
    }();
    return can;
}
#endif

uint32_t crc_update(uint32_t crc, const unsigned char* p, std::size_t n) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (n >= 64 && can_fold()) {
        std::size_t bulk = n & ~static_cast<std::size_t>(15);
        crc = ~crc_fold(~crc, p, bulk);
        p += bulk;
        n -= bulk;
    }
#endif
    return crc_table(crc, p, n);
}

// Writes one file member; false on any failure (the caller cleans up).
// `in` and `out` are the thread's buffers.
bool write_member(int archive, const std::string& target, const Member& m,
                  std::vector<unsigned char>& in, std::vector<unsigned char>& out) {
    std::string path = target + "/" + m.name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, m.exec ? 0755 : 0666);
    if (fd < 0) return false;
    auto write_all = [&](const unsigned char* p, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    };
    bool ok = true;
    uint32_t crc = 0;
    if (m.method == 0) {
        for (uint64_t done = 0; ok && done < m.size;) {
            std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(out.size(), m.size - done));
            ok = read_at(archive, out.data(), n, m.data + done) && write_all(out.data(), n);
            crc = crc_update(crc, out.data(), n);
            done += n;
        }
        ok = ok && crc == m.crc;
    } else {
        const Zlib& zl = zlib();
        ZStream z{};
        ok = zl.inflateInit2_(&z, -MAX_WBITS, "1.2.11", static_cast<int>(sizeof z)) == Z_OK;
        uint64_t produced = 0, consumed = 0;
        if (ok) {
            int r = Z_OK;
            while (ok && r != Z_STREAM_END) {
                if (z.avail_in == 0 && consumed < m.csize) {
                    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(in.size(), m.csize - consumed));
                    if (!read_at(archive, in.data(), n, m.data + consumed)) {
                        ok = false;
                        break;
                    }
                    consumed += n;
                    z.next_in = in.data();
                    z.avail_in = static_cast<unsigned>(n);
                }
                z.next_out = out.data();
                z.avail_out = static_cast<unsigned>(out.size());
                r = zl.inflate(&z, Z_NO_FLUSH);
                if (r != Z_OK && r != Z_STREAM_END) {
                    ok = false;
                    break;
                }
                std::size_t got = out.size() - z.avail_out;
                if (got == 0 && r != Z_STREAM_END && z.avail_in == 0 && consumed == m.csize) {
                    ok = false;  // truncated data
                    break;
                }
                produced += got;
                crc = crc_update(crc, out.data(), got);
                ok = produced <= m.size && write_all(out.data(), got);
            }
            zl.inflateEnd(&z);
        }
        ok = ok && produced == m.size && crc == m.crc && z.avail_in == 0 && consumed == m.csize;
    }
    // The mode the chmod pass gives, whatever the umask.
    if (ok && m.exec) ok = ::fchmod(fd, 0755) == 0;
    if (::close(fd) != 0) ok = false;
    return ok;
}

// Removes what an unfinished extraction made below `target` (empty before).
void remove_made(const std::string& target, const std::vector<std::string>& dirs,
                 const std::vector<Member>& members) {
    for (const Member& m : members)
        if (!m.dir) ::unlink((target + "/" + m.name).c_str());
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir((target + "/" + *it).c_str());
}

// The whole extraction, without the interpreter's lock.
bool extract_nogil(const std::string& archive, const std::string& target) {
    // An empty directory, or none yet (extractall makes it with the first
    // member's directories).
    struct ::stat tst;
    bool make_target = ::stat(target.c_str(), &tst) != 0 && errno == ENOENT;
    bool occupied = true;
    if (!make_target && (sys::has_entry_nogil(target, occupied) != 0 || occupied)) return false;
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct ::stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 22) {
        ::close(fd);
        return false;
    }
    std::vector<Member> members;
    bool ok = read_members(fd, static_cast<uint64_t>(st.st_size), members) && !members.empty();
    bool made_target = false;
    if (ok && make_target) ok = made_target = ::mkdir(target.c_str(), 0777) == 0;
    // Directories first, parents before children (os.makedirs' modes).
    std::vector<std::string> dirs;
    if (ok) {
        std::set<std::string> wanted;
        for (const Member& m : members) {
            if (m.dir) wanted.insert(m.name);
            for (std::size_t s = m.name.find('/'); s != std::string::npos; s = m.name.find('/', s + 1))
                wanted.insert(m.name.substr(0, s));
        }
        dirs.assign(wanted.begin(), wanted.end());  // sorted: a parent precedes its children
        for (const std::string& d : dirs) {
            if (::mkdir((target + "/" + d).c_str(), 0777) != 0) {
                ok = false;
                break;
            }
        }
    }
    if (ok) {
        // Largest first, taken in turn by both threads.
        std::vector<const Member*> files;
        for (const Member& m : members)
            if (!m.dir) files.push_back(&m);
        std::sort(files.begin(), files.end(), [](const Member* a, const Member* b) { return a->size > b->size; });
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        auto worker = [&] {
            std::vector<unsigned char> in(1 << 17), out(1 << 17);
            for (std::size_t i; !failed && (i = next++) < files.size();)
                if (!write_member(fd, target, *files[i], in, out)) failed = true;
        };
        unsigned cores = std::max(1u, std::min(2u, std::thread::hardware_concurrency()));
        std::vector<std::thread> threads;
        try {
            for (unsigned t = 1; t < cores; ++t) threads.emplace_back(worker);
        } catch (const std::exception&) {
            // No second thread (std::system_error): this one does all the work.
        }
        worker();
        for (auto& t : threads) t.join();
        ok = !failed;
    }
    if (!ok) remove_made(target, dirs, members);
    if (!ok && made_target) ::rmdir(target.c_str());
    ::close(fd);
    return ok;
}

// The unpacked size of an ordinary archive, from its central directory; -1
// for any other archive, or one that cannot be read.
long long members_size_nogil(const std::string& archive) {
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct ::stat st;
    std::vector<Member> members;
    long long total = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        read_members(fd, static_cast<uint64_t>(st.st_size), members)) {
        total = 0;
        for (const Member& m : members) total += static_cast<long long>(m.size);
    }
    ::close(fd);
    return total;
}

// The file members of an ordinary archive as (name, size, CRC-32), from
// its central directory; false for any other archive.
bool file_members_nogil(const std::string& archive, std::vector<Member>& members) {
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct ::stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              read_members(fd, static_cast<uint64_t>(st.st_size), members);
    ::close(fd);
    return ok;
}

}  // namespace

Obj file_entries(const Obj& archive) {
    Obj entries = new_list();
    std::string a;
    if (g_zipfile_guard.holds() && (sys::fs_bytes(archive, a) || guarded_path_bytes(archive, a))) {
        std::vector<Member> members;
        if (without_gil([&] { return file_members_nogil(a, members); })) {
            for (const Member& m : members)
                if (!m.dir) append(entries, tuple({Obj(m.name), Obj(static_cast<unsigned long long>(m.size)),
                                                   Obj(static_cast<unsigned long long>(m.crc))}));
            return entries;
        }
    }
    with(global("zipfile").attr("ZipFile")(archive, "r"), [&](Obj zf) {
        for_each(zf.call_method("infolist"), [&](Obj info) {
            if (!truthy(info.call_method("is_dir")))
                append(entries, tuple({info.attr("filename"), info.attr("file_size"), info.attr("CRC")}));
            return true;
        });
    });
    return entries;
}

long long unpacked_size(const Obj& archive) {
    std::string a;
    if (g_zipfile_guard.holds() && (sys::fs_bytes(archive, a) || guarded_path_bytes(archive, a))) {
        long long total = without_gil([&] { return members_size_nogil(a); });
        if (total >= 0) return total;
    }
    long long total = 0;
    with(global("zipfile").attr("ZipFile")(archive, "r"), [&](Obj zf) {
        for_each(zf.call_method("infolist"), [&](Obj member) {
            total += to_ll(member.attr("file_size"));
            return true;
        });
    });
    return total;
}

// ---- an archive not yet downloaded: its central directory from its last bytes ----

namespace {

uint64_t u64(const unsigned char* p) { return static_cast<uint64_t>(u32(p)) | (static_cast<uint64_t>(u32(p + 4)) << 32); }

}  // namespace

bool central_directory_place(const std::string& tail, uint64_t size, uint64_t& offset, uint64_t& length) {
    if (tail.size() < 22 || tail.size() > size) return false;
    const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
    uint64_t tail_start = size - tail.size();
    std::size_t found = tail.size() - 22;
    while (u32(t + found) != 0x06054b50) {
        if (found-- == 0) return false;
    }
    const unsigned char* e = t + found;
    offset = u32(e + 16);
    length = u32(e + 12);
    if (offset == 0xFFFFFFFF || length == 0xFFFFFFFF || u16(e + 10) == 0xFFFF) {
        // zip64: the locator just before the end record names the zip64 end record.
        if (found < 20 || u32(e - 20) != 0x07064b50) return false;
        uint64_t record = u64(e - 20 + 8);
        if (record < tail_start || record - tail_start + 56 > tail.size()) return false;
        const unsigned char* z = t + (record - tail_start);
        if (u32(z) != 0x06064b50) return false;
        length = u64(z + 40);
        offset = u64(z + 48);
    }
    return offset <= size && length <= size - offset;
}

long long entries_unpacked_size(const std::string& cd) {
    const auto* c = reinterpret_cast<const unsigned char*>(cd.data());
    long long total = 0;
    std::size_t pos = 0;
    while (pos + 46 <= cd.size()) {
        const unsigned char* h = c + pos;
        if (u32(h) != 0x02014b50) return -1;
        uint64_t size = u32(h + 24);
        std::size_t name_len = u16(h + 28), extra_len = u16(h + 30), comment_len = u16(h + 32);
        if (pos + 46 + name_len + extra_len + comment_len > cd.size()) return -1;
        if (size == 0xFFFFFFFF) {
            // zip64 sizes: the extra field 0x0001, the unpacked size first.
            const unsigned char* x = h + 46 + name_len;
            bool read = false;
            for (std::size_t i = 0; i + 4 <= extra_len && !read;) {
                std::size_t len = u16(x + i + 2);
                if (i + 4 + len > extra_len) return -1;
                if (u16(x + i) == 0x0001 && len >= 8) {
                    size = u64(x + i + 4);
                    read = true;
                }
                i += 4 + len;
            }
            if (!read) return -1;
        }
        total += static_cast<long long>(size);
        pos += 46 + name_len + extra_len + comment_len;
    }
    return pos == cd.size() ? total : -1;
}

// The installer's executable rule on a member's path: see freshen.h.
bool executable_name(const std::string& path) {
    std::string name = path.substr(path.rfind('/') + 1);
    std::size_t dot = name.rfind('.');
    bool no_suffix = dot == std::string::npos || dot == 0 || dot == name.size() - 1;
    return no_suffix || name.substr(dot) == ".so";
}

bool executable_name(const Obj& name) {
    Obj s = str(name);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.get());
    Py_ssize_t dot = PyUnicode_FindChar(s.get(), '.', 0, n, -1);
    if (dot < -1) throw_error();
    if (dot <= 0 || dot == n - 1) return true;
    return n - dot == 3 && PyUnicode_Tailmatch(s.get(), Obj(".so").get(), dot, n, 1) == 1;
}

bool extract_zip(const Obj& archive, const Obj& target) {
    std::string a, t;
    if (!g_zipfile_guard.holds()) return false;
    if (!sys::fs_bytes(archive, a) && !guarded_path_bytes(archive, a)) return false;
    if (!sys::fs_bytes(target, t) && !guarded_path_bytes(target, t)) return false;
    return without_gil([&] { return extract_nogil(a, t); });
}

void guard_unzip(const Module& m) {
    Obj zipfile = global("zipfile");
    Obj os = import_module("os");
    g_zipfile_guard.global(m, "zipfile", "zipfile")
        .namespace_of(zipfile)
        .type(zipfile.attr("ZipFile"), true)
        .type(zipfile.attr("ZipExtFile"), true)
        .type(zipfile.attr("ZipInfo"), true)
        .namespace_of(import_module("shutil"))
        .attr(os, "makedirs", "os")
        .attr(os, "mkdir", "posix")
        .attr(os, "path", "posixpath")
        .attr(os.attr("path"), "isdir", "genericpath")
        .attr(os.attr("path"), "exists", "genericpath")
        .attr(import_module("builtins"), "open", "_io");
}

}  // namespace freshen
