// A disk that fills up on request: an SQLite file layer over the system's own that, while
// `FullDisk::refuse` holds a result code, refuses every write with it, as the system's layer
// does when the disk is full; `refuse_until_empty` keeps it so until a reserve's file is given
// back. Installed as the default for the whole test process, so every connection opened
// afterwards writes through it.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace testsupport {

class FullDisk {
public:
    // Installs the layer once; later calls change nothing.
    static void install() {
        static const bool installed = [] {
            real_ = sqlite3_vfs_find(nullptr);
            if (!real_) std::abort();
            vfs_ = *real_;
            vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
            vfs_.zName = "birch-full-disk";
            vfs_.pAppData = nullptr;
            vfs_.pNext = nullptr;
            vfs_.xOpen = open;
            vfs_.xGetLastError = last_error;
            methods_ = forwarding_methods();
            return sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK;
        }();
        if (!installed) std::abort();
    }

    // Writes fail with `code` (SQLITE_FULL, or SQLITE_IOERR_WRITE with the system error `err`)
    // until `writable()`.
    static void refuse(int code, int err = 0) {
        err_ = err;
        code_ = code;
    }
    // The same, until `file` holds no blocks on the disk: a disk full but for the room a reserve
    // (core/base/disk_reserve) keeps in `file`.
    static void refuse_until_empty(const std::filesystem::path& file, int code, int err = 0) {
        room_file_ = file.string();
        room_watched_ = true;
        refuse(code, err);
    }
    static void writable() {
        code_ = SQLITE_OK;
        room_watched_ = false;
    }
    static int writes_refused() { return refused_; }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
    };

    static sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

    static bool refusing() {
        if (code_.load() == SQLITE_OK) return false;
        if (!room_watched_.load()) return true;
        struct stat st {};
        return ::stat(room_file_.c_str(), &st) == 0 && st.st_blocks > 0;
    }

    // Every method hands over to the real file's own, but a write may be refused first.
    static sqlite3_io_methods forwarding_methods() {
        sqlite3_io_methods m{};
        m.iVersion = 3;
        m.xClose = [](sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); };
        m.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
            return real_of(f)->pMethods->xRead(real_of(f), p, n, off);
        };
        m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
            if (refusing()) {
                ++refused_;
                return code_.load();
            }
            return real_of(f)->pMethods->xWrite(real_of(f), p, n, off);
        };
        m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); };
        m.xSync = [](sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); };
        m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
            return real_of(f)->pMethods->xFileSize(real_of(f), size);
        };
        m.xLock = [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); };
        m.xUnlock = [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); };
        m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
            return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
        };
        m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
            return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
        };
        m.xSectorSize = [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); };
        m.xDeviceCharacteristics = [](sqlite3_file* f) {
            return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
        };
        m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
            return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
        };
        m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
            return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
        };
        m.xShmBarrier = [](sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); };
        m.xShmUnmap = [](sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); };
        m.xFetch = [](sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
            return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
        };
        m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 off, void* p) {
            return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
        };
        return m;
    }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
        auto* file = reinterpret_cast<File*>(f);
        file->real = reinterpret_cast<sqlite3_file*>(file + 1);
        file->real->pMethods = nullptr;
        const int rc = real_->xOpen(real_, name, file->real, flags, out_flags);
        // A failed open may still leave a file that SQLite must close through us.
        file->base.pMethods = file->real->pMethods ? &methods_ : nullptr;
        return rc;
    }

    // What sqlite3_system_errno reports after a refused write.
    static int last_error(sqlite3_vfs*, int n, char* out) {
        if (refusing()) return err_;
        return real_->xGetLastError(real_, n, out);
    }

    static inline sqlite3_vfs* real_ = nullptr;
    static inline sqlite3_vfs vfs_{};
    static inline sqlite3_io_methods methods_{};
    static inline std::atomic<int> code_{SQLITE_OK};
    static inline std::atomic<int> err_{0};
    static inline std::atomic<int> refused_{0};
    // Set before the refusal that reads it.
    static inline std::string room_file_;
    static inline std::atomic<bool> room_watched_{false};
};

}  // namespace testsupport
