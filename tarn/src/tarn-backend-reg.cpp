// tarn-backend-reg.cpp: the process-wide backend registry and the loading of backend libraries from disk.
//
// The registry is an ordered list of registry entries (each with the handle
// of the library it came from, if any) and an ordered list of their devices.
// It is created on first use with the built-in backends. Libraries named
// "libtarn-<kind>-<variant>.so" are scored through their "tarn_backend_score"
// entry point and the best one of each kind is loaded through
// "tarn_backend_init". Backends themselves are implemented elsewhere.

#include "tarn-backend-impl.h"
#include "tarn-blas.h"
#include "tarn-cpu.h"
#include "tarn-impl.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

// ---- registry ----

struct registry_entry {
    // Either the entry returned by a library's tarn_backend_init or a built-in entry handed to
    // register_backend.
    tarn_backend_reg_t reg;
    void *handle; // library the entry came from; null for built-in backends
};

// Reached only through get_registry. Both lists keep registration order, and the name and type
// lookups below depend on that order to return the first match.
struct backend_registry {
    std::vector<registry_entry> entries;
    std::vector<tarn_backend_dev_t> devices;

    // Runs on the first call to any registry function, so the built-in entries always come before
    // any loaded library.
    backend_registry() {
        // Accelerators first: the CPU takes whatever they do not, so it comes last.
        register_backend(tarn_backend_blas_reg(), NULL);
        register_backend(tarn_backend_cpu_reg(), NULL);
    }

    // Runs when the static registry is destroyed at process exit. Only library handles are
    // released, and built-in entries have none.
    ~backend_registry() {
        // Entries are dropped without calling into their libraries: backend threads may still be using them.
        for (registry_entry &entry : entries) {
            if (entry.handle != NULL) dlclose(entry.handle);
        }
    }

    // A null entry is ignored without a log line. Its devices are read through the entry's own
    // count and index slots and appended after those already registered, so an entry with two
    // devices adds them at the end in index order 0, 1.
    void register_backend(tarn_backend_reg_t reg, void *handle) {
        if (reg == NULL) return;
        TARN_LOG_DEBUG("%s: registered backend %s (%zu devices)\n", "register_backend", tarn_backend_reg_name(reg),
                       tarn_backend_reg_dev_count(reg));
        entries.push_back({reg, handle});
        for (size_t i = 0; i < tarn_backend_reg_dev_count(reg); i++) register_device(tarn_backend_reg_dev_get(reg, i));
    }

    // Appends without checking for duplicates. tarn_backend_device_register also lands here, so a
    // device can be listed without its entry being registered.
    void register_device(tarn_backend_dev_t device) {
        TARN_LOG_DEBUG("%s: registered device %s (%s)\n", "register_device", tarn_backend_dev_name(device),
                       tarn_backend_dev_description(device));
        devices.push_back(device);
    }

    // Opens, scores, initialises and version-checks one library file, and returns null at the
    // first step that fails.
    tarn_backend_reg_t load_backend(const fs::path &path, bool silent);
    void unload_backend(tarn_backend_reg_t reg, bool silent);
};

static backend_registry &get_registry() {
    // Function-local static: created once, under the language's one-time initialisation guard.
    static backend_registry registry;
    return registry;
}

// Closes the library unless the scope hands it over with release().
struct library_handle {
    // Every early return in load_backend and library_score closes the library through the
    // destructor. Only a successful load calls release, which passes the handle to the registry
    // entry.
    void *handle;
    explicit library_handle(void *h) : handle(h) {}
    ~library_handle() {
        if (handle != NULL) dlclose(handle);
    }
    void *release() {
        void *h = handle;
        handle  = NULL;
        return h;
    }
};

tarn_backend_reg_t backend_registry::load_backend(const fs::path &path, bool silent) {
    const char *path_str = path.c_str();
    // RTLD_NOW resolves all of the library's symbols at open, so an unresolved symbol fails here
    // rather than on a later call. RTLD_LOCAL keeps its symbols out of symbol lookup for libraries
    // opened afterwards.
    library_handle lib(dlopen(path_str, RTLD_NOW | RTLD_LOCAL));
    if (lib.handle == NULL) {
        if (!silent) TARN_LOG_ERROR("%s: failed to load %s: %s\n", "load_backend", path_str, dlerror());
        return NULL;
    }
    // The score entry point is optional. A library without it is accepted, while one reporting 0
    // is rejected before tarn_backend_init runs.
    auto score_fn = (tarn_backend_score_t)dlsym(lib.handle, "tarn_backend_score");
    if (score_fn != NULL && score_fn() == 0) {
        if (!silent) TARN_LOG_INFO("%s: backend %s is not supported on this system\n", "load_backend", path_str);
        return NULL;
    }
    auto init_fn = (tarn_backend_init_t)dlsym(lib.handle, "tarn_backend_init");
    if (init_fn == NULL) {
        if (!silent) TARN_LOG_ERROR("%s: failed to find tarn_backend_init in %s\n", "load_backend", path_str);
        return NULL;
    }
    tarn_backend_reg_t reg = init_fn();
    if (reg == NULL) {
        if (!silent) {
            TARN_LOG_ERROR("%s: failed to initialize backend from %s: tarn_backend_init returned NULL\n",
                           "load_backend", path_str);
        }
        return NULL;
    }
    // The version is checked only after init has run. If a library reports 1 while
    // TARN_BACKEND_API_VERSION is 2, the load fails and the library is closed on return.
    if (reg->version != TARN_BACKEND_API_VERSION) {
        if (!silent) {
            TARN_LOG_ERROR(
                "%s: failed to initialize backend from %s: incompatible API version (backend: %d, current: "
                "%d)\n",
                "load_backend", path_str, reg->version, TARN_BACKEND_API_VERSION);
        }
        return NULL;
    }
    TARN_LOG_INFO("%s: loaded %s backend from %s\n", "load_backend", tarn_backend_reg_name(reg), path_str);
    // release() moves the handle into the entry, so the library stays open until unload_backend or
    // the registry destructor closes it.
    register_backend(reg, lib.release());
    return reg;
}

void backend_registry::unload_backend(tarn_backend_reg_t reg, bool silent) {
    // Linear search by pointer identity. An entry not in the list, never registered or already
    // unloaded, only produces a log line when silent is false.
    size_t idx = 0;
    while (idx < entries.size() && entries[idx].reg != reg) idx++;
    if (idx == entries.size()) {
        if (!silent) TARN_LOG_ERROR("%s: backend not found\n", "unload_backend");
        return;
    }
    if (!silent) TARN_LOG_DEBUG("%s: unloading %s backend\n", "unload_backend", tarn_backend_reg_name(reg));
    // Devices are filtered by owning entry into a new vector that keeps the order of the rest. For
    // example, devices [A0, B0, A1] become [B0] when A is unloaded.
    std::vector<tarn_backend_dev_t> kept;
    for (tarn_backend_dev_t dev : devices) {
        if (tarn_backend_dev_backend_reg(dev) != reg) kept.push_back(dev);
    }
    devices.swap(kept);
    void *handle = entries[idx].handle;
    entries.erase(entries.begin() + idx);
    // The library is closed last, once neither list holds the entry or its devices.
    if (handle != NULL) dlclose(handle);
}

// ---- registration and lookup ----

void tarn_backend_register(tarn_backend_reg_t reg) {
    get_registry().register_backend(reg, NULL);
}

void tarn_backend_device_register(tarn_backend_dev_t device) {
    get_registry().register_device(device);
}

size_t tarn_backend_reg_count(void) {
    return get_registry().entries.size();
}

tarn_backend_reg_t tarn_backend_reg_get(size_t index) {
    // Indices follow registration order: the built-in BLAS and CPU entries first, then loaded
    // libraries.
    TARN_ASSERT(index < tarn_backend_reg_count());
    return get_registry().entries[index].reg;
}

tarn_backend_reg_t tarn_backend_reg_by_name(const char *name) {
    for (size_t i = 0; i < tarn_backend_reg_count(); i++) {
        tarn_backend_reg_t reg = tarn_backend_reg_get(i);
        // strcasecmp makes the match case-insensitive, so "cpu" finds an entry named "CPU". The
        // first match in registration order wins.
        if (strcasecmp(tarn_backend_reg_name(reg), name) == 0) return reg;
    }
    return NULL;
}

size_t tarn_backend_dev_count(void) {
    return get_registry().devices.size();
}

tarn_backend_dev_t tarn_backend_dev_get(size_t index) {
    TARN_ASSERT(index < tarn_backend_dev_count());
    return get_registry().devices[index];
}

tarn_backend_dev_t tarn_backend_dev_by_name(const char *name) {
    for (size_t i = 0; i < tarn_backend_dev_count(); i++) {
        tarn_backend_dev_t dev = tarn_backend_dev_get(i);
        if (strcasecmp(tarn_backend_dev_name(dev), name) == 0) return dev;
    }
    return NULL;
}

tarn_backend_dev_t tarn_backend_dev_by_type(enum tarn_backend_dev_type type) {
    for (size_t i = 0; i < tarn_backend_dev_count(); i++) {
        tarn_backend_dev_t dev = tarn_backend_dev_get(i);
        // Returns the first registered device of that type, so when two GPU devices exist, index
        // order decides.
        if (tarn_backend_dev_type(dev) == type) return dev;
    }
    return NULL;
}

tarn_backend_t tarn_backend_init_by_name(const char *name, const char *params) {
    tarn_backend_dev_t dev = tarn_backend_dev_by_name(name);
    if (dev == NULL) return NULL;
    return tarn_backend_dev_init(dev, params);
}

tarn_backend_t tarn_backend_init_by_type(enum tarn_backend_dev_type type, const char *params) {
    tarn_backend_dev_t dev = tarn_backend_dev_by_type(type);
    if (dev == NULL) return NULL;
    return tarn_backend_dev_init(dev, params);
}

tarn_backend_t tarn_backend_init_best(void) {
    // Preference order is discrete GPU, then integrated GPU, then CPU. The chosen device's backend
    // is created with null params.
    tarn_backend_dev_t dev = tarn_backend_dev_by_type(TARN_BACKEND_DEVICE_TYPE_GPU);
    if (dev == NULL) dev = tarn_backend_dev_by_type(TARN_BACKEND_DEVICE_TYPE_INTEGRATED_GPU);
    if (dev == NULL) dev = tarn_backend_dev_by_type(TARN_BACKEND_DEVICE_TYPE_CPU);
    if (dev == NULL) return NULL;
    return tarn_backend_dev_init(dev, NULL);
}

// ---- loading libraries ----

tarn_backend_reg_t tarn_backend_load(const char *path) {
    return get_registry().load_backend(path, false);
}

void tarn_backend_unload(tarn_backend_reg_t reg) {
    // Unloading is always silent, so an unknown entry is ignored without a log line.
    get_registry().unload_backend(reg, true);
}

static fs::path executable_dir(void) {
    char buf[PATH_MAX];
    // /proc/self/exe links to the running executable. One byte is reserved because readlink writes
    // no terminator. On failure an empty path is returned, and search_dirs leaves that directory
    // out.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return fs::path();
    buf[n] = '\0';
    return fs::path(buf).parent_path();
}

static std::vector<fs::path> search_dirs(const char *dir_path) {
    // An explicit directory replaces the default list. Otherwise the executable's directory is
    // searched before the current one.
    if (dir_path != NULL) return {fs::path(dir_path)};
    std::vector<fs::path> dirs;
    fs::path exe_dir = executable_dir();
    if (!exe_dir.empty()) dirs.push_back(exe_dir);
    dirs.push_back(fs::current_path());
    return dirs;
}

// Score of a candidate library, 0 when it cannot be opened or has no score entry point.
static int library_score(const fs::path &path) {
    // Each candidate is opened only to call its score, then closed when lib goes out of scope. The
    // winner is opened again by load_backend.
    library_handle lib(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (lib.handle == NULL) return 0;
    auto score_fn = (tarn_backend_score_t)dlsym(lib.handle, "tarn_backend_score");
    return score_fn ? score_fn() : 0;
}

// Best-scoring "libtarn-<name>-*.so" in one directory; updates best_score and best_path.
static void score_directory(const fs::path &dir, const std::string &prefix, int *best_score, fs::path *best_path) {
    std::error_code ec;
    // Errors arrive through ec instead of exceptions. An unreadable directory ends the loop at
    // once, and entries denied by permissions are skipped.
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry &entry = *it;
        std::error_code stat_ec;
        // An entry whose status cannot be read is logged and skipped, and the scan continues.
        bool regular = entry.is_regular_file(stat_ec);
        if (stat_ec) {
            TARN_LOG_DEBUG("%s: posix_stat(%s) failure, error-message: %s\n", "load_best", entry.path().c_str(),
                           stat_ec.message().c_str());
            continue;
        }
        if (!regular) continue;
        std::string filename = entry.path().filename().string();
        // A name qualifies when it starts with the prefix and has the .so extension. For "cuda",
        // "libtarn-cuda-v12.so" qualifies but "libtarn-cuda.so" does not, because the prefix ends
        // in a dash.
        if (filename.rfind(prefix, 0) != 0 || entry.path().extension() != ".so") continue;
        int score = library_score(entry.path());
        // The comparison is strictly greater, so the first file seen at the best score keeps it.
        // Because best_score starts at 0, a file scoring 0 or lacking a score entry point is never
        // chosen here.
        if (score > *best_score) {
            *best_score = score;
            *best_path  = entry.path();
        }
    }
}

tarn_backend_reg_t tarn_backend_load_best(const char *name, bool silent, const char *dir_path) {
    const std::string prefix   = std::string("libtarn-") + name + "-";
    std::vector<fs::path> dirs = search_dirs(dir_path);
    // Shared across all directories, so the best variant anywhere wins. On equal scores, a file in
    // an earlier directory is kept.
    int best_score             = 0;
    fs::path best_path;
    for (const fs::path &dir : dirs) {
        std::error_code ec;
        if (!fs::exists(dir, ec)) {
            TARN_LOG_DEBUG("%s: search path %s does not exist\n", "load_best", dir.c_str());
            continue;
        }
        score_directory(dir, prefix, &best_score, &best_path);
    }
    // load_backend calls the score entry point again and loads the winner only if it still reports
    // a non-zero score.
    if (!best_path.empty()) return get_registry().load_backend(best_path, silent);
    // No scored variant: fall back to the plain library name.
    for (const fs::path &dir : dirs) {
        // The plain name is tried in the same directory order, and the first existing file is
        // handed to load_backend, which still rejects it if its score function reports 0.
        fs::path path = dir / (std::string("libtarn-") + name + ".so");
        std::error_code ec;
        if (fs::exists(path, ec)) return get_registry().load_backend(path, silent);
    }
    return NULL;
}

void tarn_backend_load_all_from_path(const char *dir_path) {
    // Each kind is loaded silently, so a kind with no library file produces no error. Loaded
    // entries are appended after the built-ins in this list's order.
    static const char *const kinds[] = {"blas", "zendnn", "cann",    "cuda",   "hip",     "metal", "rpc",
                                        "sycl", "vulkan", "virtgpu", "opencl", "hexagon", "musa",  "cpu"};
    for (const char *kind : kinds) tarn_backend_load_best(kind, true, dir_path);
    const char *backend_path = getenv("TARN_BACKEND_PATH");
    // The file named by TARN_BACKEND_PATH is loaded last and not silently, so its failures are
    // logged. The variable names a single library file, not a directory.
    if (backend_path != NULL) tarn_backend_load(backend_path);
}

void tarn_backend_load_all(void) {
    tarn_backend_load_all_from_path(NULL);
}
